// The relay channel against a WebSocket peer on loopback, the signalling connection, the device
// lookup over HTTP, and the write queue's async mutex.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "unit/viewer/harness.h"

using namespace orvik;
using namespace orvik::viewer;
using namespace std::chrono;
using testutil::runOnLoop;
using testutil::WsPeer;

// The 90 s read deadline, shortened for this test program (read once per process).
static const int kSeams = [] {
  // Runs during static initialisation, before main and so before any test can read the limit;
  // setting it inside a test could come too late. The timing bounds in the deadline tests below
  // are worked out from these 1500 ms.
  setenv("ORVIK_SEAM_RELAY_READ_MS", "1500", 1);
  return 0;
}();

namespace {
// Content-Length is taken from the body's byte count, so trailing blanks in a body, as in the "ok"
// lookup case, are sent and counted too.
std::string httpOK(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What one reading loop delivered, in order of arrival. Each sealed entry is kind, flag and
// payload. The handlers are given string views, so the bytes are copied into owned strings here.
struct Collected {
  std::vector<std::string> plain;
  std::vector<std::tuple<int, int, std::string>> sealed;
};

// Runs the reading loop until it ends (or `stopAfter` sealed messages arrived, then closes).
Error readAll(RelayConn& rc, Collected& got, size_t stopAfter = SIZE_MAX) {
  // Blocks the test thread until readLoop returns and passes on its error. With the default
  // SIZE_MAX the count is never reached, so the loop ends only by deadline, by failure or because
  // the connection is closed.
  return runOnLoop(rc.readLoop(
      [&](std::string_view m) -> task<void> {
        got.plain.emplace_back(m);
        co_return;
      },
      [&](uint8_t k, uint8_t f, std::string_view p) -> task<void> {
        got.sealed.emplace_back(k, f, std::string(p));
        // Closing from inside the handler ends the loop right after the wanted message; otherwise
        // the test would sit out the read deadline.
        if (got.sealed.size() >= stopAfter) rc.close();
        co_return;
      }));
}
}  // namespace

// A nonce is four zero bytes followed by the counter as eight big-endian bytes: 256 gives ...0100,
// and 0x0102030405060708 shows the place of every byte.
TEST(RelayFraming, NonceLayoutAndLength) {
  struct Case {
    uint64_t ctr;
    const char* hex;
  } cases[] = {
      {0, "000000000000000000000000"},
      {1, "000000000000000000000001"},
      {256, "000000000000000000000100"},
      {0x0102030405060708ull, "000000000102030405060708"},
  };
  for (auto& c : cases) {
    std::string n = relayNonce(c.ctr);
    EXPECT_EQ(hexLower(reinterpret_cast<const uint8_t*>(n.data()), n.size()), c.hex);
  }
  auto keys = deriveRelayKeys(std::string(32, 's'), "salt");
  ASSERT_TRUE(keys);
  for (size_t n : {0u, 1u, 1000u}) {
    std::string m = sealMessage(keys->sealer, 5, 3, 0, std::string(n, 'p'));
    // The 30 bytes of overhead are the 12-byte nonce, the kind and flag bytes, and the 16-byte GCM
    // tag. A payload of 1000 bytes thus becomes 1030, and an empty one 30.
    EXPECT_EQ(m.size(), n + 30);
    EXPECT_EQ(m.substr(0, 12), relayNonce(5));
  }
}

TEST(RelayFraming, KeysForEachDirectionFromTheTwoLabels) {
  // The device derives the same two keys and uses them the other way round.
  std::string secret(32, '\x42');
  auto viewer = deriveRelayKeys(secret, "nonce-bytes");
  auto device = deriveRelayKeys(secret, "nonce-bytes");
  ASSERT_TRUE(viewer && device);
  std::string m = sealMessage(viewer->sealer, 0, 1, 0, R"({"t":"bye"})");
  std::string plain;
  // Both ends call the same function here, so each result's sealer holds the viewer-to-device key.
  // That is why the device side opens with its sealer, as FakeDevice::key does by swapping the
  // two.
  ASSERT_TRUE(openMessage(device->sealer, m, plain));
  EXPECT_EQ(plain.substr(2), R"({"t":"bye"})");
  // A message sealed for the other direction does not open.
  EXPECT_FALSE(openMessage(device->opener, m, plain));
  // The labels are the documented ones: a fresh HKDF with the label opens it too.
  auto k = crypto::hkdfSha256(secret, "nonce-bytes", "orvik-remote-relay-v1|v2h", 32);
  // Rebuilds the viewer-to-device cipher without deriveRelayKeys, from the 32 bytes that HKDF
  // gives for the label. Changing the label, the salt's role or the key length would break
  // agreement with the other end, and this check would show it.
  auto g = crypto::AesGcm::make(std::string(k->begin(), k->end()));
  EXPECT_TRUE(openMessage(*g, m, plain));
}

TEST(Relay, ReaderDropsShortUnkeyedForgedAndTinyMessagesAndGoesOn) {
  FakeDevice dev;
  dev.connect(/*keyed=*/false);
  auto& peer = dev.peer();
  // Before the keys: a sealed-looking message is dropped; plain text passes.
  std::thread sender([&] {
    peer.sendText(R"({"t":"challenge"})");
    peer.sendBinary(std::string(40, 'x'));
  });
  // Joined before the keys are derived, so both messages have been written while neither end has a
  // key.
  sender.join();
  dev.key();
  std::thread later([&] {
    // One byte less than the 28 that a nonce and a tag need by themselves, so there is nothing to
    // open.
    peer.sendBinary(std::string(27, 'x'));              // short
    std::string forged = dev.sealed(1, "forged");
    // Flips one bit in the last byte, which belongs to the tag. The message keeps its length and
    // its nonce, so only authentication can reject it.
    forged.back() ^= 1;
    peer.sendBinary(forged);                            // tag does not verify
    peer.sendBinary(dev.sealed(1, ""));                 // fine: empty payload (30 bytes)
    peer.sendBinary(dev.sealed(2, "video"));
  });
  later.join();
  Collected got;
  // Stops at the second delivered message. Had a dropped one been delivered, it would take one of
  // the two places and the comparisons below would fail.
  Error e = readAll(*dev.rc, got, 2);
  ASSERT_EQ(got.plain.size(), 1u);
  EXPECT_EQ(got.plain[0], R"({"t":"challenge"})");
  ASSERT_EQ(got.sealed.size(), 2u);
  EXPECT_EQ(got.sealed[0], std::make_tuple(1, 0, std::string()));
  EXPECT_EQ(got.sealed[1], std::make_tuple(2, 0, std::string("video")));
}

TEST(Relay, PlaintextShorterThanTwoBytesIsDropped) {
  FakeDevice dev;
  dev.connect();
  std::thread t([&] {
    // The size check alone would let this through: 12 + 1 + 16 = 29 is above 28, and the tag
    // verifies. The opened text has a kind but no flag byte, so it has to be dropped after
    // opening. The message that follows shows that the loop goes on.
    dev.peer().sendBinary(dev.sealedRaw("k"));  // 29 bytes: a valid seal of one plaintext byte
    dev.peer().sendBinary(dev.sealed(1, "ok"));
  });
  t.join();
  Collected got;
  readAll(*dev.rc, got, 1);
  ASSERT_EQ(got.sealed.size(), 1u);
  EXPECT_EQ(std::get<2>(got.sealed[0]), "ok");
}

TEST(Relay, CountersStrictlyIncreaseOnTheWireWithConcurrentSenders) {
  FakeDevice dev;
  dev.connect();
  constexpr int kN = 60;
  // The outer task stays until all 60 senders have counted themselves off, because they hold
  // references to its locals done and n.
  runOnLoop([&]() -> task<void> {
    int done = 0;
    Notifier n;
    for (int i = 0; i < kN; ++i)
      spawn([&, i]() -> task<void> {
        Json m = Json::object();
        m["t"] = "n";
        m["i"] = i;
        // Alternating kinds shows that control and input messages draw on one counter, not one for
        // each kind.
        Error e = co_await dev.rc->send(i % 2 ? kKindCtrl : kKindInput, 0, dumpCompact(m));
        EXPECT_FALSE(e) << e.text();
        if (++done == kN) n.notifyAll();
      });
    std::vector<Notifier*> wake{&n};
    while (done < kN) co_await waitAny(wake, deadlineAfter(5s));
  }());
  ASSERT_TRUE(dev.waitEvents(kN));
  auto ev = dev.events();
  // Events are stored in order of arrival, so the i-th must carry counter i. If a sender took its
  // counter and another could write first, two entries would change places here.
  for (int i = 0; i < kN; ++i) EXPECT_EQ(ev[i].ctr, uint64_t(i));
  // sendCounter gives the next value to be used: after 0 to 59 it is 60.
  EXPECT_EQ(dev.rc->sendCounter(), uint64_t(kN));
  // Keys derived again: the counter goes on.
  dev.key();
  // GCM must not see the same nonce twice under one key, so the counter does not return to zero on
  // a new derive. This message uses 60 and leaves 61.
  Error e = runOnLoop(dev.rc->send(kKindCtrl, 0, "{}"));
  EXPECT_FALSE(e);
  EXPECT_EQ(dev.rc->sendCounter(), uint64_t(kN + 1));
}

TEST(Relay, SendRulesAndCloseTwice) {
  FakeDevice dev;
  dev.connect(/*keyed=*/false);
  EXPECT_EQ(runOnLoop(dev.rc->send(1, 0, "{}")).text(), "relay not keyed");
  EXPECT_FALSE(runOnLoop(dev.rc->sendPlain(R"({"t":"auth"})")));
  ASSERT_TRUE(dev.waitEvents(1));
  EXPECT_TRUE(dev.events()[0].plain);
  dev.rc->close();
  dev.rc->close();
  EXPECT_EQ(runOnLoop(dev.rc->sendPlain("{}")).text(), "relay closed");
  // This connection was never keyed, yet the answer is not "relay not keyed": the closed state is
  // checked first.
  EXPECT_EQ(runOnLoop(dev.rc->send(1, 0, "{}")).text(), "relay closed");
  // The peer sees the connection end without a close frame.
  EXPECT_TRUE(dev.peer().waitClosed(3s));
  Collected got;
  // Reading on a closed connection has to return an error.
  EXPECT_TRUE(readAll(*dev.rc, got));
}

TEST(Relay, PingsAreAnsweredButDoNotKeepAQuietConnectionAlive) {
  FakeDevice dev;
  dev.connect();
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    // Up to 40 pings at 100 ms cover about 4 s, well beyond the 1.5 s deadline. If pings renewed
    // it, the loop would outlast the 3.5 s upper bound below.
    for (int i = 0; i < 40 && !stop; ++i) {
      dev.peer().ping("p" + std::to_string(i));
      std::this_thread::sleep_for(100ms);
    }
  });
  auto t0 = Clock::now();
  Collected got;
  Error e = readAll(*dev.rc, got);
  auto took = Clock::now() - t0;
  // Set before the join, so that the pinger leaves at its next check and the test does not wait
  // for the remaining pings.
  stop = true;
  pinger.join();
  EXPECT_TRUE(e.is(ErrKind::Timeout)) << e.text();
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3500ms);
  auto pongs = dev.pongs();
  ASSERT_FALSE(pongs.empty());
  // A pong carries the payload of the ping it answers, so the first one must read p0.
  EXPECT_EQ(pongs[0], "p0");
}

TEST(Relay, MessagesRenewTheReadDeadline) {
  FakeDevice dev;
  dev.connect();
  std::thread t([&] {
    for (int i = 0; i < 4; ++i) {
      // Each gap of 600 ms is within the deadline. Without renewal the loop would end at 1.5 s,
      // having seen only the messages at 0.6 and 1.2 s. With it, all four arrive and the timeout
      // comes about 1.5 s after the last.
      std::this_thread::sleep_for(600ms);
      dev.sendCtrl(Json{{"t", "tick"}});
    }
  });
  Collected got;
  auto t0 = Clock::now();
  Error e = readAll(*dev.rc, got);
  t.join();
  EXPECT_EQ(got.sealed.size(), 4u);  // 2.4 s in all, above the 1.5 s deadline
  EXPECT_GE(Clock::now() - t0, 2400ms);
  EXPECT_TRUE(e.is(ErrKind::Timeout)) << e.text();
}

TEST(Relay, MessageOverEightMebibytesEndsTheLoop) {
  FakeDevice dev;
  dev.connect();
  // Sent from a thread of its own because messages this large can fill the socket buffers; a send
  // on the test thread could then wait for a reader that has not started.
  std::thread t([&] {
    // With the 30 bytes of overhead this comes to 70 bytes under 8 MiB. The next message is a
    // single byte over.
    dev.sendSealed(2, std::string((8u << 20) - 100, 'v'));  // fits
    dev.peer().sendBinary(std::string((8u << 20) + 1, 'v'));
  });
  Collected got;
  Error e = readAll(*dev.rc, got);
  t.join();
  EXPECT_EQ(got.sealed.size(), 1u);
  EXPECT_TRUE(e);
  // The loop must end because of the size. A timeout would mean that the large message had been
  // skipped and the loop had gone on waiting.
  EXPECT_FALSE(e.is(ErrKind::Timeout)) << e.text();
}

TEST(Relay, RefusedHandshakeCarriesTheStatus) {
  testutil::FakeWsServer srv;
  srv.refuseStatus = 403;
  auto r = runOnLoop(RelayConn::dial(srv.url(), "0123abcd", "tok"));
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; whatever follows the colon is left open.
  EXPECT_EQ(r.err.text().rfind("relay dial 403 Forbidden: ", 0), 0u) << r.err.text();
  EXPECT_TRUE(r.err.is(ErrKind::DialStatus));
  EXPECT_EQ(r.err.code, 403);
  // Nobody listening: the dial error unchanged, no prefix.
  auto r2 = runOnLoop(RelayConn::dial("http://127.0.0.1:1", "0123abcd", ""));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.err.text().find("relay dial"), std::string::npos) << r2.err.text();
}

TEST(Relay, UrlAndHeaders) {
  struct Case {
    std::string org;
    bool auth;
  } cases[] = {{"", false}, {"secret", true}};
  for (auto& c : cases) {
    std::mutex mu;
    std::string target, authz;
    bool hadAuth = false;
    // After what its threads write to, so that it is gone (threads joined) before them.
    testutil::FakeWsServer srv;
    srv.onConn = [&](WsPeer& p) {
      std::lock_guard<std::mutex> lk(mu);
      target = p.target;
      hadAuth = p.headers.count("authorization");
      authz = hadAuth ? p.headers["authorization"] : "";
    };
    auto r = runOnLoop(RelayConn::dial(srv.url() + "//", "89abcdef", c.org));
    ASSERT_TRUE(r) << r.err.text();
    // The public key is a 65-byte uncompressed P-256 point, and base64 turns 65 bytes into 22
    // groups of four characters, 88 in all.
    EXPECT_EQ((*r)->pub().size(), 88u);
    EXPECT_FALSE((*r)->keyed());
    for (int i = 0; i < 100 && target.empty(); ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> lk(mu);
    // The base URL was given with two extra slashes, and none of them may show up in front of the
    // path.
    EXPECT_EQ(target, "/ws/relay?sid=89abcdef&role=viewer");
    EXPECT_EQ(hadAuth, c.auth);
    if (c.auth) {
      EXPECT_EQ(authz, "Bearer secret");
    }
    (*r)->close();
  }
}

TEST(Signal, HelloAfterJunkAndTheRelayRequest) {
  std::mutex mu;
  std::string target, received;
  // Starts as true so that the EXPECT_FALSE below also proves that the handler ran and looked at
  // the headers.
  bool hadAuth = true;
  // After what its threads write to, so that it is gone (threads joined) before them.
  testutil::FakeWsServer srv;
  srv.onConn = [&](WsPeer& p) {
    {
      // Held only for these two assignments. Keeping it through the blocking read further down
      // would stall the test thread, which takes the same mutex while it polls.
      std::lock_guard<std::mutex> lk(mu);
      target = p.target;
      hadAuth = p.headers.count("authorization");
    }
    p.sendText("not json");
    p.sendText("[1]");
    p.sendText(R"({"type":"welcome"})");
    p.sendText(R"({"type":"hello"})");
    p.sendText(R"({"type":"hello","id":"second"})");  // after the greeting: no effect
    auto m = p.readData(5000ms);
    std::lock_guard<std::mutex> lk(mu);
    if (m) received = m->data;
  };
  auto r = runOnLoop(SignalConn::dial(srv.url() + "/", ""));
  ASSERT_TRUE(r) << r.err.text();
  // The first hello has no id, and that alone completes the greeting with an empty id. Had dial
  // gone on to the next hello, this would be "second".
  EXPECT_EQ((*r)->id(), "");
  Json req = Json::object();
  req["type"] = "relay";
  req["to"] = "123456789";
  req["sid"] = "0123abcd";
  EXPECT_FALSE(runOnLoop((*r)->send(req)));
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!received.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(target, "/ws/viewer");
  EXPECT_FALSE(hadAuth);
  // Compared as text, so the order of the keys counts: they go out as they were assigned, not
  // sorted.
  EXPECT_EQ(received, R"({"type":"relay","to":"123456789","sid":"0123abcd"})");
  (*r)->close();
}

TEST(Signal, ConnectionEndsBeforeHelloAndRefusedHandshake) {
  testutil::FakeWsServer srv;
  srv.onConn = [](WsPeer& p) {
    p.sendText(R"({"type":"nope"})");
    // The connection ends after a message that is no greeting, so dial has to turn the close into
    // an error instead of waiting on for hello.
    p.close();
  };
  auto r = runOnLoop(SignalConn::dial(srv.url(), "t"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.err.text().empty());

  testutil::FakeWsServer refusing;
  refusing.refuseStatus = 503;
  refusing.refuseReason = "Service Unavailable";
  auto r2 = runOnLoop(SignalConn::dial(refusing.url(), "t"));
  ASSERT_FALSE(r2);
  EXPECT_FALSE(r2.err.text().empty());
}

TEST(Lookup, RequestAndAnswers) {
  // The "ok" answer also pins what the parser tolerates: an unknown key and blanks after the
  // object. "500 Kaput" shows that the error repeats the server's own reason phrase, and an empty
  // 200 body is reported as EOF.
  struct Case {
    const char* name;
    std::string answer;
    std::string org;
    std::string wantErr;  // empty: success
  } cases[] = {
      {"ok", httpOK(R"({"ID":"123456789","name":"Desk","platform":"windows","online":true,"extra":1,"version":"1"}  )"),
       "tok", ""},
      {"not registered", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", "その端末 ID は登録されていません"},
      {"unauthorised", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", "", "端末を照会できません: 401 Unauthorized"},
      {"own reason", "HTTP/1.1 500 Kaput\r\nContent-Length: 0\r\n\r\n", "", "端末を照会できません: 500 Kaput"},
      {"wrong type", httpOK(R"({"online":"yes"})"), "",
       "json: cannot unmarshal string into field \"online\" of type bool"},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", "EOF"},
  };
  for (auto& c : cases) {
    std::mutex mu;
    std::string target, authz;
    bool hadAuth = false;
    std::string answer = c.answer;
    // After what its threads write to, so that it is gone (threads joined) before them.
    testutil::FakeWsServer srv;
    srv.httpAnswer = [&](const WsPeer& req) {
      std::lock_guard<std::mutex> lk(mu);
      target = req.target;
      hadAuth = req.headers.count("authorization");
      if (hadAuth) authz = req.headers.at("authorization");
      return answer;
    };
    auto r = runOnLoop(LookupDevice(srv.url() + "/base//", "123456789", c.org));
    std::lock_guard<std::mutex> lk(mu);
    // The slashes at the end of the base URL are dropped, but its path "/base" stays in front of
    // the API path.
    EXPECT_EQ(target, "/base/api/v1/devices/123456789") << c.name;
    EXPECT_EQ(hadAuth, !c.org.empty()) << c.name;
    if (!c.org.empty()) {
      EXPECT_EQ(authz, "Bearer " + c.org);
    }
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.err.text();
      EXPECT_EQ(r->ID, "123456789");
      EXPECT_EQ(r->Name, "Desk");
      EXPECT_EQ(r->Platform, "windows");
      EXPECT_TRUE(r->Online);
      EXPECT_EQ(r->Version, "1");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.err.text(), c.wantErr) << c.name;
    }
  }
}

TEST(Lookup, TheDeviceIdIsOneEncodedPathSegment) {
  // A slash, question mark, hash, space or line break would change the shape of the request, so
  // each is percent-encoded. A percent sign is encoded as well, so "%2F" arrives as "%252F" and
  // decodes back to the id. "." and ".." are encoded because path normalisation would remove them;
  // in "../../admin" encoding the slashes is enough, since the whole is then one ordinary segment.
  struct Case {
    std::string id, target;
  } cases[] = {
      {"123456789", "/base/api/v1/devices/123456789"},
      {"12/345678", "/base/api/v1/devices/12%2F345678"},
      {"../../admin", "/base/api/v1/devices/..%2F..%2Fadmin"},
      {"..", "/base/api/v1/devices/%2E%2E"},
      {".", "/base/api/v1/devices/%2E"},
      {"1?token=x", "/base/api/v1/devices/1%3Ftoken=x"},
      {"1#frag", "/base/api/v1/devices/1%23frag"},
      {"%2F", "/base/api/v1/devices/%252F"},
      {"%2e%2e", "/base/api/v1/devices/%252e%252e"},
      {"1 2\r\nX: y", "/base/api/v1/devices/1%202%0D%0AX:%20y"},
  };
  for (auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> targets;
    testutil::FakeWsServer srv;
    srv.httpAnswer = [&](const WsPeer& req) {
      std::lock_guard<std::mutex> lk(mu);
      targets.push_back(req.target);
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    };
    auto r = runOnLoop(LookupDevice(srv.url() + "/base/", c.id, ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.err.text(), "その端末 ID は登録されていません") << c.target;
    std::lock_guard<std::mutex> lk(mu);
    // The 404 must come from a single request; a retry under another spelling of the id would add
    // a second target.
    ASSERT_EQ(targets.size(), 1u) << c.target;
    EXPECT_EQ(targets[0], c.target);
  }
}

TEST(Lookup, RedirectsAreFollowedAndTransportErrorsPassUnchanged) {
  testutil::FakeWsServer target;
  target.httpAnswer = [](const WsPeer&) { return httpOK(R"({"online":true})"); };
  testutil::FakeWsServer redirect;
  std::string to = target.url() + "/moved";
  redirect.httpAnswer = [&](const WsPeer&) {
    return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n";
  };
  auto r = runOnLoop(LookupDevice(redirect.url(), "123456789", ""));
  ASSERT_TRUE(r) << r.err.text();
  EXPECT_TRUE(r->Online);

  auto refused = runOnLoop(LookupDevice("http://127.0.0.1:1", "123456789", ""));
  ASSERT_FALSE(refused);
  // The lookup's own messages contain this word, so its absence shows that the connection error
  // was not wrapped in one of them.
  EXPECT_EQ(refused.err.text().find("端末"), std::string::npos) << refused.err.text();
}

TEST(Lookup, TheLoopKeepsServingWhileTheServiceIsSlow) {
  testutil::FakeWsServer slow;
  slow.httpAnswer = [](const WsPeer&) {
    // Blocks only the server's side. If the lookup held up the loop for these 400 ms, the ticking
    // task could hardly run before the answer came.
    std::this_thread::sleep_for(400ms);
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  };
  int ticks = 0;
  runOnLoop([&]() -> task<void> {
    spawn([&]() -> task<void> {
      for (int i = 0; i < 30; ++i) {
        co_await sleepFor(10ms);
        ++ticks;
      }
    });
    auto r = co_await LookupDevice(slow.url(), "123456789", "");
    EXPECT_FALSE(r);
  }());
  // About 30 ticks of 10 ms fit into the wait; asking for 20 leaves room for a slow machine.
  EXPECT_GE(ticks, 20);
}

TEST(AsyncMutex, FirstComeFirstServedWithDeadlinesAndNotifiers) {
  AsyncMutex mu;
  std::vector<int> order;
  runOnLoop([&]() -> task<void> {
    // Taken first, so that every later lock call has to queue behind it.
    auto g = co_await mu.lock();
    int done = 0;
    Notifier allDone, stop;
    for (int i = 0; i < 5; ++i)
      spawn([&, i]() -> task<void> {
        auto mine = co_await mu.lock(deadlineAfter(5s));
        EXPECT_TRUE(mine);
        order.push_back(i);
        // Sleeps while holding the lock, so the others are still queued when it is released and
        // the order comes from the queue.
        co_await sleepFor(1ms);
        // Seven tasks report in: the five that get the lock and the two that give up.
        if (++done == 7) allDone.notifyAll();
      });
    // One gives up at its deadline, one when its notifier fires; neither gets the lock.
    spawn([&]() -> task<void> {
      auto t0 = Clock::now();
      auto mine = co_await mu.lock(deadlineAfter(30ms));
      EXPECT_FALSE(mine);
      EXPECT_GE(Clock::now() - t0, 25ms);
      if (++done == 7) allDone.notifyAll();
    });
    spawn([&]() -> task<void> {
      std::vector<Notifier*> also{&stop};
      // time_point::max() means no deadline, so only the notifier can end this wait.
      auto mine = co_await mu.lock(Clock::time_point::max(), also);
      EXPECT_FALSE(mine);
      if (++done == 7) allDone.notifyAll();
    });
    // Past the 30 ms deadline, so that waiter has left by itself. After stop fires and the short
    // sleep below, the second has left too, and exactly the five real waiters remain in the queue.
    co_await sleepFor(60ms);
    stop.notifyAll();
    co_await sleepFor(10ms);
    EXPECT_EQ(mu.waiting(), 5u);
    g.release();
    std::vector<Notifier*> wake{&allDone};
    while (done < 7) co_await waitAny(wake, deadlineAfter(5s));
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mu.locked());
}

TEST(WsClient, HandshakeLimitTlsMismatchAndBadUrls) {
  // A listener that never answers: the TCP connection opens, the upgrade never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is zero, so the kernel picks a free one; getsockname reads it back for
  // the URL. The kernel completes TCP connections for a listening socket without an accept, which
  // leaves the client waiting for the upgrade.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  ws::DialOptions o;
  o.handshakeLimit = 300ms;
  auto t0 = Clock::now();
  auto d = runOnLoop(ws::Conn::dial(url, o));
  auto took = Clock::now() - t0;
  EXPECT_TRUE(d.err.is(ErrKind::Timeout)) << d.err.text();
  EXPECT_FALSE(d.conn);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  ::close(fd);

  // wss:// to a plain server: the TLS handshake fails, no status.
  testutil::FakeWsServer plain;
  auto t = runOnLoop(ws::Conn::dial("wss://127.0.0.1:" + std::to_string(plain.port()) + "/", {}));
  EXPECT_TRUE(t.err);
  // Status 0 means that no HTTP answer was received, which tells this failure from a refused
  // upgrade.
  EXPECT_EQ(t.status, 0);

  for (const char* bad : {"ftp://x/", "svc.example.com/ws", "ws://", "http://127.0.0.1:1/ws"}) {
    auto r = runOnLoop(ws::Conn::dial(bad, {}));
    EXPECT_TRUE(r.err) << bad;
  }
  auto u = ws::parseURL("wss://[::1]:8443/a/b?sid=1&role=viewer");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->tls);
  // The brackets of an IPv6 address are removed for connecting but stay in the Host header, where
  // they separate the address from the port.
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->hostHeader, "[::1]:8443");
  EXPECT_EQ(u->target, "/a/b?sid=1&role=viewer");
  auto v = ws::parseURL("ws://example.com");
  ASSERT_TRUE(v);
  // Without a port, ws falls back to 80, which is left out of the Host header; an empty path
  // becomes "/", since a request needs a target.
  EXPECT_EQ(v->port, "80");
  EXPECT_EQ(v->hostHeader, "example.com");
  EXPECT_EQ(v->target, "/");
}
