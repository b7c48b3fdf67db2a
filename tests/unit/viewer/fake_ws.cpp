#include "unit/viewer/fake_ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/text.h"

namespace orvik::testutil {

using namespace std::chrono;

WsPeer::~WsPeer() { close(); }

void WsPeer::close() {
  int fd = fd_;
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

bool WsPeer::readExact(char* p, size_t n, steady_clock::time_point end) {
  while (n > 0) {
    auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left));
    if (r <= 0) return false;
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<WsMsg> WsPeer::read(milliseconds limit) {
  auto end = steady_clock::now() + limit;
  WsMsg msg;
  bool started = false;
  for (;;) {
    unsigned char h[2];
    if (!readExact(reinterpret_cast<char*>(h), 2, end)) return std::nullopt;
    bool fin = h[0] & 0x80;
    int op = h[0] & 0x0f;
    bool masked = h[1] & 0x80;
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char e[2];
      if (!readExact(reinterpret_cast<char*>(e), 2, end)) return std::nullopt;
      len = (uint64_t(e[0]) << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (!readExact(reinterpret_cast<char*>(e), 8, end)) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | e[i];
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked && !readExact(reinterpret_cast<char*>(mask), 4, end)) return std::nullopt;
    std::string data(len, '\0');
    if (len && !readExact(data.data(), len, end)) return std::nullopt;
    if (masked)
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
    if (op >= 8) return WsMsg{op, data};  // control frames come between fragments
    if (!started) {
      msg.opcode = op;
      started = true;
    }
    msg.data += data;
    if (fin) return msg;
  }
}

std::optional<WsMsg> WsPeer::readData(milliseconds limit) {
  auto end = steady_clock::now() + limit;
  for (;;) {
    auto left = duration_cast<milliseconds>(end - steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = read(left);
    if (!m) return std::nullopt;
    if (m->opcode == 1 || m->opcode == 2) return m;
    if (m->opcode == 8) return std::nullopt;
  }
}

bool WsPeer::send(int opcode, const std::string& data) {
  std::lock_guard<std::mutex> lk(wmu_);
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (data.size() < 126) {
    f.push_back(static_cast<char>(data.size()));
  } else if (data.size() < 65536) {
    f.push_back(126);
    f.push_back(static_cast<char>(data.size() >> 8));
    f.push_back(static_cast<char>(data.size() & 0xff));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(data.size()) >> (8 * i)) & 0xff));
  }
  f += data;
  size_t off = 0;
  while (off < f.size()) {
    ssize_t n = ::send(fd_, f.data() + off, f.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool WsPeer::waitClosed(milliseconds limit) {
  auto end = steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

FakeWsServer::FakeWsServer() {
  lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeWsServer::~FakeWsServer() {
  stop_ = true;
  ::shutdown(lfd_, SHUT_RDWR);
  ::close(lfd_);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& p : peers_) p->close();
  }
  for (auto& t : conns_) t.join();
  for (auto& p : peers_) ::close(p->fd());
}

static std::string acceptKey(const std::string& key) {
  std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return b64Encode(d, sizeof d);
}

void FakeWsServer::acceptLoop() {
  for (;;) {
    int fd = ::accept(lfd_, nullptr, nullptr);
    if (fd < 0) return;
    if (stop_) {
      ::close(fd);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto peer = std::make_shared<WsPeer>(fd);
    accepted_++;
    std::lock_guard<std::mutex> lk(mu_);
    peers_.push_back(peer);
    conns_.emplace_back([this, peer] {
      // The upgrade request, up to the blank line.
      std::string req;
      char c;
      auto end = steady_clock::now() + seconds(10);
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd pfd{peer->fd(), POLLIN, 0};
        if (steady_clock::now() > end || ::poll(&pfd, 1, 100) < 0) return;
        if (!(pfd.revents & POLLIN)) continue;
        if (::recv(peer->fd(), &c, 1, 0) != 1) return;
        req.push_back(c);
      }
      size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      peer->target = req.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = req.find("\r\n") + 2;
      while (pos < req.size()) {
        size_t e = req.find("\r\n", pos);
        if (e == pos || e == std::string::npos) break;
        std::string line = req.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string k = line.substr(0, colon);
          std::transform(k.begin(), k.end(), k.begin(), ::tolower);
          std::string v = line.substr(colon + 1);
          v.erase(0, v.find_first_not_of(' '));
          peer->headers[k] = v;
        }
        pos = e + 2;
      }
      std::string resp;
      if (httpAnswer) resp = httpAnswer(*peer);
      if (!resp.empty()) {
        ::send(peer->fd(), resp.data(), resp.size(), MSG_NOSIGNAL);
        peer->close();
        return;
      }
      if (int st = refuseStatus.load()) {
        resp = "HTTP/1.1 " + std::to_string(st) + " " + refuseReason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(peer->fd(), resp.data(), resp.size(), MSG_NOSIGNAL);
        peer->close();
        return;
      }
      resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             acceptKey(peer->headers["sec-websocket-key"]) + "\r\n\r\n";
      ::send(peer->fd(), resp.data(), resp.size(), MSG_NOSIGNAL);
      if (onConn) onConn(*peer);
    });
  }
}

}  // namespace orvik::testutil
