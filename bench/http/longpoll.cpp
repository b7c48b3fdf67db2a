// Helper of bench/http/run.sh.
//
//   bench_http frame-session SIM_URL AGENT_ADDR TOKEN W H QUALITY OUT.jpg
//       adds a device of that screen size to the stand-in service, opens a session to it, waits
//       for its first frame, writes the frame's bytes to OUT.jpg and prints the session id.
//   bench_http longpoll SIM_URL AGENT_ADDR TOKEN WAITERS ROUNDS
//       long-poll wake-up: WAITERS keep-alive connections each wait for the next frame of one
//       session; the device is made to send one; for every answer the time from the device's
//       send (the stand-in's CLOCK_MONOTONIC) to the answer's last byte here (the same clock).
//       Prints "waiters rounds frame_bytes p50_ms p99_ms max_ms". ORVIK_BENCH_VERBOSE=1 adds a
//       line per round on stderr.
//   bench_http bare WAITERS ROUNDS FRAME_BYTES SERVER_CPU
//       the same answers written by a bare process (the floor the kernel sets); same output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "raw_http.h"

using namespace orvik;
using namespace orvik::bench;
using Clock = std::chrono::steady_clock;

namespace {

// One keep-alive connection with a request in flight. Like a load generator, the client keeps
// the answer's header and only counts the body's bytes: what it measures is the server's
// delivery, not its own copying.
struct Waiter {
  int fd = -1;
  std::string head;  // bytes up to the end of the header
  size_t bodyLeft = 0;
  bool inBody = false;
  bool done = false;
  int status = 0;
  uint32_t seq = 0;
  Clock::time_point at{};

  void reset() {
    head.clear();
    inBody = false;
    bodyLeft = 0;
    done = false;
  }
};

// Rounds run first and not counted: the first answers on fresh connections also pay for
// first-time memory on both sides (page faults are dear on this kind of machine).
constexpr int kWarmup = 2;

// Reads what is there; true once the whole answer has arrived.
bool readSome(Waiter& w) {
  static char tmp[1 << 18];
  for (;;) {
    ssize_t n = recv(w.fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0) throw std::runtime_error("the agent closed a connection");
    if (n < 0) break;
    size_t got = static_cast<size_t>(n), off = 0;
    if (!w.inBody) {
      size_t before = w.head.size();
      w.head.append(tmp, std::min<size_t>(got, 4096));
      auto e = w.head.find("\r\n\r\n");
      if (e == std::string::npos) {
        if (got > 4096) throw std::runtime_error("answer header too long");
        continue;
      }
      off = e + 4 - before;
      w.head.resize(e + 2);
      w.status = std::atoi(w.head.c_str() + 9);
      std::string cl = headerValue(w.head, "Content-Length");
      w.bodyLeft = cl.empty() ? 0 : std::stoul(cl);
      std::string seq = headerValue(w.head, "X-Frame-Seq");
      w.seq = seq.empty() ? 0 : static_cast<uint32_t>(std::stoul(seq));
      w.inBody = true;
    }
    size_t body = got - off;
    if (body > w.bodyLeft) throw std::runtime_error("more bytes than the answer announced");
    w.bodyLeft -= body;
  }
  return w.inBody && w.bodyLeft == 0;
}

// One epoll set over every waiter's connection, keyed by its index.
int watchAll(const std::vector<Waiter>& ws) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < ws.size(); i++) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, ws[i].fd, &ev);
  }
  return ep;
}

// Reads answers as they arrive until every waiter has its whole answer and `extraDone()`
// holds; events with an id beyond the waiters go to `extra(id)`. epoll, as load generators
// do: the cost of waiting does not grow with the number of connections, so the client does
// not stretch the times it measures.
template <class Extra, class ExtraDone>
void readAnswers(int ep, std::vector<Waiter>& ws, Extra extra, ExtraDone extraDone) {
  size_t left = ws.size();
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::vector<epoll_event> evs(ws.size() + 1);
  while (left > 0 || !extraDone()) {
    if (Clock::now() > deadline) throw std::runtime_error(left > 0 ? "answers did not arrive" : "no reply from the stand-in");
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1000);
    for (int k = 0; k < n; k++) {
      uint32_t id = evs[k].data.u32;
      if (id >= ws.size()) {
        extra(id);
        continue;
      }
      Waiter& w = ws[id];
      if (w.done) continue;
      if (readSome(w)) {
        w.at = Clock::now();
        w.done = true;
        --left;
      }
    }
  }
}

int frameSession(int argc, char** argv) {
  if (argc != 10) return 2;
  std::string sim = hostPort(argv[2]), agent = argv[3], token = argv[4];
  int w = std::atoi(argv[5]), h = std::atoi(argv[6]), q = std::atoi(argv[7]);
  std::string out = argv[8];
  std::string id = argv[9];
  Json dev = Json::object();
  dev["id"] = id;
  dev["name"] = "Bench " + std::to_string(w) + "x" + std::to_string(h);
  dev["platform"] = "windows";
  dev["w"] = w;
  dev["h"] = h;
  dev["quality"] = q;
  dev["passcode"] = "1";
  dev["iters"] = 1000;
  dev["stats_sec"] = 0;
  auto r = httpRequest(sim, "POST", "/_sim/devices", dumpCompact(dev));
  if (r.status != 200) throw std::runtime_error("device: " + r.body);
  r = httpRequest(agent, "POST", "/sessions", "{\"device\":\"" + id + "\",\"passcode\":\"1\"}", token);
  if (r.status != 200) throw std::runtime_error("open: " + r.body);
  std::string sid = str(bodyJson(r), "sid");
  r = httpRequest(agent, "GET", "/sessions/" + sid + "/frame?timeout_ms=10000", "", token);
  if (r.status != 200) throw std::runtime_error("frame: " + std::to_string(r.status));
  std::ofstream(out, std::ios::binary) << r.body;
  std::printf("%s\n", sid.c_str());
  return 0;
}

int longpoll(int argc, char** argv) {
  if (argc != 8) return 2;
  std::string sim = hostPort(argv[2]), agent = argv[3], token = argv[4], id = argv[7];
  int waiters = std::atoi(argv[5]), rounds = std::atoi(argv[6]);
  Json dev = Json::object();
  dev["id"] = id;
  dev["name"] = "Bench wake-up";
  dev["platform"] = "windows";
  dev["w"] = 640;
  dev["h"] = 400;
  dev["passcode"] = "1";
  dev["iters"] = 1000;
  dev["stats_sec"] = 0;
  auto r = httpRequest(sim, "POST", "/_sim/devices", dumpCompact(dev));
  if (r.status != 200) throw std::runtime_error("device: " + r.body);
  r = httpRequest(agent, "POST", "/sessions", "{\"device\":\"" + id + "\",\"passcode\":\"1\"}", token);
  if (r.status != 200) throw std::runtime_error("open: " + r.body);
  std::string sid = str(bodyJson(r), "sid");
  r = httpRequest(agent, "GET", "/sessions/" + sid + "/frame?timeout_ms=10000", "", token);
  if (r.status != 200) throw std::runtime_error("first frame: " + std::to_string(r.status));
  uint32_t seq = static_cast<uint32_t>(std::stoul(r.header("X-Frame-Seq")));
  size_t frameBytes = r.body.size();

  std::vector<Waiter> ws(static_cast<size_t>(waiters));
  for (auto& w : ws) w.fd = connectTo(agent);
  int ep = watchAll(ws);
  std::vector<double> ms;
  for (int round = -kWarmup; round < rounds; round++) {
    std::string req = "GET /sessions/" + sid + "/frame?since_seq=" + std::to_string(seq) +
                      "&timeout_ms=10000 HTTP/1.1\r\nHost: " + agent + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    for (auto& w : ws) {
      w.reset();
      sendAll(w.fd, req);
    }
    // Every request is parked on the session before the device sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The request that makes the device send is itself on the epoll set: the client reads
    // answers from the first one on instead of first waiting for the stand-in's reply.
    const uint32_t kTrigger = UINT32_MAX;
    int trig = connectTo(sim);
    sendAll(trig, "POST /_sim/devices/" + id + "/frame HTTP/1.1\r\nHost: " + sim +
                      "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    epoll_event tev{};
    tev.events = EPOLLIN;
    tev.data.u32 = kTrigger;
    epoll_ctl(ep, EPOLL_CTL_ADD, trig, &tev);
    std::string trigReply;
    bool trigDone = false;
    auto onTrigger = [&](uint32_t) {
      char tb[4096];
      for (;;) {
        ssize_t m = recv(trig, tb, sizeof tb, MSG_DONTWAIT);
        if (m > 0) trigReply.append(tb, static_cast<size_t>(m));
        if (m == 0 || (m < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          trigDone = true;
          epoll_ctl(ep, EPOLL_CTL_DEL, trig, nullptr);
        }
        if (m <= 0) break;
      }
    };
    readAnswers(ep, ws, onTrigger, [&] { return trigDone; });
    close(trig);
    if (trigReply.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error("force frame: " + trigReply);
    // When the device began sending that frame, by its own clock.
    Json info = bodyJson(httpRequest(sim, "GET", "/_sim/devices/" + id, ""));
    int64_t sentNs = 0;
    for (auto& v : info["viewers"]) sentNs = std::max<int64_t>(sentNs, integer(v, "last_frame_ns"));
    std::vector<double> roundMs;
    for (auto& w : ws) {
      if (w.status != 200 || w.seq <= seq) throw std::runtime_error("unexpected answer " + std::to_string(w.status));
      int64_t atNs = std::chrono::duration_cast<std::chrono::nanoseconds>(w.at.time_since_epoch()).count();
      roundMs.push_back(static_cast<double>(atNs - sentNs) / 1e6);
    }
    if (std::getenv("ORVIK_BENCH_VERBOSE"))
      std::fprintf(stderr, "round %d at %.3f s: first %.3f p50 %.3f p99 %.3f last %.3f ms\n", round, static_cast<double>(sentNs) / 1e9, pct(roundMs, 0),
                   pct(roundMs, 50), pct(roundMs, 99), pct(roundMs, 100));
    if (round >= 0) ms.insert(ms.end(), roundMs.begin(), roundMs.end());
    seq = ws[0].seq;
  }
  for (auto& w : ws) close(w.fd);
  close(ep);
  httpRequest(agent, "DELETE", "/sessions/" + sid, "", token);
  std::printf("%d %d %zu %.3f %.3f %.3f\n", waiters, rounds, frameBytes, pct(ms, 50), pct(ms, 99),
              *std::max_element(ms.begin(), ms.end()));
  return 0;
}

// The floor: a bare server process that does nothing but write the same answer (a header of
// the agent's size and FRAME_BYTES of body) to WAITERS connections, one gathered write each,
// on a signal. Times run from the signal to each answer's last byte at this client, which
// reads exactly as the long-poll client does. SERVER_CPU >= 0 pins the writer to that core.
int bare(int argc, char** argv) {
  if (argc != 6) return 2;
  int waiters = std::atoi(argv[2]), rounds = std::atoi(argv[3]), serverCpu = std::atoi(argv[5]);
  size_t bytes = std::stoul(argv[4]);
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 1024) != 0)
    throw std::runtime_error("listen");
  socklen_t sl = sizeof sa;
  getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &sl);
  int go[2];
  if (pipe(go) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(go[1]);
    if (serverCpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(serverCpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    std::vector<int> cs;
    for (int i = 0; i < waiters; i++) {
      int c = accept(ls, nullptr, nullptr);
      int one = 1, sb = 1 << 20;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sb, sizeof sb);
      cs.push_back(c);
    }
    std::string body(bytes, '\0');
    for (size_t i = 0; i < bytes; i++) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nX-Frame-Seq: 1\r\nX-Frame-Width: 640\r\n"
                       "X-Frame-Height: 400\r\nX-Frame-Age-Ms: 0\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
    char c;
    while (read(go[0], &c, 1) == 1) {
      for (int fd : cs) {
        iovec iov[2] = {{head.data(), head.size()}, {body.data(), body.size()}};
        size_t total = head.size() + body.size(), off = 0;
        while (off < total) {  // the whole answer, as the agent sends it
          msghdr mh{};
          iovec part[2];
          size_t k = 0, skip = off;
          for (auto& v : iov) {
            if (skip >= v.iov_len) { skip -= v.iov_len; continue; }
            part[k++] = {static_cast<char*>(v.iov_base) + skip, v.iov_len - skip};
            skip = 0;
          }
          mh.msg_iov = part;
          mh.msg_iovlen = k;
          ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
          if (n <= 0) _exit(1);
          off += static_cast<size_t>(n);
        }
      }
    }
    _exit(0);
  }
  close(go[0]);
  close(ls);
  std::vector<Waiter> ws(static_cast<size_t>(waiters));
  for (auto& w : ws) w.fd = connectTo("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  int ep = watchAll(ws);
  std::vector<double> ms;
  for (int round = -kWarmup; round < rounds; round++) {
    for (auto& w : ws) w.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = Clock::now();
    if (write(go[1], "g", 1) != 1) throw std::runtime_error("signal");
    readAnswers(ep, ws, [](uint32_t) {}, [] { return true; });
    if (round >= 0)
      for (auto& w : ws) ms.push_back(std::chrono::duration<double, std::milli>(w.at - t0).count());
  }
  close(go[1]);
  for (auto& w : ws) close(w.fd);
  close(ep);
  waitpid(pid, nullptr, 0);
  std::printf("%d %d %zu %.3f %.3f %.3f\n", waiters, rounds, bytes, pct(ms, 50), pct(ms, 99),
              *std::max_element(ms.begin(), ms.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::strcmp(argv[1], "frame-session") == 0) return frameSession(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "longpoll") == 0) return longpoll(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "bare") == 0) return bare(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_http: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: bench_http frame-session SIM_URL AGENT_ADDR TOKEN W H QUALITY OUT.jpg DEVICE_ID\n"
               "       bench_http longpoll SIM_URL AGENT_ADDR TOKEN WAITERS ROUNDS DEVICE_ID\n"
               "       bench_http bare WAITERS ROUNDS FRAME_BYTES SERVER_CPU\n");
  return 2;
}
