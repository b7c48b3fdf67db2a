// Placeholder: these endpoints answer 501 until their area lands. Delete this file when
// the real handlers are written.
#include "api/server.h"

namespace orvik::api {

H ocrText(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: ocrText");
  co_return;
}
H findText(Server&, Request&, Response& res) {
  writeErr(res, 501, "未実装: findText");
  co_return;
}

}  // namespace orvik::api
