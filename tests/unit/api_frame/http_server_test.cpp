// The listener's answers on the wire: exact header blocks, keep-alive rules, and bodies larger
// than the socket can take at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "http/http.h"
#include "http/http_server.h"
#include "support/process.h"
#include "support/run_loop.h"

using namespace orvik;
using namespace orvik::http;
using orvik::testutil::connectTo;
using orvik::testutil::sendAll;

namespace {

std::shared_ptr<Router> testRouter(std::shared_ptr<const std::string> big) {
  auto r = std::make_shared<Router>("t");
  r->add("GET", "/text", [](Request&, Response& res) -> task<void> {
    res.body = "hello";
    co_return;
  }, false);
  r->add("GET", "/empty", [](Request&, Response& res) -> task<void> {
    res.writeHeader(204);
    co_return;
  }, false);
  r->add("GET", "/own", [](Request&, Response& res) -> task<void> {
    // Fields the server decides itself are not taken from the handler.
    res.setHeader("Content-Type", "application/json");
    res.setHeader("Content-Length", "999");
    res.setHeader("Connection", "close");
    res.setHeader("X-Kept", "yes");
    res.body = "{}";
    co_return;
  }, false);
  r->add("GET", "/big", [big](Request&, Response& res) -> task<void> {
    res.setHeader("Content-Type", "application/octet-stream");
    res.sharedBody = big;
    co_return;
  }, false);
  return r;
}

// Everything the server sends until it closes the connection (or 10 s pass).
std::string readToClose(int fd) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs a server on the loop while `client` runs on another thread with its address.
template <class F>
void withServer(std::shared_ptr<const std::string> big, F client) {
  testutil::runOnLoop([&]() -> task<void> {
    HttpServer srv(testRouter(big));
    EXPECT_FALSE(srv.listen("127.0.0.1:0"));
    srv.start();
    std::string addr = srv.address();
    auto job = [&client, addr] { client(addr); return true; };
    co_await offloadBlocking(job);
    co_await srv.shutdown(std::chrono::seconds(2));
  }());
}

const char* kClosing = "GET /text HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
const char* kClosingAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

}  // namespace

TEST(HttpServer, AnswerBytesOnTheWire) {
  struct Case {
    const char* name;
    std::string request;  // followed by a closing request when the connection stays open
    bool staysOpen;
    std::string answer;   // the exact bytes of the first answer
  };
  const Case cases[] = {
      {"body with the default type", "GET /text HTTP/1.1\r\nHost: localhost\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello"},
      {"HEAD: length of the body, no body", "HEAD /text HTTP/1.1\r\nHost: localhost\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\n"},
      {"204: no length, no body", "GET /empty HTTP/1.1\r\nHost: localhost\r\n\r\n", true, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"handler's length and connection fields are the server's", "GET /own HTTP/1.1\r\nHost: localhost\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Kept: yes\r\nContent-Length: 2\r\n\r\n{}"},
      {"HTTP/1.0 asking to keep the connection", "GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"},
      {"HTTP/1.0 without keep-alive is closed", "GET /text HTTP/1.0\r\n\r\n", false,
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello"},
      {"HTTP/1.1 asking to close", "GET /text HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", false, kClosingAnswer},
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\n", true, ""},  // answer checked below
  };
  withServer(nullptr, [&](const std::string& addr) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      int fd = connectTo(addr);
      ASSERT_GE(fd, 0);
      // Both requests at once: the second one is read from what the first read left over.
      sendAll(fd, c.request + (c.staysOpen ? kClosing : ""));
      std::string got = readToClose(fd);
      close(fd);
      std::string want = c.answer + (c.staysOpen ? kClosingAnswer : "");
      if (c.answer.empty()) {
        EXPECT_EQ(got.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << got;
        EXPECT_EQ(got.size() - got.rfind(kClosingAnswer), std::string(kClosingAnswer).size()) << got;
      } else {
        EXPECT_EQ(got, want);
      }
    }
  });
}

TEST(HttpServer, BodyLargerThanTheSocketTakesArrivesWholeToASlowReader) {
  // 24 MiB is more than the send and receive buffers together, so the write cannot finish at
  // once and the rest has to follow as the reader makes room.
  auto big = std::make_shared<std::string>(24u << 20, '\0');
  for (size_t i = 0; i < big->size(); i++) (*big)[i] = static_cast<char>((i * 2654435761u) >> 13);
  withServer(big, [&](const std::string& addr) {
    int fd = connectTo(addr);
    ASSERT_GE(fd, 0);
    sendAll(fd, std::string("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n") + kClosing);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server meets a full buffer
    std::string got = readToClose(fd);
    close(fd);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(big->size()) + "\r\n\r\n";
    ASSERT_EQ(got.size(), head.size() + big->size() + std::string(kClosingAnswer).size());
    EXPECT_EQ(got.compare(0, head.size(), head), 0);
    EXPECT_TRUE(got.compare(head.size(), big->size(), *big) == 0) << "body bytes differ";
    EXPECT_EQ(got.substr(head.size() + big->size()), kClosingAnswer);
  });
}
