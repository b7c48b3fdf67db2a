#pragma once
// The one API server record of a `serve` process and the route table over it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "http/http.h"
#include "viewer/key.h"

namespace orvik::viewer {
class Session;
}
namespace orvik::ocr {
class Pool;
}

namespace orvik::api {

// The routes speak the transport's words as their own: one list here instead of http:: on
// every handler.
using http::decode;
using http::decodeInto;
using http::kErrorCodeHeader;
using http::qint;
using http::Request;
using http::Response;
using http::Router;
using http::StageClock;
using http::writeErr;
using http::writeJSON;

// Text recognition: the command words, or the built-in engine (`--ocr builtin`), and a time
// limit (0 means 20 s).
struct OCRConfig {
  std::vector<std::string> Cmd;
  std::chrono::nanoseconds Timeout{0};
  std::shared_ptr<ocr::Pool> Builtin;  // when set, used instead of a command
  bool Available() const { return !Cmd.empty() || Builtin != nullptr; }
};

struct Registry;  // live and ended sessions, event feed (registry.cpp)

// What opens a session: the device and how to reach and show it (empty, 0: the defaults).
struct OpenReq {
  std::string server, device, passcode, name, monitor;
  int64_t fps = 0, quality = 0;
  double scale = 0;
};
// The session opened, or the status and error of the refusal.
struct Opened {
  std::shared_ptr<viewer::Session> session;
  int status = 0;
  Error err;
};

class Server {
 public:
  Server();
  ~Server();
  // Configuration: set once before serving starts, read without a lock afterwards.
  std::string Token;
  std::string Version = ORVIK_VERSION;
  std::string ServerURL;  // `Server`: base URL of the remote-access service
  std::string Org;
  std::string Name;
  std::optional<viewer::Key> Key;
  std::string StateDir;
  OCRConfig OCR;
  // "host:port" the API listens on, set once it listens (the status page's SSH hint shows its
  // port); empty when the router is served some other way.
  std::string ListenAddr;

  // Routes that live outside this library (the MCP endpoint), added to every router Handler()
  // makes. Set before the first Handler() call.
  std::vector<std::function<void(Router&)>> ExtraRoutes;

  // A fresh router with every route (called once for the listener, once for the bridge).
  std::shared_ptr<Router> Handler();

  // Registry operations (registry.cpp).
  // Looks up the live session named by the request's {sid}; when there is none it has
  // already written the 404/410 answer and returns nullptr.
  task<std::shared_ptr<viewer::Session>> find(Request& req, Response& res);
  // The same lookup for callers without a request: the live session, or the error of the
  // answer (SessionEnded: 410, SessionNotFound: 404; sessionStatus gives the status).
  Result<std::shared_ptr<viewer::Session>> session(const std::string& sid);
  // Looks the device up and connects; the session is then live and watched until it ends.
  task<Opened> openSession(OpenReq req);
  // Closes a live session (an ended one answers as session() does).
  task<Error> closeSession(std::string sid);
  Json Snapshot();
  void OnChange(std::function<void()> cb);
  task<void> CloseAll();
  void Report(const std::string& kind, const std::string& device, const std::string& sid, const std::string& text);

  std::shared_ptr<Registry> reg;
};

int sessionStatus(const Error& sessionErr);

// What the session routes do, for callers without a request (the MCP tools). Errors are the
// device's (DeviceError when unnamed, status 502).
task<Error> selectMonitor(viewer::Session& s, bool all, int64_t id);                     // screen.cpp
task<Error> setQuality(viewer::Session& s, int64_t fps, double scale, int64_t quality);  // 0: unchanged
inline constexpr auto kClipboardWait = std::chrono::seconds(5);

// Endpoint handlers. Each lives in the file of its area.
using H = task<void>;
H ui(Server&, Request&, Response&);               // status_page.cpp
H health(Server&, Request&, Response&);           // registry.cpp
H openapi(Server&, Request&, Response&);          // openapi.cpp
H open(Server&, Request&, Response&);
H list(Server&, Request&, Response&);
H state(Server&, Request&, Response&);
H close(Server&, Request&, Response&);
H frame(Server&, Request&, Response&);            // screen.cpp
H still(Server&, Request&, Response&);
H monitor(Server&, Request&, Response&);
H quality(Server&, Request&, Response&);
H clipGet(Server&, Request&, Response&);
H clipSet(Server&, Request&, Response&);
H input(Server&, Request&, Response&);            // input.cpp
H wait(Server&, Request&, Response&);             // wait_act.cpp
H act(Server&, Request&, Response&);
H templateList(Server&, Request&, Response&);     // templates.cpp
H templatePut(Server&, Request&, Response&);
H templateDelete(Server&, Request&, Response&);
H templateCapture(Server&, Request&, Response&);
H match(Server&, Request&, Response&);
H ocrText(Server&, Request&, Response&);          // text.cpp
H findText(Server&, Request&, Response&);
H elements(Server&, Request&, Response&);         // elements.cpp
H probe(Server&, Request&, Response&);            // probe.cpp
H computer(Server&, Request&, Response&);         // computer.cpp

}  // namespace orvik::api
