#pragma once
// Starts the real programs for integration tests and talks to them over loopback.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace orvik::testutil {

struct Proc {
  pid_t pid = -1;
  int outFd = -1;  // the child's standard output (read end)
  int errFd = -1;  // the child's standard error (read end)
  std::string out, err;  // what has been read so far

  // Reads what is available until `pred(out)` holds or the time is up. Returns pred's last value.
  template <class P>
  bool readUntil(P pred, std::chrono::milliseconds limit);
  bool waitOutLine(const std::string& needle, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return readUntil([&](const std::string& o) { return o.find(needle) != std::string::npos; }, limit);
  }
  void drain();  // reads whatever is available now (both streams), without blocking
  // Sends sig and waits for the exit; returns the exit status (or 128+signal), -1 on timeout.
  int signalAndWait(int sig, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  int waitExit(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  void kill();
  ~Proc();
  // Movable, not copyable: a copy's destructor would kill the child and close its pipes.
  Proc() = default;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  Proc(Proc&& o) noexcept { *this = std::move(o); }
  Proc& operator=(Proc&& o) noexcept {
    if (this != &o) {
      std::swap(pid, o.pid);
      std::swap(outFd, o.outFd);
      std::swap(errFd, o.errFd);
      std::swap(out, o.out);
      std::swap(err, o.err);
    }
    return *this;
  }
};

// argv[0] is a path; env entries "NAME=value" are added to (or replace in) the environment.
Proc spawnProc(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Runs to completion and collects both streams.
struct RunResult {
  int status;
  std::string out, err;
};
RunResult runProc(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

std::string binPath(const std::string& name);  // ORVIK_BIN_DIR/name
std::string makeTempDir();

// A small blocking HTTP/1.1 client for tests.
struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;
};
HttpResult httpRequest(const std::string& addr, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
// The processes whose parent is `parent`, read from /proc (ended but unreaped ones included).
struct ProcInfo {
  pid_t pid;
  std::string comm;  // the program's name as the kernel shows it
  char state;        // 'Z' for a zombie
};
std::vector<ProcInfo> childrenOf(pid_t parent);
// How many descriptors the process has open.
size_t openDescriptors(pid_t pid);
// The descriptor count once it has not changed for `quiet`: a connection the test has just closed
// is still open on the program's side for a moment, and would make a baseline one too high.
size_t steadyDescriptors(pid_t pid, std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A connected TCP socket to "host:port" ("[v6]:port" too) whose reads and writes give up after
// `limit`; -1 when the connection is refused.
int connectTo(const std::string& addr, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
// Writes all of bytes (or as much as the peer takes before an error).
void sendAll(int fd, const std::string& bytes);
// Sends raw bytes and returns whatever the server answers until it closes or the time is up.
std::string rawExchange(const std::string& addr, const std::string& bytes, std::chrono::milliseconds limit);

// A running orvik-remote-agent serve with its address and token read from the state file.
struct Agent {
  Proc proc;
  std::string state, addr, token;
  HttpResult get(const std::string& target) const;
  HttpResult post(const std::string& target, const std::string& body) const;
  HttpResult del(const std::string& target) const;
  HttpResult call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) const;
};
// Starts serve on 127.0.0.1:0 with a fresh state directory (unless given) and the extra args.
Agent startAgent(const std::vector<std::string>& extraArgs = {}, const std::vector<std::string>& env = {},
                 const std::string& stateDir = "");

// A running orvik-remote-sim and its base URL ("http://127.0.0.1:PORT").
struct Sim {
  Proc proc;
  std::string url, addr;
};
Sim startSim(const std::vector<std::string>& extraArgs = {});

template <class P>
bool Proc::readUntil(P pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    if (pred(out)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(10000);
  }
}

}  // namespace orvik::testutil
