// Placeholder: these endpoints answer 501 until their area lands. Delete this file when
// the real handlers are written.
#include "api/server.h"

namespace orvik::api {

H templateList(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: templateList");
  co_return;
}
H templatePut(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: templatePut");
  co_return;
}
H templateDelete(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: templateDelete");
  co_return;
}
H templateCapture(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: templateCapture");
  co_return;
}
H match(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: match");
  co_return;
}

}  // namespace orvik::api
