#pragma once
// WebSocket client connections (ws:// and wss://) for the loop, and the FIFO async mutex that
// gives each connection its write queue.
//
// The library underneath allows one read and one write in progress per connection; pings are
// answered by it automatically (the pong waits behind a write in progress). Every write here
// goes through the connection's write queue, one at a time, in the order the writers asked.
// Reads and writes have deadlines; a deadline that passes breaks the connection (its socket is
// closed), as a stuck peer leaves nothing else to do with it.
//
// Beast stays inside ws_client.cpp: this header is cheap to include.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/error.h"

namespace orvik {

// A mutex for coroutines on the loop. Waiters are served first come, first served; a waiter
// gives up at its deadline or when one of its notifiers fires. Loop thread only.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    explicit operator bool() const { return m_ != nullptr; }
    void release() {
      if (auto* m = std::exchange(m_, nullptr)) m->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // An engaged guard once the lock is ours; an empty one when the deadline passed or a notifier
  // fired first.
  task<Guard> lock(Clock::time_point deadline = Clock::time_point::max(), std::vector<Notifier*> also = {});
  // The lock now, or an empty guard when it is held.
  Guard tryLock();
  bool locked() const { return locked_; }
  size_t waiting() const { return waiters_.size(); }

  struct Waiter {
    asio::steady_timer* timer = nullptr;
    bool granted = false;
  };

 private:
  void unlock();
  bool locked_ = false;
  std::deque<Waiter*> waiters_;
  friend struct WaiterEntry;
};

namespace ws {

struct Message {
  bool binary = false;
  std::string data;
};

struct DialOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
  Clock::duration handshakeLimit = std::chrono::seconds(15);  // name lookup through the upgrade
  size_t writeBufferBytes = 0;                                // 0: the library's default
  uint64_t readLimit = 0;                                     // largest message; 0: the library's default
};

class Conn;

struct DialResult {
  std::shared_ptr<Conn> conn;
  Error err;
  // When the server answered the upgrade request with an HTTP status other than 101:
  // its code and status text ("403 Forbidden", code and reason phrase as sent).
  int status = 0;
  std::string statusText;
};

class Conn {
 public:
  // Dials ws:// or wss:// (system trust store, SNI and host name verification). No proxy, no
  // compression, no subprotocol.
  static task<DialResult> dial(std::string url, DialOptions opt = {});

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads one whole message. One reader at a time. Fails with ErrKind::Timeout once the read
  // deadline has passed (the connection is then broken).
  task<Result<Message>> read();
  // Applies to the read in progress and to later ones; Clock::time_point::max() means none.
  void setReadDeadline(Clock::time_point t);
  void setReadLimit(uint64_t bytes);
  // Observes pings from the peer (the pong is sent automatically, behind any write in progress).
  void onPing(std::function<void(std::string_view)> f);

  // Writes one message after earlier writers (FIFO). `limit` counts from when this write starts.
  task<Error> write(bool binary, std::string data, Clock::duration limit);
  // For writers whose message depends on its position on the wire (nonce counters): take the
  // turn, build the message, then writeHeld() it before releasing the guard.
  task<AsyncMutex::Guard> writeTurn();
  task<Error> writeHeld(const AsyncMutex::Guard& turn, bool binary, std::string_view data, Clock::duration limit);

  // Closes the network connection at once, without a close frame. Pending reads and writes
  // fail. Safe to repeat.
  void close();
  bool isClosed() const;

  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl);  // made by dial()

 private:
  std::shared_ptr<Impl> impl_;
  AsyncMutex writeMu_;
};

// Exposed for tests: parse "ws://host:port/path?query" into its parts; false when malformed.
struct URLParts {
  bool tls = false;
  std::string host;        // name or address, without brackets
  std::string port;        // explicit or default (80/443)
  std::string hostHeader;  // the Host header: host, plus ":port" when given in the URL
  std::string target;      // path and query, "/" when empty
};
Result<URLParts> parseURL(std::string_view url);

}  // namespace ws
}  // namespace orvik
