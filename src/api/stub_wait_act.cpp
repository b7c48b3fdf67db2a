// Placeholder: these endpoints answer 501 until their area lands. Delete this file when
// the real handlers are written.
#include "api/server.h"

namespace orvik::api {

H wait(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: wait");
  co_return;
}
H act(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: act");
  co_return;
}

}  // namespace orvik::api
