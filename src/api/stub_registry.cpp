// Placeholder: these endpoints answer 501 until their area lands. Delete this file when
// the real handlers are written.
#include "api/server.h"

namespace orvik::api {

// Answers each of its five endpoints with an error naming the handler, and defines Server members
// that hold no sessions. Lookups fail, snapshots are empty objects, and change callbacks and
// reports are dropped.
H health(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: health");
  // Makes the body a coroutine; without it H would need an ordinary return value.
  co_return;
}
H open(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: open");
  co_return;
}
H list(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: list");
  co_return;
}
H state(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: state");
  co_return;
}
H close(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: close");
  co_return;
}

struct Registry {};
Server::Server() : reg(std::make_shared<Registry>()) {}
Server::~Server() = default;
// Has already written the answer when it yields null, so callers just return.
task<std::shared_ptr<viewer::Session>> Server::find(Request& req, Response& res) {
  writeErr(res, 404, "その接続はありません(一度も繋がっていません): " + req.pathValue("sid"));
  co_return nullptr;
}
Json Server::Snapshot() { return Json::object(); }
void Server::OnChange(std::function<void()>) {}
task<void> Server::CloseAll() { co_return; }
void Server::Report(const std::string&, const std::string&, const std::string&, const std::string&) {}

}  // namespace orvik::api
