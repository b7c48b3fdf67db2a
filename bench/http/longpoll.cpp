// Helper of bench/http/run.sh.
//
//   bench_http frame-session SIM_URL AGENT_ADDR TOKEN W H QUALITY OUT.jpg
//       adds a device of that screen size to the stand-in service, opens a session to it, waits
//       for its first frame, writes the frame's bytes to OUT.jpg and prints the session id.
//   bench_http longpoll SIM_URL AGENT_ADDR TOKEN WAITERS ROUNDS
//       long-poll wake-up: WAITERS keep-alive connections each wait for the next frame of one
//       session; the device is made to send one; for every answer the time from the device's
//       send (the stand-in's CLOCK_MONOTONIC) to the answer's last byte here (the same clock).
//       Prints "waiters rounds frame_bytes p50_ms p99_ms max_ms".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

using namespace orvik;
using Clock = std::chrono::steady_clock;

namespace {

int connectTo(const std::string& addr);

struct HttpResult {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const;
};

// A blocking HTTP/1.1 exchange on a fresh connection ("Connection: close").
HttpResult httpRequest(const std::string& addr, const std::string& method, const std::string& target,
                       const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = connectTo(addr);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < req.size()) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  HttpResult r;
  auto e = raw.find("\r\n\r\n");
  if (e == std::string::npos) return r;
  r.head = raw.substr(0, e + 2);
  r.status = std::atoi(r.head.c_str() + 9);
  r.body = raw.substr(e + 4);
  return r;
}

std::string hostPort(const std::string& url) {
  auto p = url.find("//");
  return p == std::string::npos ? url : url.substr(p + 2);
}

Json bodyJson(const HttpResult& r) {
  auto j = parseJson(r.body);
  if (!j) throw std::runtime_error("not JSON (" + std::to_string(r.status) + "): " + r.body);
  return *j;
}

int connectTo(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect " + addr);
  return fd;
}

// One keep-alive connection with a request in flight.
struct Waiter {
  int fd = -1;
  std::string buf;
  size_t need = 0;  // header + body length once the header is in; 0 before
  bool done = false;
  int status = 0;
  uint32_t seq = 0;
  Clock::time_point at{};
};

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<size_t>(n);
  }
}

std::string headerValue(const std::string& head, const char* name) {
  std::string key = std::string("\r\n") + name + ": ";
  auto p = head.find(key);
  if (p == std::string::npos) return {};
  auto s = p + key.size();
  return head.substr(s, head.find("\r\n", s) - s);
}

std::string HttpResult::header(const std::string& name) const { return headerValue(head, name.c_str()); }

// Reads what is there; true once the whole answer has arrived.
bool readSome(Waiter& w) {
  char tmp[1 << 16];
  for (;;) {
    ssize_t n = recv(w.fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0) throw std::runtime_error("the agent closed a connection");
    if (n < 0) break;
    w.buf.append(tmp, static_cast<size_t>(n));
  }
  if (w.need == 0) {
    auto e = w.buf.find("\r\n\r\n");
    if (e == std::string::npos) return false;
    std::string head = w.buf.substr(0, e + 2);
    w.status = std::atoi(head.c_str() + 9);
    std::string cl = headerValue(head, "Content-Length");
    w.need = e + 4 + (cl.empty() ? 0 : std::stoul(cl));
    std::string seq = headerValue(head, "X-Frame-Seq");
    w.seq = seq.empty() ? 0 : static_cast<uint32_t>(std::stoul(seq));
  }
  return w.buf.size() >= w.need;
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
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  r = httpRequest(agent, "POST", "/sessions", "{\"device\":\"" + id + "\",\"passcode\":\"1\"}", auth);
  if (r.status != 200) throw std::runtime_error("open: " + r.body);
  std::string sid = str(bodyJson(r), "sid");
  r = httpRequest(agent, "GET", "/sessions/" + sid + "/frame?timeout_ms=10000", "", auth);
  if (r.status != 200) throw std::runtime_error("frame: " + std::to_string(r.status));
  std::ofstream(out, std::ios::binary) << r.body;
  std::printf("%s\n", sid.c_str());
  return 0;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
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
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  r = httpRequest(agent, "POST", "/sessions", "{\"device\":\"" + id + "\",\"passcode\":\"1\"}", auth);
  if (r.status != 200) throw std::runtime_error("open: " + r.body);
  std::string sid = str(bodyJson(r), "sid");
  r = httpRequest(agent, "GET", "/sessions/" + sid + "/frame?timeout_ms=10000", "", auth);
  if (r.status != 200) throw std::runtime_error("first frame: " + std::to_string(r.status));
  uint32_t seq = static_cast<uint32_t>(std::stoul(r.header("X-Frame-Seq")));
  size_t frameBytes = r.body.size();

  std::vector<Waiter> ws(static_cast<size_t>(waiters));
  for (auto& w : ws) w.fd = connectTo(agent);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < ws.size(); i++) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, ws[i].fd, &ev);
  }
  std::vector<double> ms;
  for (int round = 0; round < rounds; round++) {
    std::string req = "GET /sessions/" + sid + "/frame?since_seq=" + std::to_string(seq) +
                      "&timeout_ms=10000 HTTP/1.1\r\nHost: " + agent + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    for (auto& w : ws) {
      w.buf.clear();
      w.need = 0;
      w.done = false;
      sendAll(w.fd, req);
    }
    // Every request is parked on the session before the device sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    r = httpRequest(sim, "POST", "/_sim/devices/" + id + "/frame", "");
    if (r.status != 200) throw std::runtime_error("force frame: " + r.body);
    // epoll, as load generators do: the cost of waiting does not grow with the number of
    // connections, so the client does not stretch the times it measures.
    size_t left = ws.size();
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::vector<epoll_event> evs(ws.size());
    while (left > 0) {
      if (Clock::now() > deadline) throw std::runtime_error("answers did not arrive");
      int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1000);
      for (int k = 0; k < n; k++) {
        Waiter& w = ws[evs[k].data.u32];
        if (w.done) continue;
        if (readSome(w)) {
          w.at = Clock::now();
          w.done = true;
          --left;
        }
      }
    }
    // When the device began sending that frame, by its own clock.
    Json info = bodyJson(httpRequest(sim, "GET", "/_sim/devices/" + id, ""));
    int64_t sentNs = 0;
    for (auto& v : info["viewers"]) sentNs = std::max<int64_t>(sentNs, integer(v, "last_frame_ns"));
    for (auto& w : ws) {
      if (w.status != 200 || w.seq <= seq) throw std::runtime_error("unexpected answer " + std::to_string(w.status));
      int64_t atNs = std::chrono::duration_cast<std::chrono::nanoseconds>(w.at.time_since_epoch()).count();
      ms.push_back(static_cast<double>(atNs - sentNs) / 1e6);
    }
    seq = ws[0].seq;
  }
  for (auto& w : ws) close(w.fd);
  close(ep);
  httpRequest(agent, "DELETE", "/sessions/" + sid, "", auth);
  std::printf("%d %d %zu %.3f %.3f %.3f\n", waiters, rounds, frameBytes, pct(ms, 50), pct(ms, 99),
              *std::max_element(ms.begin(), ms.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::strcmp(argv[1], "frame-session") == 0) return frameSession(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "longpoll") == 0) return longpoll(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_http: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: bench_http frame-session SIM_URL AGENT_ADDR TOKEN W H QUALITY OUT.jpg DEVICE_ID\n"
               "       bench_http longpoll SIM_URL AGENT_ADDR TOKEN WAITERS ROUNDS DEVICE_ID\n");
  return 2;
}
