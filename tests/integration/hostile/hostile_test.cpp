// What a hostile or careless caller, device or web page can do to a running `serve`: oversized
// header fields, deeply nested JSON from every side, clients that vanish in the middle of a
// wait, and requests that name a foreign host. None of it may end the process or hold on to a
// connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/image.h"
#include "integration/registry/agent_sim.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

const char* kNotJson = "本文が JSON ではありません: ";

// What arrives within `limit`, stopping early once `enough` holds or the peer closes.
template <class P>
std::string readFor(int fd, std::chrono::milliseconds limit, P enough) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || enough(out)) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool alive(const Agent& a) { return a.get("/healthz").status == 200; }

std::string nestedArrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

// A small PNG of noise that appears nowhere on a device's screen.
std::string noisePng() {
  Image img;
  img.w = 24, img.h = 24, img.channels = 3;
  uint32_t x = 12345;
  img.pix.resize(size_t(img.w) * img.h * 3);
  for (auto& p : img.pix) {
    x = x * 1103515245u + 12345u;
    p = static_cast<uint8_t>(x >> 24);
  }
  return *encodePNG(img);
}

// A request with its own Host line (the test client writes the listener's address there).
HttpResult withHost(const Agent& a, const std::string& target, const std::string& host) {
  std::string raw = rawExchange(a.addr,
                                "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + a.token +
                                    "\r\nConnection: close\r\n\r\n",
                                10000ms);
  HttpResult r;
  if (raw.size() >= 12) r.status = std::atoi(raw.c_str() + 9);
  auto h = raw.find("\r\n\r\n");
  if (h != std::string::npos) {
    r.body = raw.substr(h + 4);
    auto ct = raw.find("Content-Type: ");
    if (ct != std::string::npos && ct < h) r.headers.emplace_back("Content-Type", raw.substr(ct + 14, raw.find("\r\n", ct) - ct - 14));
  }
  return r;
}

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Sim(startSim());
    putDevice(*sim_, deviceConfig("555000111", "Hostile Box", "linux", 320, 200, "13579"));
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static Sim& sim() { return *sim_; }
  static Sim* sim_;
};
Sim* Hostile::sim_ = nullptr;

}  // namespace

// Header fields longer than the parser stores are a 431 and a closed connection, not the end of
// the process; the service answers the next caller as before.
TEST_F(Hostile, OversizedHeaderFieldsAre431) {
  auto a = startAgentFor(sim());
  struct Case {
    const char* name;
    std::string field;
    int status;
  } cases[] = {
      {"value of 65,533 bytes", "X-Big: " + std::string(65533, 'v'), 200},
      {"value of 65,534 bytes", "X-Big: " + std::string(65534, 'v'), 431},
      {"value of 1 MiB", "X-Big: " + std::string(1 << 20, 'v'), 431},
      {"name of 70,000 bytes", std::string(70000, 'N') + ": v", 431},
  };
  for (const auto& c : cases) {
    std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.field + "\r\n\r\n";
    int fd = connectTo(a.addr);
    ASSERT_GE(fd, 0);
    sendAll(fd, req);
    // The server answers and, for a refusal, closes: read until the peer closes.
    std::string got = readFor(fd, 10000ms, [](const std::string& o) {
      auto h = o.find("\r\n\r\n");
      return h != std::string::npos && o.find("Content-Length") != std::string::npos &&
             o.size() >= h + 4 + std::stoul(o.substr(o.find("Content-Length: ") + 16));
    });
    close(fd);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << got.substr(0, 200);
    if (c.status == 431) EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
    ASSERT_TRUE(alive(a)) << c.name;
  }
}

// JSON bodies nested beyond the limit get the same 400 as malformed JSON; within the limit the
// body is read as usual. Neither the parse nor anything after it may exhaust the stack.
TEST_F(Hostile, NestedBodiesAreRefusedLikeMalformedJson) {
  auto a = startAgentFor(sim());
  // The body object is one level; "x" holds the rest.
  auto openWith = [](int depth) { return R"({"device":"","x":)" + nestedArrays(depth - 1) + "}"; };
  auto within = a.post("/sessions", openWith(64));
  EXPECT_EQ(within.body.find(kNotJson), std::string::npos) << within.body;
  for (int depth : {65, 70000, 100000}) {
    auto r = a.post("/sessions", openWith(depth));
    EXPECT_EQ(r.status, 400) << depth;
    EXPECT_EQ(bodyJson(r)["error"].get<std::string>().rfind(kNotJson, 0), 0u) << r.body.substr(0, 200);
  }
  std::string sid = openSession(a, "555000111", "13579");
  ASSERT_FALSE(sid.empty());
  auto act = a.post("/sessions/" + sid + "/act", R"({"inputs":)" + nestedArrays(100000) + "}");
  EXPECT_EQ(act.status, 400);
  EXPECT_EQ(bodyJson(act)["error"].get<std::string>().rfind(kNotJson, 0), 0u);
  EXPECT_TRUE(alive(a));
  EXPECT_EQ(a.get("/sessions/" + sid).status, 200);
}

// A device (sealed) or the relay (plain) sending nested messages: within the limit the message
// is handled, beyond it ignored like a message that is not a JSON object, and the session lives.
TEST_F(Hostile, NestedDeviceMessagesAreIgnoredBeyondTheLimit) {
  auto a = startAgentFor(sim());
  std::string sid = openSession(a, "555000111", "13579");
  ASSERT_FALSE(sid.empty());
  auto sendRaw = [&](const std::string& text, bool plain) {
    Json body = Json::object();
    body["raw"] = text;
    body["plain"] = plain;
    auto r = simCall(sim(), "POST", "/_sim/devices/555000111/send", dumpCompact(body));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(integer(bodyJson(r), "sent"), 1) << r.body;
  };
  // The state shows the stats message inside itself, one level deeper than the message: read it
  // with the library's parser, which has no depth limit of its own.
  auto state = [&] { return Json::parse(a.get("/sessions/" + sid).body, nullptr, false); };
  struct Case {
    int depth;  // the message object counts as one level
    bool plain;
    bool handled;
  } cases[] = {{64, false, true}, {65, false, false}, {100000, false, false}, {100000, true, false}};
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    sendRaw(R"({"t":"stats","n":)" + std::to_string(n) + R"(,"x":)" + nestedArrays(c.depth - 1) + "}", c.plain);
    // Messages are handled in order: once this cursor shows, the message before it was seen.
    sendRaw(R"({"t":"cursor","x":)" + std::to_string(n) + R"(,"y":1,"shape":"arrow"})", false);
    ASSERT_TRUE(eventually([&] { return integer(state()["cursor"], "x") == n; }, 5000ms)) << c.depth;
    Json st = state();
    bool seen = st.contains("stats") && integer(st["stats"], "n") == n;
    EXPECT_EQ(seen, c.handled) << c.depth << (c.plain ? " plain" : " sealed");
    EXPECT_EQ(st["closed"], false);
  }
  EXPECT_TRUE(alive(a));
}

// Long waits whose callers hang up end at once and give their connections back; a request
// pipelined behind a wait is still answered.
TEST_F(Hostile, WaitsOfVanishedClientsReleaseTheirConnections) {
  auto a = startAgentFor(sim());
  std::string sid = openSession(a, "555000111", "13579");
  ASSERT_FALSE(sid.empty());
  ASSERT_EQ(a.call("PUT", "/templates/absent", noisePng()).status, 200);
  ASSERT_TRUE(eventually([&] { return a.get("/sessions/" + sid + "/frame").status == 200; }, 10000ms));

  auto request = [&](const std::string& method, const std::string& target, const std::string& body) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + a.addr + "\r\nAuthorization: Bearer " + a.token +
                    "\r\n";
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  };
  const std::string day = "86400000";
  struct Kind {
    const char* name;
    std::string bytes;
  } kinds[] = {
      {"frame long-poll", request("GET", "/sessions/" + sid + "/frame?since_seq=4294967295&timeout_ms=" + day, "")},
      {"settle wait", request("POST", "/sessions/" + sid + "/wait", R"({"settle_ms":)" + day + R"(,"timeout_ms":)" + day + "}")},
      {"act's settle", request("POST", "/sessions/" + sid + "/act", R"({"inputs":[],"settle_ms":)" + day + R"(,"timeout_ms":)" + day + "}")},
      {"template wait", request("POST", "/sessions/" + sid + "/wait", R"({"template":"absent","timeout_ms":)" + day + "}")},
  };
  const size_t base = steadyDescriptors(a.proc.pid);
  std::vector<int> fds;
  for (int i = 0; i < 52; ++i) {
    int fd = connectTo(a.addr);
    ASSERT_GE(fd, 0);
    sendAll(fd, kinds[i % 4].bytes);
    fds.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return openDescriptors(a.proc.pid) >= base + fds.size(); }, 5000ms));
  std::this_thread::sleep_for(300ms);  // every request is inside its wait by now
  // Nobody has been answered: these waits would last a day.
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
  }
  auto closedAt = std::chrono::steady_clock::now();
  for (int fd : fds) close(fd);
  EXPECT_TRUE(eventually([&] { return openDescriptors(a.proc.pid) <= base; }, 1000ms))
      << openDescriptors(a.proc.pid) << " descriptors, " << base << " before";
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 1500ms);

  // A short long-poll with /healthz pipelined behind it on the same connection: both answered.
  int fd = connectTo(a.addr);
  ASSERT_GE(fd, 0);
  sendAll(fd, request("GET", "/sessions/" + sid + "/frame?since_seq=4294967295&timeout_ms=300", "") +
                  "GET /healthz HTTP/1.1\r\nHost: " + a.addr + "\r\nConnection: close\r\n\r\n");
  std::string got = readFor(fd, 10000ms, [](const std::string&) { return false; });
  close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 204", 0), 0u) << got.substr(0, 200);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(got.find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(alive(a));
}

// Only loopback names reach any route, the page and the health check included: a page whose
// name is rebound to 127.0.0.1 must learn nothing.
TEST_F(Hostile, ForeignHostNamesAreRefused) {
  auto a = startAgentFor(sim());
  std::string port = a.addr.substr(a.addr.rfind(':') + 1);
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"localhost:" + port, true}, {"127.0.0.1:" + port, true}, {a.addr, true}, {"[::1]:" + port, true},
      {"evil.example", false},     {"evil.example:" + port, false}, {"192.168.1.5:" + port, false},
  };
  for (const auto& c : cases) {
    for (const char* target : {"/", "/healthz", "/sessions", "/nope"}) {
      auto r = withHost(a, target, c.host);
      if (c.ok) {
        EXPECT_NE(r.status, 403) << c.host << " " << target;
        EXPECT_EQ(r.status, std::string(target) == "/nope" ? 404 : 200) << c.host << " " << target;
      } else {
        EXPECT_EQ(r.status, 403) << c.host << " " << target;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        std::string err = str(bodyJson(r), "error");
        EXPECT_NE(err.find("ループバック"), std::string::npos) << err;
        EXPECT_EQ(r.body.find("555000111"), std::string::npos);
      }
    }
  }
}
