#pragma once
// Plain-socket HTTP/1.1 for the benchmark helpers that time `serve` from outside: nothing sits
// between the client and the kernel, so what they measure is the server. Every blocking call
// has a deadline (20 s), so a stuck peer ends a run with an error instead of holding it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace orvik::bench {

// A TCP connection to "host:port" with Nagle off and the 20 s send and receive deadlines.
inline int connectTo(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    throw std::runtime_error("connect " + addr);
  }
  return fd;
}

inline void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<size_t>(n);
  }
}

// The value of header `name` in an answer's head ("" when absent); names as the server writes them.
inline std::string headerValue(const std::string& head, const char* name) {
  std::string key = std::string("\r\n") + name + ": ";
  auto p = head.find(key);
  if (p == std::string::npos) return {};
  auto s = p + key.size();
  return head.substr(s, head.find("\r\n", s) - s);
}

struct HttpResult {
  int status = 0;
  std::string head, body;
  std::string header(const char* name) const { return headerValue(head, name); }
};

// A blocking exchange on a fresh connection ("Connection: close"); reads until the peer closes.
inline HttpResult httpRequest(const std::string& addr, const std::string& method, const std::string& target,
                              const std::string& body, const std::string& token = {}) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = connectTo(addr);
  std::string raw;
  try {
    sendAll(fd, req);
    char buf[1 << 16];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(method + " " + target + ": no answer in time");
      if (n == 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  } catch (...) {
    close(fd);
    throw;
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

inline Json bodyJson(const HttpResult& r) {
  auto j = parseJson(r.body);
  if (!j) throw std::runtime_error("not JSON (" + std::to_string(r.status) + "): " + r.body.substr(0, 200));
  return *j;
}

// "http://host:port" → "host:port".
inline std::string hostPort(const std::string& url) {
  auto p = url.find("//");
  return p == std::string::npos ? url : url.substr(p + 2);
}

// The p-th percentile (nearest rank) of v; 0 for none.
inline double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace orvik::bench
