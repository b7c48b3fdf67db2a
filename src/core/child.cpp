#include "core/child.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvik {

using Desc = asio::posix::stream_descriptor;

struct Child::State {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  Notifier exitN;  // fired once, when the child has been reaped
  std::optional<Desc> in, out, err;
};

namespace {

std::string lowerFirst(std::string m) {
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

bool isExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}


// A close-on-exec descriptor numbered 3 or above, so that the dup2 onto 0, 1 or 2 in the child
// never meets the same number (dup2 of a descriptor onto itself would keep O_CLOEXEC).
int above2(int fd) {
  if (fd > 2) return fd;
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return n;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() { closeBoth(); }
  void closeBoth() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = above2(fds[0]);
    w = above2(fds[1]);
    return r >= 0 && w >= 0;
  }
  int takeR() { return std::exchange(r, -1); }
  int takeW() { return std::exchange(w, -1); }
};

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // pidfds are close-on-exec already; make sure
    return fd;
  }
#endif
  return -1;
}

// Reaps the child. Holds the state so that a destroyed Child's process is still reaped.
task<void> reaper(std::shared_ptr<Child::State> st) {
  std::optional<Desc> pfd;
  if (int fd = pidfdOpen(st->pid); fd >= 0) pfd.emplace(loop(), fd);
  auto poll = 5ms;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(st->pid, &status, WNOHANG);
    if (r == st->pid || (r < 0 && errno == ECHILD)) {
      // ECHILD: the system reaped it for us (SIGCHLD ignored); there is no status to report.
      st->status = r == st->pid ? status : 0;
      st->reaped = true;
      st->exitN.notifyAll();
      co_return;
    }
    if (r < 0 && errno == EINTR) continue;
    if (pfd) {
      // A pidfd becomes readable when the process ends.
      auto [ec] = co_await pfd->async_wait(Desc::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) pfd.reset();  // fall back on polling
    } else {
      co_await sleepFor(poll);
      if (poll < 50ms) poll *= 2;
    }
  }
}

void ignoreSigpipe() {
  // Writing to a child that stopped reading must give EPIPE, not end this process.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// PATH lookup as a shell would do it, without a shell: a name with a slash is used as given.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t i = 0;
  while (i <= path.size()) {
    size_t c = path.find(':', i);
    if (c == std::string::npos) c = path.size();
    std::string dir = path.substr(i, c - i);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (isExecutableFile(cand)) return cand;
    i = c + 1;
  }
  return Error("exec: \"" + name + "\": executable file not found in $PATH");
}

Result<std::shared_ptr<Child>> Child::Start(const std::vector<std::string>& argv, Options opt) {
  if (argv.empty() || argv[0].empty()) return Error("exec: no command");
  ignoreSigpipe();
  auto path = lookPath(argv[0]);
  if (!path) return path.err;

  Pipe in, out, err;
  if ((opt.in && !in.open()) || (opt.out && !out.open()) || (opt.err && !err.open()))
    return Error(lowerFirst(std::string("pipe: ") + std::strerror(errno)));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto stream = [&](bool piped, int fd, int target, int oflag) {
    if (piped)
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    else
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", oflag, 0);
  };
  stream(opt.in, in.r, 0, O_RDONLY);
  stream(opt.out, out.w, 1, O_WRONLY);
  if (opt.err || !opt.errToParent) stream(opt.err, err.w, 2, O_WRONLY);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);  // this process ignores it; the child gets the default back
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group: kill() reaches what it starts too
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("fork/exec " + *path + ": " + lowerFirst(std::strerror(rc)), ErrKind::None, rc);

  auto c = std::shared_ptr<Child>(new Child());
  c->st_ = std::make_shared<State>();
  auto& st = *c->st_;
  st.pid = pid;
  // Our ends only; the child's ends close here (the Pipe destructors).
  if (opt.in) st.in.emplace(loop(), in.takeW());
  if (opt.out) st.out.emplace(loop(), out.takeR());
  if (opt.err) st.err.emplace(loop(), err.takeR());
  spawn(reaper(c->st_));
  return c;
}

Child::~Child() {
  if (!st_) return;
  boost::system::error_code ec;
  for (auto* d : {&st_->in, &st_->out, &st_->err})
    if (*d) (*d)->close(ec);
  // The reaper keeps the state and collects the exit.
  kill();
}

pid_t Child::pid() const { return st_->pid; }
bool Child::exited() const { return st_->reaped; }
Notifier& Child::exitSignal() { return st_->exitN; }
int Child::status() const { return st_->status; }

void Child::kill() {
  if (st_->reaped) return;  // the pid may belong to someone else by now
  ::kill(-st_->pid, SIGKILL);
  ::kill(st_->pid, SIGKILL);
}

void Child::cancel() {
  boost::system::error_code ec;
  for (auto* d : {&st_->in, &st_->out, &st_->err})
    if (*d && (*d)->is_open()) (*d)->close(ec);
}

void Child::closeStdin() {
  boost::system::error_code ec;
  if (st_->in && st_->in->is_open()) st_->in->close(ec);
}

static Error ioError(const char* op, const boost::system::error_code& ec) {
  int code = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return Error(std::string(op) + ": " + lowerFirst(ec.message()), ErrKind::None, code);
}

task<Error> Child::write(std::string_view data) { return write(data, Clock::time_point::max()); }

task<Error> Child::write(std::string_view data, Clock::time_point deadline) {
  auto st = st_;
  if (!st->in || !st->in->is_open()) co_return Error("write: file already closed", ErrKind::Closed, EBADF);
  // The timer cancels the pending write when it fires first. `done` keeps a late firing (its
  // completion already queued when the write ended) from cancelling a later write.
  struct Watch {
    bool done = false;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(loop(), deadline);
  timer.async_wait([st, watch](const boost::system::error_code& ec) {
    if (ec || watch->done) return;
    watch->fired = true;
    boost::system::error_code ignored;
    if (st->in && st->in->is_open()) st->in->cancel(ignored);
  });
  auto [ec, n] = co_await asio::async_write(*st->in, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  watch->done = true;
  timer.cancel();
  if (!ec) co_return Error();  // all taken, even if the limit passed in the same turn
  if (watch->fired) co_return Error("write: i/o timeout", ErrKind::Timeout, ETIMEDOUT);
  co_return ioError("write", ec);
}

task<Result<size_t>> Child::readSome(Stream s, char* buf, size_t n) {
  auto st = st_;
  auto& d = s == Stream::Out ? st->out : st->err;
  if (!d || !d->is_open()) co_return Error("read: file already closed", ErrKind::Closed, EBADF);
  auto [ec, got] = co_await d->async_read_some(asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return size_t(0);
  if (ec) co_return ioError("read", ec);
  co_return got;
}

task<Result<std::string>> Child::readSome(Stream s, size_t max) {
  std::string buf(max == 0 ? 1 : max, '\0');
  auto r = co_await readSome(s, buf.data(), buf.size());
  if (!r) co_return r.err;
  buf.resize(*r);
  co_return buf;
}

task<std::optional<int>> Child::wait(Clock::duration limit) {
  auto st = st_;
  auto deadline = deadlineAfter(limit);
  while (!st->reaped) {
    if (Clock::now() >= deadline) co_return std::nullopt;
    co_await waitAnyOf(deadline, &st->exitN);
  }
  co_return st->status;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    switch (sig) {
      case SIGKILL: return "signal: killed";
      case SIGTERM: return "signal: terminated";
      case SIGINT: return "signal: interrupt";
      case SIGSEGV: return "signal: segmentation fault";
      case SIGABRT: return "signal: aborted";
      case SIGPIPE: return "signal: broken pipe";
      case SIGHUP: return "signal: hangup";
      case SIGBUS: return "signal: bus error";
      case SIGFPE: return "signal: floating point exception";
      case SIGILL: return "signal: illegal instruction";
      case SIGQUIT: return "signal: quit";
      default: {
        const char* s = ::strsignal(sig);
        return "signal: " + lowerFirst(s ? s : ("signal " + std::to_string(sig)));
      }
    }
  }
  return "exit status " + std::to_string(status);
}

namespace {

// What the pumps of one runCollect share. The pumps hold it and the Child, so neither goes
// away under them.
struct Collect {
  int pending = 0;
  Notifier changed;
  std::string out, err;
  size_t limit = 0;
  bool overflow = false;
  Error ioErr;
};

task<void> pumpIn(std::shared_ptr<Child> c, std::shared_ptr<Collect> col, std::string input) {
  if (!input.empty()) {
    auto e = co_await c->write(input);
    // A child may end without reading all its input; that is its business, not a failure.
    if (e && e.code != EPIPE && !e.is(ErrKind::Closed) && e.code != ECANCELED && !col->ioErr) col->ioErr = e;
  }
  c->closeStdin();
  --col->pending;
  col->changed.notifyAll();
}

task<void> pumpOut(std::shared_ptr<Child> c, std::shared_ptr<Collect> col, Child::Stream s) {
  std::string& dst = s == Child::Stream::Out ? col->out : col->err;
  std::string buf(65536, '\0');
  for (;;) {
    auto r = co_await c->readSome(s, buf.data(), buf.size());
    if (!r || *r == 0) break;  // end of stream, or cancelled
    if (dst.size() + *r > col->limit) {
      col->overflow = true;
      break;
    }
    dst.append(buf.data(), *r);
  }
  --col->pending;
  col->changed.notifyAll();
}

}  // namespace

task<Result<RunOutput>> runCollect(std::vector<std::string> argv, std::string input, Clock::duration timeout,
                                   OnceSignal* cancel, size_t maxOutput) {
  auto started = Child::Start(argv);
  if (!started) co_return started.err;
  auto c = *started;
  auto deadline = deadlineAfter(timeout);
  auto col = std::make_shared<Collect>();
  col->limit = maxOutput;
  col->pending = 3;
  spawn(pumpIn(c, col, std::move(input)));
  spawn(pumpOut(c, col, Child::Stream::Out));
  spawn(pumpOut(c, col, Child::Stream::Err));

  RunOutput ro;
  auto stopped = [&] { return col->overflow || (cancel && cancel->fired()); };
  // Both streams at their end and the process reaped, or the limit, or the caller's cancel.
  while ((col->pending > 0 || !c->exited()) && !stopped() && Clock::now() < deadline) {
    std::vector<Notifier*> ns{&col->changed, &c->exitSignal()};
    if (cancel) ns.push_back(&cancel->notifier());
    co_await waitAny(std::move(ns), deadline);
  }
  if (col->pending > 0 || !c->exited()) {
    ro.timedOut = !stopped() && Clock::now() >= deadline;
    ro.cancelled = !col->overflow && cancel && cancel->fired();
    c->kill();
    c->cancel();
    // After SIGKILL the exit follows at once; the pumps end as soon as their pipes are closed.
    co_await c->wait(5s);
    while (col->pending > 0) co_await waitAnyOf(deadlineAfter(1s), &col->changed);
  }
  ro.out = std::move(col->out);
  ro.err = std::move(col->err);
  ro.status = c->exited() ? c->status() : 0;
  if (col->overflow)
    ro.runError = "output exceeds " + std::to_string(maxOutput) + " bytes";
  else if (!c->exited())
    ro.runError = "signal: killed";  // not reaped within 5 s; the reaper still collects it
  else if (!(WIFEXITED(ro.status) && WEXITSTATUS(ro.status) == 0))
    ro.runError = exitText(ro.status);
  else if (col->ioErr)
    ro.runError = col->ioErr.msg;
  co_return ro;
}

}  // namespace orvik
