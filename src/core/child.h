#pragma once
// Child processes: the OCR command (run once per request, input on standard input, both output
// streams collected) and the long-running ffmpeg decoder (standard input and output streamed).
//
// A child is started without a shell (posix_spawn with the program looked up on PATH), in a
// process group of its own so that kill() also ends anything it started. Its pipes are
// asynchronous descriptors on loop(); every descriptor the program opens carries O_CLOEXEC, so
// no other child inherits them. Exit is observed through a pidfd (or, where the kernel has
// none, by polling waitpid with WNOHANG on a short timer): no thread blocks in waitpid and every
// child is reaped, also one whose Child object was destroyed while it still ran.
//
// Loop thread only. The process is killed when its Child is destroyed before it was reaped.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "core/error.h"

namespace orvik {

// The executable a shell would run for `name`, looked up on PATH without a shell (an empty
// entry is the current directory); a name with a slash is used as given. Fails with
// exec: "name": executable file not found in $PATH.
Result<std::string> lookPath(const std::string& name);

class Child {
 public:
  enum class Stream { Out, Err };
  struct Options {
    // A pipe for each stream; a stream without one is connected to /dev/null.
    bool in = true;
    bool out = true;
    bool err = true;
    // Without a pipe, standard error goes to this process's own standard error instead of
    // /dev/null (diagnostic runs of a long-lived child).
    bool errToParent = false;
  };

  // Starts argv[0] (a path, or a name looked up on PATH) with the remaining words as its
  // arguments; environment and working directory are inherited. Errors read like
  //   exec: "nosuch": executable file not found in $PATH
  //   fork/exec /bin/nosuch: no such file or directory
  static Result<std::shared_ptr<Child>> Start(const std::vector<std::string>& argv, Options opt);
  static Result<std::shared_ptr<Child>> Start(const std::vector<std::string>& argv) {
    return Start(argv, Options{});
  }

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;

  // Writes all bytes to standard input; `data` must stay valid until the task completes.
  // A child that stopped reading gives an error whose code is EPIPE.
  task<Error> write(std::string_view data);
  // The same, given up when not all bytes were taken by `deadline`: the write is cancelled
  // (some bytes may have gone) and the error has the kind Timeout. The child is not killed.
  task<Error> write(std::string_view data, Clock::time_point deadline);
  // Closes standard input (the child sees the end of its input). Pending writes are cancelled.
  void closeStdin();

  // Reads what is available (at least one byte); an empty result means the end of the stream.
  task<Result<std::string>> readSome(Stream s, size_t max = 65536);
  // The same into a caller's buffer; 0 means the end of the stream.
  task<Result<size_t>> readSome(Stream s, char* buf, size_t n);

  // The exit status in waitpid's form once the child has ended and been reaped, or nullopt
  // when `limit` passes first. Does not kill.
  task<std::optional<int>> wait(Clock::duration limit);
  bool exited() const;
  int status() const;  // valid once exited()
  // Notified once, when the child has been reaped (for waitAny with other signals).
  Notifier& exitSignal();

  // SIGKILL to the child's process group, unless it has already been reaped.
  void kill();
  // Cancels pending reads and writes and closes the pipes; the operations complete with errors.
  void cancel();

  struct State;

 private:
  Child() = default;
  std::shared_ptr<State> st_;
};

// "exit status 3", "signal: killed", ... for a waitpid status.
std::string exitText(int status);

struct RunOutput {
  std::string out;
  std::string err;
  int status = 0;           // waitpid form
  bool timedOut = false;    // the time limit passed; the child was killed
  bool cancelled = false;   // the caller's cancel signal fired; the child was killed
  std::string runError;     // empty on success, else "exit status 1", "signal: killed", ...
  bool ok() const { return runError.empty(); }
};

// Runs a program to its end: writes `input` to its standard input, collects standard output
// and standard error whole (each up to maxOutput bytes; beyond that the child is killed and
// runError says so), and kills and reaps it when `timeout` passes or `cancel` fires. The error
// result is only for a program that cannot be started.
task<Result<RunOutput>> runCollect(std::vector<std::string> argv, std::string input, Clock::duration timeout,
                                   OnceSignal* cancel = nullptr, size_t maxOutput = size_t(64) << 20);

}  // namespace orvik
