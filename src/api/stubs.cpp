// Endpoints whose areas have not landed yet answer 501. Each area's file replaces its lines here.
#include "api/server.h"

namespace orvik::api {

// Generates one handler per listed name, then defines Server members that keep no sessions. The
// macro's #fn turns its argument into a string literal joined to the prefix, so ORVIK_STUB(ui)
// defines ui and answers "未実装: ui".
#define ORVIK_STUB(fn) \
  H fn(Server&, Request&, Response& res) { writeErr(res, 501, "未実装: " #fn); co_return; }

ORVIK_STUB(ui)
ORVIK_STUB(health)
ORVIK_STUB(open)
ORVIK_STUB(list)
ORVIK_STUB(state)
ORVIK_STUB(close)
ORVIK_STUB(frame)
ORVIK_STUB(still)
ORVIK_STUB(monitor)
ORVIK_STUB(quality)
ORVIK_STUB(clipGet)
ORVIK_STUB(clipSet)
ORVIK_STUB(input)
ORVIK_STUB(wait)
ORVIK_STUB(act)
ORVIK_STUB(templateList)
ORVIK_STUB(templatePut)
ORVIK_STUB(templateDelete)
ORVIK_STUB(templateCapture)
ORVIK_STUB(match)
ORVIK_STUB(ocrText)
ORVIK_STUB(findText)
ORVIK_STUB(elements)
ORVIK_STUB(probe)

struct Registry {};
Server::Server() : reg(std::make_shared<Registry>()) {}
Server::~Server() = default;
// The 404 is written before null is returned, so a caller must not answer again.
task<std::shared_ptr<viewer::Session>> Server::find(Request& req, Response& res) {
  writeErr(res, 404, "その接続はありません(一度も繋がっていません): " + req.pathValue("sid"));
  co_return nullptr;
}
Json Server::Snapshot() { return Json::object(); }
// The callback is discarded, so registering one has no effect.
void Server::OnChange(std::function<void()>) {}
task<void> Server::CloseAll() { co_return; }
void Server::Report(const std::string&, const std::string&, const std::string&, const std::string&) {}

}  // namespace orvik::api
