// orvik-remote-sim: the remote-access service, simulated devices and (later) the bridge in one
// process on one loopback address. See README.md beside this file.
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "sim/device.h"
#include "sim/sim.h"

namespace orvik::sim {

namespace {

const char* kUsage =
    "usage: orvik-remote-sim [--addr 127.0.0.1:0] [--config devices.json] [--org-token TOKEN]\n";

// Port 0 asks the system for a free port, and an empty config makes run() create the default
// devices.
struct Args {
  std::string addr = "127.0.0.1:0";
  std::string config;
  std::string orgToken;
};

// Options may be written with one or two dashes, and as --name value or --name=value.
bool parseArgs(int argc, char** argv, Args& a, std::string& err) {
  // Returns false both for help, with err empty, and for a mistake, with err set. An option given
  // twice keeps its last value.
  for (int i = 1; i < argc; i++) {
    std::string s = argv[i];
    if (s == "-h" || s == "--help" || s == "-help") {
      err.clear();
      return false;
    }
    // Two dashes are tested first; the one-dash branch would turn "--addr" into "-addr".
    if (s.rfind("--", 0) == 0) s = s.substr(2);
    else if (s.rfind("-", 0) == 0) s = s.substr(1);
    else {
      err = "unexpected argument: " + s;
      return false;
    }
    std::string name = s, value;
    bool hasValue = false;
    // Splits at the first '=', so "--org-token=a=b" gives the value "a=b".
    if (auto eq = s.find('='); eq != std::string::npos) {
      name = s.substr(0, eq);
      value = s.substr(eq + 1);
      hasValue = true;
    }
    if (name != "addr" && name != "config" && name != "org-token") {
      err = "unknown option: " + std::string(argv[i]);
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        err = "option needs a value: " + std::string(argv[i]);
        return false;
      }
      // The next argument is taken as the value even if it begins with a dash; i moves past it.
      value = argv[++i];
    }
    if (name == "addr") a.addr = value;
    else if (name == "config") a.config = value;
    else a.orgToken = value;
  }
  return true;
}

Result<tcp::endpoint> parseAddr(const std::string& addr) {
  // The last colon parts host and port, so "[::1]:8080" gives "[::1]" and "8080"; the brackets
  // come off below.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("--addr must be HOST:PORT");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // make_address() reads numeric addresses and looks up no names.
  if (host == "localhost") host = "127.0.0.1";
  auto p = parseInt64(port);
  if (!p || *p < 0 || *p > 65535) return Error("bad port in --addr: " + port);
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Error("bad host in --addr: " + host);
  // The control API has no token: it must never be reachable from another machine.
  if (!ip.is_loopback()) return Error("--addr must be a loopback address (127.0.0.1, ::1)");
  return tcp::endpoint(ip, static_cast<unsigned short>(*p));
}

// Devices are added one by one, so an error part way leaves the earlier ones in place; run() exits
// on any error.
Error loadConfig(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.err;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return Error(path + ": not a JSON object");
  const Json* devs = member(*j, "devices");
  if (devs && !devs->is_array()) return Error(path + ": \"devices\" must be an array");
  if (devs)
    for (auto& dj : *devs) {
      auto cfg = DeviceConfig::fromJson(dj);
      if (!cfg) return Error(path + ": " + cfg.err.msg);
      auto made = Device::make(std::move(*cfg));
      if (!made) return Error(path + ": " + made.err.msg);
      putDevice(*made);
    }
  if (const Json* f = member(*j, "faults"); f && f->is_object()) {
    auto sf = ServiceFaults::fromJson(*f);
    if (!sf) return Error(path + ": " + sf.err.msg);
    sim().faults = *sf;
  }
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  // Writing to a closed pipe or socket then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  Args args;
  std::string err;
  if (!parseArgs(argc, argv, args, err)) {
    // Help goes to stdout with status 0. A bad command line exits with 2, a failed configuration
    // or listen with 1.
    if (err.empty()) {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "orvik-remote-sim: " << err << "\n" << kUsage;
    return 2;
  }
  auto ep = parseAddr(args.addr);
  if (!ep) {
    std::cerr << "orvik-remote-sim: " << ep.err.msg << "\n";
    return 2;
  }
  sim().orgToken = args.orgToken;
  if (!args.config.empty()) {
    if (auto e = loadConfig(args.config)) {
      std::cerr << "orvik-remote-sim: " << e.msg << "\n";
      return 1;
    }
  } else {
    for (auto& cfg : defaultDevices()) putDevice(Device::create(cfg));
  }

  Router router;
  installRegisteredRoutes(router);
  HttpServer server(router);
  if (auto e = server.listen(*ep)) {
    std::cerr << "orvik-remote-sim: " << e.msg << "\n";
    return 1;
  }
  // Read back from the socket, since with port 0 the number is known only after listen().
  auto local = server.local();
  std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
  std::printf("orvik-remote-sim http://%s:%u\n", host.c_str(), static_cast<unsigned>(local.port()));
  // Output to a pipe is buffered, so without this a program waiting for the address line might not
  // see it.
  std::fflush(stdout);
  server.start();
  startDeviceClock();

  asio::signal_set signals(loop(), SIGINT, SIGTERM);
  // Capturing locals by reference works because run() stays in loop().run() while the handler can
  // fire.
  signals.async_wait([&](const beast::error_code& ec, int) {
    if (ec) return;
    logLine("orvik-remote-sim: stopping");
    // Stops accepting first, so no new connection arrives while the open ones are being closed.
    server.stop();
    sim().relay.closeAll();
    for (auto& [id, d] : sim().devices) d->closeAll();
    // A moment for close frames already queued, then the loop ends.
    auto t = std::make_shared<asio::steady_timer>(loop(), std::chrono::milliseconds(200));
    // The lambda holds t; without that the timer would be destroyed at once and its wait
    // cancelled.
    t->async_wait([t](const beast::error_code&) { loop().stop(); });
  });
  loop().run();
  // Workers may still hold screens or keys; nothing needs them now. Leave without running
  // static destructors that would race them.
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit() does not promise to flush stdio, hence the two flushes above. It also leaves router
  // and server undestroyed while suspended tasks still refer to them.
  std::_Exit(0);
}

}  // namespace orvik::sim

int main(int argc, char** argv) { return orvik::sim::run(argc, argv); }
