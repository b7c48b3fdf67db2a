#include "mcp/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <string>

#include "core/alloc.h"
#include "core/log.h"
#include "mcp/serialize.h"

namespace orvik::mcp {

// An answer at least this large leaves the allocator holding its pages once written.
constexpr size_t kLargeAnswer = size_t(1) << 20;

// A descriptor of our own for `fd`; a closed one reads as the end at once and swallows writes.
int own(int fd, int mode) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return d >= 0 ? d : ::open("/dev/null", mode | O_CLOEXEC);
}

struct StdioServer::State : std::enable_shared_from_this<StdioServer::State> {
  Core& core;
  asio::posix::stream_descriptor in;
  asio::posix::stream_descriptor out;
  std::deque<std::string> queue;  // answers waiting to be written
  size_t queued = 0;              // their bytes
  bool writing = false;
  bool outBroken = false;
  size_t pending = 0;  // messages being handled
  Notifier changed;    // a message was handled or an answer written

  State(Core& c, int inFd, int outFd) : core(c), in(loop(), own(inFd, O_RDONLY)), out(loop(), own(outFd, O_WRONLY)) {
    // Room for a whole screenshot answer in the pipe to the client, so it goes out in one write
    // instead of in 64 KiB turns (nothing happens when the output is not a pipe).
    ::fcntl(out.native_handle(), F_SETPIPE_SZ, 1 << 20);
  }

  void send(const Json& msg) {
    if (outBroken) return;
    std::string line;
    serializeLine(msg, line);
    queued += line.size();
    queue.push_back(std::move(line));
    if (writing) return;
    writing = true;
    spawn([self = shared_from_this()]() -> task<void> { co_await self->drainQueue(); });
  }

  task<void> drainQueue() {
    auto self = shared_from_this();
    while (!queue.empty() && !outBroken) {
      auto [ec, n] = co_await asio::async_write(out, asio::buffer(queue.front()), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // The client stopped reading: answers have nowhere to go.
        outBroken = true;
        queue.clear();
        queued = 0;
        break;
      }
      size_t done = queue.front().size();
      queued -= done;
      queue.pop_front();
      if (done >= kLargeAnswer) releaseMemorySoon();
      changed.notifyAll();  // room for the reader again, perhaps
    }
    writing = false;
    changed.notifyAll();
  }

  void dispatch(std::string line) {
    ++pending;
    spawn([self = shared_from_this(), line = std::move(line)]() -> task<void> {
      Reply r;
      try {
        r = co_await self->core.handle(line);
      } catch (const std::exception& e) {
        logLine(std::string("mcp: ") + e.what());
      }
      if (r.message) self->send(*r.message);
      --self->pending;
      self->changed.notifyAll();
    });
  }
};

StdioServer::StdioServer(Core& core, int inFd, int outFd) : st_(std::make_shared<State>(core, inFd, outFd)) {}

StdioServer::~StdioServer() {
  boost::system::error_code ec;
  st_->in.close(ec);
}

task<void> StdioServer::stopCalls(Clock::duration limit) {
  auto st = st_;
  auto deadline = deadlineAfter(limit);
  st->core.cancelAll();
  while (st->pending > 0 && Clock::now() < deadline) {
    co_await waitAnyOf(deadline, &st->changed);
    st->core.cancelAll();  // calls that were still starting
  }
}

task<void> StdioServer::run(Clock::duration drain) {
  auto st = st_;
  std::string line;
  bool skipping = false;  // inside a line that was too long: drop up to its end
  std::vector<char> chunk(1 << 16);
  for (;;) {
    auto [ec, n] = co_await st->in.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    size_t i = 0;
    while (i < n) {
      const char* start = chunk.data() + i;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', n - i));
      size_t take = nl ? size_t(nl - start) : n - i;
      if (!skipping) {
        if (line.size() + take > kMaxLine) {
          st->send(Core::parseErrorReply("message longer than 8 MiB"));
          line.clear();
          skipping = true;
        } else {
          line.append(start, take);
        }
      }
      i += take;
      if (nl) {
        ++i;
        if (skipping) {
          skipping = false;
        } else {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          bool blank = line.find_first_not_of(" \t") == std::string::npos;
          if (!blank) {
            bool large = line.size() >= kLargeAnswer;
            st->dispatch(std::move(line));
            if (large) releaseMemorySoon();
            // Let the message's handler run to its first wait, so that a quick answer is queued
            // before the next message is taken; and read nothing more while the client leaves
            // its answers unread (backpressure: nothing is dropped).
            co_await asio::post(loop(), asio::use_awaitable);
            while (st->queued > kMaxQueued && !st->outBroken) co_await waitAnyOf(Clock::time_point::max(), &st->changed);
          }
          line.clear();
        }
      }
    }
    if (ec) break;  // end of input (or it failed): the client is done
  }
  // A last message without its line feed still counts.
  if (!skipping && line.find_first_not_of(" \t\r") != std::string::npos) st->dispatch(std::move(line));

  st->core.cancelAll();
  auto deadline = deadlineAfter(drain);
  while ((st->pending > 0 || st->writing) && Clock::now() < deadline) {
    co_await waitAnyOf(deadline, &st->changed);
    // Calls that were still starting when the input closed are told too.
    st->core.cancelAll();
  }
}

}  // namespace orvik::mcp
