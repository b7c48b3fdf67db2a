#pragma once
// A small WebSocket server on loopback for tests of the client side: it runs on its own
// threads with blocking sockets while the code under test runs on the loop of the test thread.
// Each accepted connection is handed to `onConn` on a thread of its own.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvik::testutil {

struct WsMsg {
  int opcode = 0;  // 1 text, 2 binary, 9 ping, 10 pong, 8 close
  std::string data;
};

class WsPeer {
 public:
  explicit WsPeer(int fd) : fd_(fd) {}
  ~WsPeer();
  std::string target;                          // request target, e.g. "/ws/relay?sid=..&role=viewer"
  std::map<std::string, std::string> headers;  // lower-case names
  // One whole message (continuations joined); control frames are returned as they come.
  // nullopt on timeout or when the connection ended.
  std::optional<WsMsg> read(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // The next data message, answering nothing and skipping control frames.
  std::optional<WsMsg> readData(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  bool send(int opcode, const std::string& data);
  bool sendText(const std::string& s) { return send(1, s); }
  bool sendBinary(const std::string& s) { return send(2, s); }
  bool ping(const std::string& s) { return send(9, s); }
  // True when the peer closed the connection (EOF) within the limit.
  bool waitClosed(std::chrono::milliseconds limit);
  void close();
  int fd() const { return fd_; }

 private:
  bool readExact(char* p, size_t n, std::chrono::steady_clock::time_point end);
  int fd_;
  std::mutex wmu_;
};

class FakeWsServer {
 public:
  // Answers the upgrade with this status instead of 101 when refuseStatus != 0.
  std::atomic<int> refuseStatus{0};
  std::string refuseReason = "Forbidden";
  std::function<void(WsPeer&)> onConn;
  // When set, plain HTTP: the raw answer (status line, headers, body) for the request; the
  // connection is closed after it. An empty answer goes on with the WebSocket upgrade instead.
  std::function<std::string(const WsPeer& req)> httpAnswer;

  FakeWsServer();
  ~FakeWsServer();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  void acceptLoop();
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::shared_ptr<WsPeer>> peers_;
};

}  // namespace orvik::testutil
