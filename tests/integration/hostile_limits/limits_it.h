#pragma once
// What the tests of callers that stall, leave or overreach share: raw requests on their own
// connections, reading what comes back, the program's memory, and `mcp` with its standard
// input and output as pipes of the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "integration/registry/agent_sim.h"

extern char** environ;

namespace orvik::testutil {

using SteadyClock = std::chrono::steady_clock;

// What arrives on fd within `limit`, stopping early once the peer closes or `enough` holds.
template <class P>
std::string readUntilClosed(int fd, std::chrono::milliseconds limit, P enough) {
  std::string out;
  auto end = SteadyClock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
    if (left.count() <= 0 || enough(out)) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}
inline std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  return readUntilClosed(fd, limit, [](const std::string&) { return false; });
}

// The start of a request with the agent's Host and token; the caller adds its own header lines
// and the blank line.
inline std::string requestHead(const Agent& a, const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: " + a.addr + "\r\nAuthorization: Bearer " + a.token + "\r\n";
}
inline std::string jsonRequest(const Agent& a, const std::string& target, const std::string& body) {
  return requestHead(a, "POST", target) + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The resident memory of a process in bytes (0 when it cannot be read).
inline size_t residentBytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
  return 0;
}

// The input messages a device received since `since`, with their receive times.
struct DeviceInput {
  Json msg;
  SteadyClock::time_point at;
};
inline std::vector<DeviceInput> deviceInputs(const Sim& sim, const std::string& dev, uint64_t since) {
  std::vector<DeviceInput> out;
  Json ev = simEvents(sim, dev, since);
  if (ev.contains("events"))
    for (auto& e : ev["events"])
      if (str(e, "kind") == "input")
        out.push_back({e["msg"], SteadyClock::time_point(std::chrono::nanoseconds(integer(e, "at_ns")))});
  return out;
}

// `orvik-remote-agent mcp` with its three standard streams as pipes of the test.
struct McpChild {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string outText, errText;

  void start(const std::vector<std::string>& argv) {
    int i[2], o[2], e[2];
    if (pipe2(i, O_CLOEXEC) || pipe2(o, O_CLOEXEC) || pipe2(e, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(i[0]), close(o[1]), close(e[1]);
    in = i[1], out = o[0], err = e[0];
    if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
  }
  // Reads standard error until it holds `needle` or the time is up.
  bool waitErr(const std::string& needle, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    auto end = SteadyClock::now() + limit;
    while (errText.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
      if (left <= 0) return false;
      pollfd p{err, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      char b[4096];
      ssize_t n = read(err, b, sizeof b);
      if (n <= 0) return false;
      errText.append(b, size_t(n));
    }
    return true;
  }
  void writeLine(const std::string& s) {
    std::string line = s + "\n";
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = write(in, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  // The next line of standard output ("" when it ended or nothing came within `limit`).
  std::string readLine(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    auto end = SteadyClock::now() + limit;
    for (;;) {
      auto nl = outText.find('\n');
      if (nl != std::string::npos) {
        std::string line = outText.substr(0, nl);
        outText.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
      if (left <= 0) return "";
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      char b[1 << 16];
      ssize_t n = read(out, b, sizeof b);
      if (n <= 0) return "";
      outText.append(b, size_t(n));
    }
  }
  // The answer to request `id` (notifications and other answers in between are skipped).
  Json answer(int id, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      std::string line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()));
      if (line.empty()) break;
      auto j = parseJson(line);
      if (j && j->is_object() && j->contains("id") && (*j)["id"] == id) return *j;
    }
    return Json();
  }
  void closeInput() {
    if (in >= 0) close(in);
    in = -1;
  }
  // Waits for the exit; the status, or -1 when it did not end within `limit`.
  int waitExit(std::chrono::milliseconds limit) {
    auto end = SteadyClock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (SteadyClock::now() >= end) return -1;
      usleep(10000);
    }
  }
  ~McpChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {in, out, err})
      if (fd >= 0) close(fd);
  }
};

inline std::string rpc(int id, const std::string& method, const Json& params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  m["params"] = params;
  return dumpCompact(m);
}

// initialize and notifications/initialized.
inline bool mcpHandshake(McpChild& m) {
  Json p = Json::object();
  p["protocolVersion"] = "2025-11-25";
  p["capabilities"] = Json::object();
  p["clientInfo"] = Json::parse(R"({"name":"limits-test","version":"1"})");
  m.writeLine(rpc(1, "initialize", p));
  Json a = m.answer(1);
  m.writeLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return a.contains("result");
}

}  // namespace orvik::testutil
