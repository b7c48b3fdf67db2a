// Outbound TLS against local servers that speak only one protocol version: which versions the
// clients offer and accept, and that the certificate checks stay as strict as they are.
//
// The WebSocket client trusts what the default verify paths name; this binary points
// SSL_CERT_FILE at certificates it makes itself before its first connection, so it keeps to
// tests of TLS alone. The HTTP client reads only the system's trust store, so against these
// servers it can show what it offers and that it still refuses an unknown certificate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/http_client.h"
#include "core/text.h"
#include "core/ws_client.h"
#include "support/process.h"
#include "support/run_loop.h"

using namespace orvik;
using namespace std::chrono_literals;
using testutil::runOnLoop;

namespace {

struct Cert {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
};

// A self-signed certificate for the names in `san` ("IP:127.0.0.1", "DNS:other.test").
Cert makeCert(const char* cn, const char* san) {
  Cert c;
  c.key = EVP_EC_gen("P-256");
  c.x509 = X509_new();
  X509_set_version(c.x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(c.x509), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.x509), 86400);
  X509_set_pubkey(c.x509, c.key);
  X509_NAME* name = X509_get_subject_name(c.x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c.x509, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, c.x509, c.x509, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_subject_alt_name, san}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(c.x509, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(c.x509, c.key, EVP_sha256());
  return c;
}

std::string pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// The certificates of this binary: two trusted (one for 127.0.0.1, one for another name only)
// and one that nothing trusts.
struct Certs {
  Cert trusted = makeCert("loopback", "IP:127.0.0.1");
  Cert otherName = makeCert("other", "DNS:other.test");
  Cert stranger = makeCert("stranger", "IP:127.0.0.1");
  Certs() {
    std::string file = testutil::makeTempDir() + "/trusted.pem";
    if (writeFile(file, pem(trusted.x509) + pem(otherName.x509))) throw std::runtime_error("cannot write " + file);
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
};
Certs& certs() {
  static Certs c;
  return c;
}

// A TLS server on 127.0.0.1 that speaks exactly the versions [min, max]. It records what each
// client offered and what was agreed, then answers a WebSocket upgrade (sending one text
// message "hello") or a plain HTTP request.
class TlsServer {
 public:
  struct Seen {
    std::vector<int> offered;  // the client's supported versions, in its order
    int agreed = 0;            // 0: the handshake failed
  };

  TlsServer(int min, int max, const Cert& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_security_level(ctx_, 0);  // TLS 1.1 needs the old signature schemes
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx_, min);
    SSL_CTX_set_max_proto_version(ctx_, max);
    SSL_CTX_use_certificate(ctx_, cert.x509);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    SSL_CTX_set_client_hello_cb(ctx_, &TlsServer::onHello, this);
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 8) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
    SSL_CTX_free(ctx_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the server saw, once it has finished with n connections (or after 5 s).
  std::vector<Seen> seen(size_t n = 1) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  static int onHello(SSL* s, int*, void* arg) {
    auto* self = static_cast<TlsServer*>(arg);
    std::vector<int> versions;
    const unsigned char* p = nullptr;
    size_t n = 0;
    if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_supported_versions, &p, &n) && n >= 1) {
      for (size_t i = 1; i + 1 < n && i + 1 <= p[0]; i += 2) versions.push_back(p[i] << 8 | p[i + 1]);
    } else {
      versions.push_back(static_cast<int>(SSL_client_hello_get0_legacy_version(s)));
    }
    std::lock_guard<std::mutex> lk(self->mu_);
    self->offered_ = versions;
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  void serve() {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      bool ok = SSL_accept(ssl) == 1;
      {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back({offered_, ok ? SSL_version(ssl) : 0});
        offered_.clear();
      }
      cv_.notify_all();
      if (ok) answer(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  void answer(SSL* ssl) {
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string resp;
    auto at = req.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) {
      std::string body = R"({"id":"123456789","online":true})";
      resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
      return;
    }
    std::string key = req.substr(at + 19, req.find("\r\n", at) - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
    resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           b64Encode(d, sizeof d) + "\r\n\r\n";
    resp += std::string("\x81\x05hello", 7);
    SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> offered_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

const std::vector<int> kOffered = {TLS1_3_VERSION, TLS1_2_VERSION};

}  // namespace

TEST(Tls, WebSocketClientTakesTls12And13AndKeepsItsCertificateChecks) {
  Certs& c = certs();
  struct Case {
    const char* name;
    int min, max;
    const Cert* cert;
    int agreed;  // 0: the client must refuse
  } cases[] = {
      {"TLS 1.3 only", TLS1_3_VERSION, TLS1_3_VERSION, &c.trusted, TLS1_3_VERSION},
      {"TLS 1.2 only", TLS1_2_VERSION, TLS1_2_VERSION, &c.trusted, TLS1_2_VERSION},
      {"TLS 1.1 only", TLS1_1_VERSION, TLS1_1_VERSION, &c.trusted, 0},
      {"certificate nobody trusts", TLS1_2_VERSION, TLS1_3_VERSION, &c.stranger, 0},
      {"trusted certificate for another name", TLS1_2_VERSION, TLS1_3_VERSION, &c.otherName, 0},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    TlsServer srv(k.min, k.max, *k.cert);
    auto d = runOnLoop(ws::Conn::dial("wss://" + srv.addr() + "/ws", {}));
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].offered, kOffered);
    if (k.agreed) {
      ASSERT_TRUE(d.conn) << d.err.text();
      EXPECT_EQ(seen[0].agreed, k.agreed);
      auto m = runOnLoop(d.conn->read());
      ASSERT_TRUE(m) << m.err.text();
      EXPECT_EQ(m->data, "hello");
      d.conn->close();
    } else {
      EXPECT_FALSE(d.conn);
      EXPECT_TRUE(d.err);
      EXPECT_EQ(d.status, 0);
    }
  }
}

TEST(Tls, HttpClientOffersTls12And13OnlyAndKeepsItsCertificateCheck) {
  Certs& c = certs();
  {
    TlsServer srv(TLS1_3_VERSION, TLS1_3_VERSION, c.trusted);
    http_client::Request req;
    req.url = "https://" + srv.addr() + "/api/v1/devices/123456789";
    req.timeout = 5000ms;
    auto r = http_client::perform(req);
    auto seen = srv.seen();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].offered, kOffered);
    // The version suits; the certificate, which only the system's trust store could vouch for,
    // is still checked and refused.
    ASSERT_FALSE(r);
    EXPECT_NE(r.err.text().find("certificate"), std::string::npos) << r.err.text();
  }
  TlsServer old(TLS1_1_VERSION, TLS1_1_VERSION, c.trusted);
  http_client::Request req;
  req.url = "https://" + old.addr() + "/api/v1/devices/123456789";
  req.timeout = 5000ms;
  auto r = http_client::perform(req);
  EXPECT_FALSE(r);
  auto seen = old.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].agreed, 0);
}
