// The MCP tools against their routes, in one run of `orvik-remote-agent mcp` (stdio for the
// tools, its loopback listener for the routes), with the stand-in device.
//
//   bench_mcp [ROUNDS]      (default 100; starts its own orvik-remote-sim and mcp)
//
// Rows:
//   screenshot route   GET /sessions/{sid}/frame?max_w=1280&max_h=800 on a 1920x1080 device: the
//                      scaled picture as JPEG bytes (HTTP, the client reads the whole body).
//   screenshot tool    tools/call screenshot {max_width 1280, max_height 800}: the same picture
//                      base64 in a JSON-RPC line on standard output (the client reads the line).
//   Each twice: on a still screen (the scaled picture of the latest frame is kept, so this is
//   the transport's own cost) and with a fresh frame before every call (decode, resize and
//   encode every time).
//   computer click     tools/call computer left_click on an inert label in a half-size picture
//                      of a 1280x800 device: overhead = round trip - the click's 30 + 40 ms
//                      pauses - the 600 ms quiet period. Holds the settled screenshot.
//   computer route     POST /sessions/{sid}/computer with the same click in the same picture
//                      ("screen", max_width/max_height, "screenshot": true): the route the tool
//                      shares its actions with, asked in turns with the tool.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/process.h"

extern char** environ;

using namespace orvik;
using namespace orvik::testutil;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double p50, p99, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), v.back()};
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// `orvik-remote-agent mcp` with its standard input and output on pipes.
struct McpProc {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string buf, errText;
  int nextId = 1;

  void start(const std::vector<std::string>& argv) {
    int i[2], o[2], e[2];
    if (pipe2(i, O_CLOEXEC) || pipe2(o, O_CLOEXEC) || pipe2(e, O_CLOEXEC)) fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) fail("spawn " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    close(i[0]), close(o[1]), close(e[1]);
    in = i[1], out = o[0], err = e[0];
  }
  // The status page line on standard error: the listener's address and the token.
  std::string waitStderr(const std::string& needle) {
    auto end = Clock::now() + std::chrono::seconds(15);
    while (errText.find(needle) == std::string::npos) {
      if (Clock::now() > end) fail("mcp did not start: " + errText);
      pollfd p{err, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char b[4096];
        ssize_t n = read(err, b, sizeof b);
        if (n <= 0) fail("mcp ended: " + errText);
        errText.append(b, size_t(n));
      }
    }
    return errText;
  }
  void writeLine(const std::string& s) {
    std::string line = s + "\n";
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = write(in, line.data() + off, line.size() - off);
      if (n <= 0) fail("write to mcp");
      off += size_t(n);
    }
  }
  // The next whole line of standard output, raw.
  std::string readLine() {
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      char b[1 << 16];
      ssize_t n = read(out, b, sizeof b);
      if (n <= 0) fail("mcp output ended");
      buf.append(b, size_t(n));
    }
  }
  std::string request(const std::string& method, const Json& params) {
    Json j = {{"jsonrpc", "2.0"}, {"id", nextId++}, {"method", method}, {"params", params}};
    writeLine(j.dump());
    return readLine();
  }
  Json call(const std::string& tool, const Json& args) {
    Json r = Json::parse(request("tools/call", {{"name", tool}, {"arguments", args}}));
    if (!r.contains("result") || r["result"].value("isError", false)) fail(tool + ": " + r.dump().substr(0, 400));
    return r["result"];
  }
  ~McpProc() {
    if (in >= 0) close(in);
    if (pid > 0) {
      int st;
      waitpid(pid, &st, 0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  Sim sim = startSim();
  auto addDevice = [&](const std::string& id, int w, int h) {
    Json cfg = {{"id", id}, {"name", "Bench"}, {"platform", "windows"}, {"w", w}, {"h", h}, {"passcode", "1234"}, {"iters", 1000}};
    if (httpRequest(sim.addr, "POST", "/_sim/devices", cfg.dump()).status != 200) fail("add device");
  };
  addDevice("880000011", 1920, 1080);
  addDevice("880000012", 1280, 800);

  McpProc mcp;
  const std::string token = "bench-token";  // mcp never prints its token: give it one
  mcp.start({binPath("orvik-remote-agent"), "mcp", "--server", sim.url, "--state", makeTempDir() + "/state", "--token", token});
  std::string err = mcp.waitStderr("MCP:");
  auto page = err.find("http://", err.find("画面:"));
  std::string url = err.substr(page, err.find('\n', page) - page);
  std::string addr = url.substr(7, url.find('/', 7) - 7);
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};

  mcp.request("initialize", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()},
                             {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
  mcp.writeLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  std::string big = mcp.call("open_session", {{"device", "880000011"}, {"passcode", "1234"}})["structuredContent"]["sid"];
  std::string small = mcp.call("open_session", {{"device", "880000012"}, {"passcode", "1234"}})["structuredContent"]["sid"];

  const std::string route = "/sessions/" + big + "/frame?max_w=1280&max_h=800";
  int routeWidth = 0;
  auto viaRoute = [&] {
    auto t0 = Clock::now();
    HttpResult r = httpRequest(addr, "GET", route, "", auth);
    double t = ms(Clock::now() - t0);
    if (r.status != 200) fail("frame route: " + std::to_string(r.status) + " " + r.body);
    routeWidth = std::atoi(r.header("X-Frame-Width").c_str());
    return t;
  };
  const Json shotArgs = {{"sid", big}, {"max_width", 1280}, {"max_height", 800}};
  int toolWidth = 0;
  auto viaTool = [&] {
    Json j = {{"jsonrpc", "2.0"}, {"id", mcp.nextId++}, {"method", "tools/call"},
              {"params", {{"name", "screenshot"}, {"arguments", shotArgs}}}};
    std::string line = j.dump();
    auto t0 = Clock::now();
    mcp.writeLine(line);
    std::string answer = mcp.readLine();
    double t = ms(Clock::now() - t0);
    Json r = Json::parse(answer);
    toolWidth = r["result"]["structuredContent"].value("width", 0);
    return t;
  };

  // A fresh frame from the device (same picture, new sequence number), seen by the session.
  uint32_t seq = 0;
  auto freshFrame = [&] {
    if (httpRequest(sim.addr, "POST", "/_sim/devices/880000011/frame").status != 200) fail("fresh frame");
    HttpResult r = httpRequest(addr, "GET", "/sessions/" + big + "/frame?since_seq=" + std::to_string(seq) + "&timeout_ms=3000", "", auth);
    if (r.status != 200) fail("fresh frame: " + std::to_string(r.status));
    seq = uint32_t(std::stoul(r.header("X-Frame-Seq")));
  };

  // The click: the inert "Name:" label's centre in a half-size picture of the small device.
  mcp.call("screenshot", {{"sid", small}, {"max_width", 640}, {"max_height", 400}});
  Json els = mcp.call("elements", {{"sid", small}})["structuredContent"];
  Json click;
  for (auto& e : els["items"])
    if (e["name"] == "Name:")
      click = {{"sid", small}, {"action", "left_click"},
               {"coordinate", {e["x"].get<int>() + e["w"].get<int>() / 2, e["y"].get<int>() + e["h"].get<int>() / 2}}};
  if (click.is_null()) fail("no Name: label");
  constexpr double kFixedMs = 30 + 40 + 600;
  std::vector<double> sendMs, settleMs, scaleMs;
  auto computer = [&] {
    auto t0 = Clock::now();
    Json r = mcp.call("computer", click);
    double t = ms(Clock::now() - t0);
    const Json& s = r["structuredContent"];
    if (s["settled"] != true) std::fprintf(stderr, "not settled: %s\n", s.dump().c_str());
    sendMs.push_back(s["timings"].value("send", 0.0));
    settleMs.push_back(s["timings"].value("settle", 0.0));
    scaleMs.push_back(s["timings"].value("scale", 0.0));
    return t - kFixedMs;
  };

  Json routeClick = click;
  routeClick.erase("sid");
  routeClick["screen"] = {{"width", 640}, {"height", 400}};
  routeClick["max_width"] = 640;
  routeClick["max_height"] = 400;
  routeClick["screenshot"] = true;
  const std::string routeClickBody = routeClick.dump();
  auto computerRoute = [&] {
    auto t0 = Clock::now();
    HttpResult r = httpRequest(addr, "POST", "/sessions/" + small + "/computer", routeClickBody, auth);
    double t = ms(Clock::now() - t0);
    if (r.status != 200) fail("computer route: " + std::to_string(r.status) + " " + r.body);
    return t - kFixedMs;
  };

  for (int i = 0; i < 5; ++i) viaRoute(), viaTool(), computer(), computerRoute();  // warm-up
  sendMs.clear(), settleMs.clear(), scaleMs.clear();
  std::vector<double> a, b, c, cr, fa, fb;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(viaRoute());
    b.push_back(viaTool());
  }
  for (int i = 0; i < rounds; ++i) {
    freshFrame();
    fa.push_back(viaRoute());
    freshFrame();
    fb.push_back(viaTool());
  }
  for (int i = 0; i < rounds; ++i) {
    c.push_back(computer());
    cr.push_back(computerRoute());
  }

  std::printf("| %d rounds | p50 ms | p99 ms | max ms |\n| --- | --- | --- | --- |\n", rounds);
  Stats sa = stats(a), sb = stats(b), sc = stats(c), sfa = stats(fa), sfb = stats(fb);
  std::printf("| scaled frame route, 1920x1080 -> %d wide (HTTP), still screen | %.2f | %.2f | %.2f |\n", routeWidth, sa.p50, sa.p99, sa.max);
  std::printf("| screenshot tool, 1920x1080 -> %d wide (stdio), still screen | %.2f | %.2f | %.2f |\n", toolWidth, sb.p50, sb.p99, sb.max);
  std::printf("| scaled frame route, fresh frame each call | %.2f | %.2f | %.2f |\n", sfa.p50, sfa.p99, sfa.max);
  std::printf("| screenshot tool, fresh frame each call | %.2f | %.2f | %.2f |\n", sfb.p50, sfb.p99, sfb.max);
  std::printf("| computer left_click overhead (total - 30 - 40 - 600 ms), half-size picture | %.1f | %.1f | %.1f |\n",
              sc.p50, sc.p99, sc.max);
  Stats scr = stats(cr);
  std::printf("| computer route, the same click (HTTP): overhead likewise | %.1f | %.1f | %.1f |\n", scr.p50, scr.p99,
              scr.max);
  Stats ss = stats(sendMs), st = stats(settleMs), sx = stats(scaleMs);
  std::printf("| of which send stage (pauses included) | %.1f | %.1f | %.1f |\n", ss.p50, ss.p99, ss.max);
  std::printf("| of which settle stage (quiet period included) | %.1f | %.1f | %.1f |\n", st.p50, st.p99, st.max);
  std::printf("| of which scale stage (settled screenshot) | %.1f | %.1f | %.1f |\n", sx.p50, sx.p99, sx.max);
  std::printf("\nscreenshot tool p50 / route p50: still screen %.2f, fresh frames %.2f (target <= 1.3)\n", sb.p50 / sa.p50,
              sfb.p50 / sfa.p50);
  std::printf("computer tool p50 - route p50: %.1f ms; tool overhead p99 %.1f ms (target < 20)\n", sc.p50 - scr.p50,
              sc.p99);
  mcp.call("close_session", {{"sid", big}});
  mcp.call("close_session", {{"sid", small}});
  return 0;
}
