#pragma once
// The protocol over a byte stream: one JSON-RPC message per line on the input, one answer per
// line on the output, as a client that starts this program speaks it on standard input and
// output.
//
// Every message is handled in a task of its own, so a notifications/cancelled reaches a call
// that is still running. Answers are written whole, one at a time, in the order they are
// ready. A line longer than kMaxLine is refused with a parse error and skipped up to its end.
#include <cstddef>
#include <memory>

#include "core/async.h"
#include "mcp/protocol.h"

namespace orvik::mcp {

inline constexpr size_t kMaxLine = kMaxMessage;
// While more than this many bytes of answers wait to be written, no further input is read.
inline constexpr size_t kMaxQueued = size_t(8) << 20;

class StdioServer {
 public:
  // The descriptors stay open and owned by the caller.
  StdioServer(Core& core, int inFd, int outFd);
  ~StdioServer();
  StdioServer(const StdioServer&) = delete;
  StdioServer& operator=(const StdioServer&) = delete;

  // Reads and answers until the input ends. Then every call still in flight is told to stop;
  // run returns once they have ended and every answer is written, or when `drain` has passed.
  task<void> run(Clock::duration drain);
  // Tells every call in flight to stop and waits until they have ended (at most `limit`), so
  // that what they hold on a device is let go before the sessions close.
  task<void> stopCalls(Clock::duration limit);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace orvik::mcp
