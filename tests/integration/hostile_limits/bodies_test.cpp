// Callers that announce a body and never send it, that run the process out of descriptors, or
// that send the largest bodies there are: a running `serve` gives each stuck connection up with
// a 408, keeps answering at its descriptor limit, and hands the memory of large requests back.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <thread>

#include "integration/hostile_limits/limits_it.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

class Bodies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new Sim(startSim()); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static Sim* sim_;
};
Sim* Bodies::sim_ = nullptr;

int statusOf(const std::string& raw, size_t from = 0) {
  auto at = raw.find("HTTP/1.1 ", from);
  return at == std::string::npos ? 0 : std::atoi(raw.c_str() + at + 9);
}

// A body that never comes whole ends in 408 and a closed connection, on the REST routes and on
// /mcp alike, however it was announced. The trickling body sends a byte every 2 s: never a gap
// of 10 s, but the whole 100 bytes would take 200 s.
TEST_F(Bodies, StuckBodiesAreAnswered408AndClosed) {
  auto a = startAgentFor(*sim_);
  struct Case {
    const char* name;
    std::string head;  // header block, blank line included
    std::string sent;  // the part of the body that comes
    bool trickle;
    bool continues;  // a "100 Continue" comes first
  } cases[] = {
      {"REST, Content-Length, nothing sent", requestHead(a, "POST", "/sessions") + "Content-Length: 100\r\n\r\n", "",
       false, false},
      {"REST, half the body", requestHead(a, "POST", "/sessions") + "Content-Length: 100\r\n\r\n",
       std::string(50, ' '), false, false},
      {"/mcp, half the body", requestHead(a, "POST", "/mcp") + "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n",
       R"({"jsonrpc":"2.0","id":1,)", false, false},
      {"REST, chunked, unfinished", requestHead(a, "POST", "/sessions") + "Transfer-Encoding: chunked\r\n\r\n",
       "10\r\n{\"device\":", false, false},
      {"/mcp, chunked, no chunk", requestHead(a, "POST", "/mcp") + "Transfer-Encoding: chunked\r\n\r\n", "", false,
       false},
      {"REST, 100-continue", requestHead(a, "POST", "/sessions") + "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n",
       "", false, true},
      {"/mcp, 100-continue", requestHead(a, "POST", "/mcp") + "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n", "",
       false, true},
      {"REST, a byte every 2 s", requestHead(a, "POST", "/sessions") + "Content-Length: 100\r\n\r\n", "", true, false},
  };
  // All at once: each stays stuck for its own 10 s.
  std::vector<int> fds;
  for (const auto& c : cases) {
    int fd = connectTo(a.addr, 30000ms);
    ASSERT_GE(fd, 0);
    sendAll(fd, c.head + c.sent);
    fds.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    for (int i = 0; i < 20 && !done; ++i) {
      for (size_t k = 0; k < fds.size(); ++k)
        if (cases[k].trickle) send(fds[k], " ", 1, MSG_NOSIGNAL);
      for (int t = 0; t < 20 && !done; ++t) std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<std::string> got(fds.size());
  std::vector<std::thread> readers;
  for (size_t k = 0; k < fds.size(); ++k)
    readers.emplace_back([&, k] { got[k] = readUntilClosed(fds[k], 25000ms); });
  for (auto& t : readers) t.join();
  done = true;
  trickler.join();
  for (size_t k = 0; k < fds.size(); ++k) {
    const auto& c = cases[k];
    const std::string& raw = got[k];
    size_t from = 0;
    if (c.continues) {
      EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << c.name << ": " << raw.substr(0, 200);
      from = raw.find("\r\n\r\n") + 4;
    }
    EXPECT_EQ(statusOf(raw, from), 408) << c.name << ": " << raw.substr(0, 300);
    EXPECT_NE(raw.find("X-Error-Code: body_timeout\r\n"), std::string::npos) << c.name;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_NE(raw.find(R"({"error":"本文が時間内に届きませんでした"})"), std::string::npos) << c.name;
    close(fds[k]);  // readUntilClosed returned: the server closed (or 25 s passed, which the checks above catch)
  }
  EXPECT_EQ(a.get("/healthz").status, 200);
}

// With its descriptor limit at 256, 400 connections that never send their bodies do not stop
// the listener: the longest waiters are given up for newcomers, and /healthz is answered well
// before any stuck body's own 10 s run out.
TEST_F(Bodies, TheListenerKeepsServingAtTheDescriptorLimit) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 1024 && own.rlim_max >= 1024) {
    own.rlim_cur = 1024;
    setrlimit(RLIMIT_NOFILE, &own);
  }
  auto a = startAgentFor(*sim_);
  rlimit lim{256, 256};
  ASSERT_EQ(prlimit(a.proc.pid, RLIMIT_NOFILE, &lim, nullptr), 0) << strerror(errno);

  const std::string stuck = requestHead(a, "POST", "/sessions") + "Content-Length: 100\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 400; ++i) {
    int fd = connectTo(a.addr, 30000ms);
    ASSERT_GE(fd, 0) << i;
    sendAll(fd, stuck);
    fds.push_back(fd);
  }
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = httpRequest(a.addr, "GET", "/healthz", "", {}, 5000ms);
    if (r.status == 200) ++answered;
  }
  EXPECT_EQ(answered, 10);
  // The connections given up were closed, not left hanging: some of the first ones read the end.
  int closedEarly = 0;
  for (int i = 0; i < 50; ++i) {
    pollfd p{fds[size_t(i)], POLLIN, 0};
    char b;
    if (poll(&p, 1, 0) == 1 && recv(fds[size_t(i)], &b, 1, MSG_DONTWAIT) <= 0) ++closedEarly;
  }
  EXPECT_GT(closedEarly, 0);
  for (int fd : fds) close(fd);
  EXPECT_EQ(a.get("/healthz").status, 200);
}

// Forty of the largest bodies each way (8 MiB MCP messages, 1 MiB REST bodies) leave the
// process near the memory it had before them, once the last has been answered.
TEST_F(Bodies, MemoryOfLargeRequestsIsGivenBack) {
  auto a = startAgentFor(*sim_);
  ASSERT_EQ(a.get("/healthz").status, 200);
  std::this_thread::sleep_for(500ms);
  const size_t before = residentBytes(a.proc.pid);
  ASSERT_GT(before, 0u);

  std::string pad(size_t(8 << 20) - 200, 'x');
  const std::string mcp = R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"pad":")" + pad + R"("}})";
  ASSERT_LE(mcp.size(), size_t(8) << 20);
  const std::string rest = R"({"device":"123","pad":")" + std::string(size_t(1 << 20) - 40, 'y') + R"("})";
  ASSERT_LE(rest.size(), size_t(1) << 20);
  size_t peak = 0;
  for (int i = 0; i < 40; ++i) {
    auto m = a.call("POST", "/mcp", mcp, 30000ms);
    ASSERT_EQ(m.status, 200) << m.body.substr(0, 200);
    auto r = a.call("POST", "/sessions", rest, 30000ms);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    peak = std::max(peak, residentBytes(a.proc.pid));
  }
  // One byte over the message limit is refused as a message too large.
  auto over = a.call("POST", "/mcp", std::string((size_t(8) << 20) - mcp.size() + 1, ' ') + mcp, 30000ms);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.header("X-Error-Code"), "body_too_large");
  EXPECT_NE(over.body.find("message longer than 8 MiB"), std::string::npos) << over.body;

  size_t after = 0;
  eventually(
      [&] {
        after = residentBytes(a.proc.pid);
        return after < before + (48u << 20);
      },
      5000ms);
  EXPECT_LT(after, before + (48u << 20)) << "before " << (before >> 20) << " MiB, peak " << (peak >> 20)
                                         << " MiB, after " << (after >> 20) << " MiB";
  std::printf("resident memory: before %zu MiB, peak %zu MiB, after %zu MiB\n", before >> 20, peak >> 20, after >> 20);
}

}  // namespace
