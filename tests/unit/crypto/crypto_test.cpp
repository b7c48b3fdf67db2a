// Known-answer tests of the cryptographic primitives against published vectors.
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/text.h"

using namespace orvik;
using namespace orvik::crypto;

// Takes two hex digits a step, so "0b0c" gives the bytes 0x0b and 0x0c. Empty text gives an empty
// string, which is how the empty salt and info of the second HKDF case are passed. The test i + 1
// < h.size() leaves out an odd last digit, so literals need an even length.
static std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Results are compared as lower-case text because a failed EXPECT_EQ then prints both values
// readably. The expected literals must be lower case too.
static std::string hex(const Bytes& b) { return hexLower(b.data(), b.size()); }
static std::string hex(const std::string& s) { return hexLower(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
static Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char *ikm, *salt, *info;
    size_t len;
    const char* okm;
  } cases[] = {
      // RFC 5869 A.1 (test case 1)
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // RFC 5869 A.3 (test case 3: empty salt and info)
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (auto& c : cases) {
    // 42 bytes are more than one 32-byte SHA-256 block, so both cases make the expansion chain a
    // second block and cut it to 10 bytes.
    auto okm = hkdfSha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), c.len);
    ASSERT_TRUE(okm) << okm.err.text();
    EXPECT_EQ(hex(*okm), c.okm);
  }
}

TEST(Pbkdf2, HmacSha256Vectors) {
  struct Case {
    const char *pass, *salt;
    int iters;
    const char* dk;
  } cases[] = {
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
  };
  for (auto& c : cases) {
    // One iteration checks the first HMAC alone, two add the first XOR of successive blocks, and
    // 4096 shows that the loop keeps its state over many rounds. 32 bytes is exactly one
    // HMAC-SHA-256 block.
    auto dk = pbkdf2Sha256(c.pass, c.salt, c.iters, 32);
    ASSERT_TRUE(dk) << dk.err.text();
    EXPECT_EQ(hex(*dk), c.dk) << c.iters;
  }
  // A challenge without a salt still gives a proof: the derivation accepts an empty salt.
  auto empty = pbkdf2Sha256("246810", "", 10, 32);
  ASSERT_TRUE(empty) << empty.err.text();
  EXPECT_EQ(empty->size(), 32u);
}

TEST(Hmac, Rfc4231Vectors) {
  EXPECT_EQ(hex(hmacSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Ed25519, Rfc8032Test1) {
  std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const char* want =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
  // The signing key is 64 bytes, the seed followed by its public key, while verification takes the
  // 32-byte public key alone. The signed message is empty here.
  auto sig = ed25519Sign(bytes(seed + pub), "");
  ASSERT_TRUE(sig) << sig.err.text();
  EXPECT_EQ(hex(*sig), want);
  EXPECT_TRUE(ed25519Verify(bytes(pub), "", *sig));
  EXPECT_FALSE(ed25519Verify(bytes(pub), "x", *sig));

  auto pair = ed25519Generate();
  ASSERT_TRUE(pair);
  // A generated private key goes straight into signing, which shows that the generator returns the
  // same form the known-answer case built by hand.
  auto s2 = ed25519Sign(pair->priv, "transcript");
  EXPECT_TRUE(ed25519Verify(pair->pub, "transcript", *s2));
}

TEST(AesGcm, KnownAnswersAndTamperedMessages) {
  // The zero key/zero nonce vectors of the published GCM test set (test cases 13 and 14).
  std::string key(32, '\0');
  uint8_t nonce[12] = {0};
  auto g = AesGcm::make(key);
  ASSERT_TRUE(g) << g.err.text();
  std::string out;
  // With no plaintext the output is the 16-byte tag alone. With 16 bytes of plaintext it is 32
  // bytes, ciphertext first and tag last, and the changes to out below rely on that order.
  ASSERT_TRUE(g->seal(nonce, "", out));
  EXPECT_EQ(hex(out), "530f8afbc74536b9a963b4f1c4cb738b");
  out.clear();
  ASSERT_TRUE(g->seal(nonce, std::string(16, '\0'), out));
  EXPECT_EQ(hex(out), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  std::string plain;
  ASSERT_TRUE(g->open(nonce, out, plain));
  EXPECT_EQ(plain, std::string(16, '\0'));
  // The context is reused: sealing and opening repeatedly gives the same results.
  for (int i = 0; i < 3; ++i) {
    std::string again;
    ASSERT_TRUE(g->seal(nonce, std::string(16, '\0'), again));
    EXPECT_EQ(again, out);
  }
  std::string bad = out;
  // The last byte belongs to the tag and byte 0 to the ciphertext. One flipped bit in either has
  // to make open refuse the message.
  bad.back() ^= 1;
  EXPECT_FALSE(g->open(nonce, bad, plain));
  bad = out;
  bad[0] ^= 1;
  EXPECT_FALSE(g->open(nonce, bad, plain));
  uint8_t other[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_FALSE(g->open(other, out, plain));
  // 15 bytes cannot hold even the 16-byte tag, so this input must be refused for its length.
  EXPECT_FALSE(g->open(nonce, out.substr(0, 15), plain));
  // The key must be 32 bytes, and a 16-byte one is refused when the context is made.
  EXPECT_FALSE(AesGcm::make(std::string(16, '\0')));
}

TEST(EcdhP256, BothEndsAgreeAndBadPointsAreRefused) {
  auto a = EcdhP256::generate();
  auto b = EcdhP256::generate();
  ASSERT_TRUE(a && b);
  // An uncompressed P-256 point is the byte 0x04 and two 32-byte coordinates, 65 bytes. Base64
  // turns these into 22 groups of four characters, the 88 checked below.
  ASSERT_EQ(a->publicKey().size(), 65u);
  EXPECT_EQ(a->publicKey()[0], 0x04);
  auto sv = [](const Bytes& x) { return std::string(x.begin(), x.end()); };
  auto s1 = a->sharedSecret(sv(b->publicKey()));
  auto s2 = b->sharedSecret(sv(a->publicKey()));
  ASSERT_TRUE(s1 && s2) << s1.err.text();
  EXPECT_EQ(s1->size(), 32u);
  EXPECT_EQ(*s1, *s2);
  // The base64 form of the public key is always 88 characters.
  EXPECT_EQ(b64Encode(a->publicKey()).size(), 88u);

  std::string good = sv(b->publicKey());
  std::string offCurve = good;
  // Byte 64 is the last byte of Y. An X has at most two matching Y values on the curve, so the
  // changed Y all but surely names no point, though length and first byte are still right.
  offCurve[64] ^= 1;
  std::string compressed = std::string(1, '\x02') + good.substr(1, 32);
  // In order: nothing, one byte short, a point off the curve, the 33-byte compressed form, and 65
  // bytes with a right first byte but made-up coordinates.
  for (const std::string& bad : {std::string(), good.substr(0, 64), offCurve, compressed, std::string(65, '\x04')}) {
    auto r = a->sharedSecret(bad);
    EXPECT_FALSE(r) << bad.size();
  }
}
