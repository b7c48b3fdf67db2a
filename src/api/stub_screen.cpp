// Placeholder: these endpoints answer 501 until their area lands. Delete this file when
// the real handlers are written.
#include "api/server.h"

namespace orvik::api {

H frame(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: frame");
  co_return;
}
H still(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: still");
  co_return;
}
H monitor(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: monitor");
  co_return;
}
H quality(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: quality");
  co_return;
}
H clipGet(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: clipGet");
  co_return;
}
H clipSet(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: clipSet");
  co_return;
}

}  // namespace orvik::api
