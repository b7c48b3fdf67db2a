/*
 * Starts programs as child processes, collects what they print, and exchanges plain HTTP/1.1 with
 * them over TCP. spawnProc returns a Proc that owns the pid and two nonblocking pipe ends; drain
 * moves pipe bytes into out and err, and the waiting methods call it in their polling loops.
 * Requests go from Agent::call through httpRequest and rawExchange to connectTo, with a fresh
 * connection for each. startAgent and startSim wait for startup output before they look up the
 * address, because the port is chosen only at run time. A pid or descriptor of -1 means nothing is
 * owned, which lets kill and the destructor run after an exit or a move.
 */
#include "support/process.h"

#include <dirent.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvik::testutil {

using namespace std::chrono;

std::string binPath(const std::string& name) { return std::string(ORVIK_BIN_DIR) + "/" + name; }

std::string makeTempDir() {
  char tmpl[] = "/tmp/orvik-test-XXXXXX";
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array; the returned pointer refers to that array and is copied into the string on return.
  char* d = mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp failed");
  return d;
}

// An env entry without '=' removes that variable: {"A=1", "HOME"} sets A and unsets HOME for the
// child.
Proc spawnProc(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of the executed program and of children spawned later; a
  // stray write end elsewhere would hold back end-of-file and add to descriptor counts.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" becomes A with "b=c".
    if (eq != std::string::npos) envMap[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) envMap.erase(e);
    else envMap[e.substr(0, eq)] = e.substr(eq + 1);
  }
  std::vector<std::string> envStrs;
  for (auto& [k, v] : envMap) envStrs.push_back(k + "=" + v);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The duplicates made by dup2 don't carry close-on-exec, so 1 and 2 survive execve while the
    // original pipe ends close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // In its own process group the child misses signals meant for the test's group, such as Ctrl+C
    // at the terminal.
    setpgid(0, 0);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : envStrs) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    // The pointer arrays borrow from argv and envStrs and need the closing nulls. execve does no
    // PATH search and returns only on failure.
    execve(a[0], a.data(), e.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test; a failed start
    // shows up as status 127.
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // drain relies on this: its inner loop ends when read has nothing to give. The child's write
  // ends stay blocking.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  Proc p;
  p.pid = pid;
  p.outFd = out[0];
  p.errFd = err[0];
  return p;
}

// An empty pipe, end-of-file and an error all end the loop for that stream alike, so the caller
// learns of an exit from waitpid, not from here.
void Proc::drain() {
  char buf[65536];
  for (int* fd : {&outFd, &errFd}) {
    if (*fd < 0) continue;
    for (;;) {
      ssize_t n = read(*fd, buf, sizeof buf);
      if (n > 0) (fd == &outFd ? out : err).append(buf, n);
      else break;
    }
  }
}

// Returns -1 at once when there is no child left. On a timeout pid stays set, so the caller can
// wait again or kill; even a zero limit checks once.
int Proc::waitExit(milliseconds limit) {
  if (pid <= 0) return -1;
  auto end = steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    // Emptying the pipes on each round matters: a child blocked on a full pipe would never get to
    // exit.
    drain();
    if (r == pid) {
      // Once reaped, the number may be given to another process, so kill and the destructor must
      // no longer see it.
      pid = -1;
      drain();
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      // Shell convention: SIGKILL (9) gives 137, SIGTERM (15) gives 143.
      if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
      return -1;
    }
    if (steady_clock::now() >= end) return -1;
    usleep(5000);
  }
}

int Proc::signalAndWait(int sig, milliseconds limit) {
  if (pid <= 0) return -1;
  ::kill(pid, sig);
  return waitExit(limit);
}

void Proc::kill() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int st;
    // SIGKILL can't be caught, so this wait has no time limit; it reaps the child so that no
    // zombie remains.
    waitpid(pid, &st, 0);
    pid = -1;
  }
}

Proc::~Proc() {
  kill();
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
}

RunResult runProc(const std::vector<std::string>& argv, const std::vector<std::string>& env, milliseconds limit) {
  Proc p = spawnProc(argv, env);
  int st = p.waitExit(limit);
  // The status stays -1 in the result; the drain that follows still collects what the child wrote
  // before it was killed.
  if (st == -1) p.kill();
  p.drain();
  return RunResult{st, p.out, p.err};
}

int connectTo(const std::string& addr, milliseconds limit) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and 8080, and the
  // brackets are then stripped for inet_pton.
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  int port = std::atoi(addr.c_str() + colon + 1);
  bool v6 = host.size() > 1 && host.front() == '[';
  if (v6) host = host.substr(1, host.size() - 2);
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // 1500 ms becomes 1 s and 500000 us. A limit of zero would mean no timeout at all to the socket.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Set before connect because on Linux the send timeout bounds the connection attempt too.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<ProcInfo> childrenOf(pid_t parent) {
  std::vector<ProcInfo> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process can end between the directory listing and this read; it is then skipped.
    if (!std::getline(f, line)) continue;
    // The name may itself hold spaces or parentheses, hence first '(' and last ')': "42 (a) b) S
    // 7" gives "a) b", state S and parent 7.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    out.push_back({static_cast<pid_t>(atoi(e->d_name)), line.substr(open + 1, close - open - 1), state});
  }
  closedir(d);
  return out;
}

// A process that is gone or unreadable counts as 0. When asked about the calling process, the
// count includes the directory handle opened here.
size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

size_t steadyDescriptors(pid_t pid, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  size_t last = openDescriptors(pid);
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t now = openDescriptors(pid);
    // Each change restarts the quiet period; if the limit runs out first, the latest count is
    // returned although it was still moving.
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      break;
    }
  }
  return last;
}

void sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// The limit applies to each socket call, not to the whole exchange. A failed connection and a
// silent server both give an empty string.
std::string rawExchange(const std::string& addr, const std::string& bytes, milliseconds limit) {
  int fd = connectTo(addr, limit);
  if (fd < 0) return {};
  sendAll(fd, bytes);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, n);
  }
  close(fd);
  return out;
}

std::string HttpResult::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

HttpResult httpRequest(const std::string& addr, const std::string& method, const std::string& target,
                       const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers,
                       milliseconds limit) {
  // Connection: close is what ends the exchange, since rawExchange reads until the server closes.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string raw = rawExchange(addr, req, limit);
  HttpResult r;
  auto hdrEnd = raw.find("\r\n\r\n");
  // Without a complete header block the result keeps status 0, which is how callers see a failed
  // exchange.
  if (hdrEnd == std::string::npos) return r;
  std::istringstream hs(raw.substr(0, hdrEnd));
  std::string line;
  std::getline(hs, line);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12, hence the length check.
  if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string v = line.substr(c + 1);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, c), v);
  }
  std::string rest = raw.substr(hdrEnd + 4);
  if (strcasecmp(r.header("Transfer-Encoding").c_str(), "chunked") == 0) {
    size_t i = 0;
    while (i < rest.size()) {
      size_t e = rest.find("\r\n", i);
      if (e == std::string::npos) break;
      // Sizes are hexadecimal; stoul stops at the first other character, so a chunk extension is
      // ignored.
      size_t n = std::stoul(rest.substr(i, e - i), nullptr, 16);
      if (n == 0) break;
      r.body += rest.substr(e + 2, n);
      // For "5\r\nhello\r\n0\r\n\r\n", e is 1 and n is 5, so i moves to 10, the start of the next
      // size line.
      i = e + 2 + n + 2;
    }
  } else {
    r.body = rest;
  }
  return r;
}

HttpResult Agent::call(const std::string& method, const std::string& target, const std::string& body,
                       milliseconds limit) const {
  return httpRequest(addr, method, target, body, {{"Authorization", "Bearer " + token}}, limit);
}
HttpResult Agent::get(const std::string& target) const { return call("GET", target); }
HttpResult Agent::post(const std::string& target, const std::string& body) const { return call("POST", target, body); }
HttpResult Agent::del(const std::string& target) const { return call("DELETE", target); }

static std::string jsonText(const std::string& text, const std::string& key) {
  auto k = text.find("\"" + key + "\": \"");
  if (k == std::string::npos) return {};
  // The 5 covers three quotes, the colon and the space, so the search matches only this exact
  // spacing.
  auto s = k + key.size() + 5;
  return text.substr(s, text.find('"', s) - s);
}

Agent startAgent(const std::vector<std::string>& extraArgs, const std::vector<std::string>& env,
                 const std::string& stateDir) {
  Agent a;
  a.state = stateDir.empty() ? makeTempDir() + "/state" : stateDir;
  // Port 0 lets the kernel pick a free port, so several agents can run side by side.
  std::vector<std::string> argv = {binPath("orvik-remote-agent"), "serve", "--addr", "127.0.0.1:0", "--state", a.state};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  a.proc = spawnProc(argv, env);
  // The state file is read only after this line has appeared. If the wait fails, unwinding
  // destroys a and with it kills the child.
  if (!a.proc.waitOutLine("画面:", milliseconds(15000)))
    throw std::runtime_error("serve did not start: " + a.proc.out + a.proc.err);
  std::ifstream f(a.state + "/orvik-remote-agent.json");
  std::stringstream ss;
  ss << f.rdbuf();
  a.addr = jsonText(ss.str(), "addr");
  a.token = jsonText(ss.str(), "token");
  return a;
}

Sim startSim(const std::vector<std::string>& extraArgs) {
  Sim s;
  std::vector<std::string> argv = {binPath("orvik-remote-sim"), "--addr", "127.0.0.1:0"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  s.proc = spawnProc(argv);
  // Waiting for the line feed ensures that the first line is whole before the URL, everything
  // after its first space, is cut from it.
  if (!s.proc.readUntil([](const std::string& o) { return o.find('\n') != std::string::npos; }, milliseconds(15000)))
    throw std::runtime_error("sim did not start: " + s.proc.err);
  auto line = s.proc.out.substr(0, s.proc.out.find('\n'));
  auto sp = line.find(' ');
  s.url = line.substr(sp + 1);
  s.addr = s.url.substr(s.url.find("//") + 2);
  return s;
}

}  // namespace orvik::testutil
