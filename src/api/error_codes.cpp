#include "api/error_codes.h"

#include <atomic>
#include <cctype>

#include "core/log.h"
#include "core/text.h"

namespace orvik::api {

namespace {

// Conditions known by their message: a prefix or a fragment that only that condition's
// messages contain. Checked in order; the first match names the answer.
struct Known {
  std::string_view fragment;
  bool prefix;
  const char* code;
};

constexpr Known kKnown[] = {
    {"トークンが違います", true, "unauthorized"},
    {"この Host への要求には答えません", true, "host_refused"},
    {"本文が JSON ではありません: http: request body too large", true, "body_too_large"},
    {"画像を読めません: http: request body too large", true, "body_too_large"},
    {"http: request body too large", true, "body_too_large"},
    {"本文が JSON ではありません", true, "not_json"},
    {"本文が時間内に届きませんでした", true, "body_timeout"},
    {"その接続はありません", true, "session_not_found"},
    {"その接続は終了しています", true, "session_ended"},
    {"その接続は", true, "session_ended"},  // "... 前に切れました" / "... 前に終わりました"
    {"知らない type です", true, "unknown_input_type"},
    {"type が要ります", true, "missing_member"},
    {"code が要ります", true, "missing_member"},
    {"codes が要ります", true, "missing_member"},
    {"text が空です", true, "missing_member"},
    {"text が要ります", true, "missing_member"},
    {"text か template のどちらかが要ります", true, "missing_member"},
    {"template(登録名)か image(base64)のどちらかが要ります", true, "missing_member"},
    {"w と h が要ります", true, "missing_member"},
    {"狙いが見つかりませんでした", true, "target_not_found"},
    {"その文字は読み取れませんでした", true, "text_not_found"},
    {"パスコードが違います", true, "wrong_passcode"},
    {"パスコードかコントローラー鍵のどちらかが要ります", true, "credentials_required"},
    {"コントローラー鍵が壊れています", true, "bad_key"},
    {"端末 ID は 9 桁です", true, "bad_device_id"},
    {"その端末 ID は登録されていません", true, "device_unknown"},
    {" はオフラインです", false, "device_offline"},
    {"端末がロックされています", true, "device_locked"},
    {"端末が応答しません", true, "device_unreachable"},
    {"端末を照会できません", true, "lookup_failed"},
    {"端末を確かめられません", true, "lookup_failed"},
    {"シグナリングに繋げません", true, "signalling_failed"},
    {"認証できません", true, "auth_failed"},
    {"繋げません", true, "connect_failed"},
    {"この端末は操作を許可していません", true, "input_forbidden"},
    {"まだ 1 枚も画面が来ていません", true, "no_frame"},
    {"端末が静止画を返しませんでした", true, "still_timeout"},
    {"端末から部品表が返りませんでした", true, "elements_timeout"},
    {"部品が 1 つも取れませんでした", true, "elements_timeout"},
    {"文字認識が設定されていません", true, "ocr_unavailable"},
    {"文字認識が時間内に終わりませんでした", true, "ocr_timeout"},
    {"文字認識が語の位置を返しませんでした", true, "ocr_no_boxes"},
    {"文字認識に失敗しました", true, "ocr_failed"},
    {"ffmpeg が見つかりません", true, "decoder_unavailable"},
    {"この端末は H.264 で画面を送ります", true, "decoder_unavailable"},
    {"そのテンプレートはありません", true, "template_not_found"},
    {"テンプレート ", true, "template_not_found"},  // "テンプレート X がありません(...)"
    {"名前に使えるのは", true, "bad_template_name"},
    {"画像として読めません", true, "bad_image"},
    {"image を画像として読めません", true, "bad_image"},
    {"image が base64 ではありません", true, "bad_image"},
    {"テンプレートが空です", true, "bad_image"},
    {"テンプレートが画面より大きいです", true, "template_too_large"},
    {"指定された範囲にテンプレートが収まりません", true, "template_too_large"},
    {"指定された範囲が画面の外です", true, "region_outside"},
    {"指定した範囲が画面の外です", true, "region_outside"},
    {"画面を読めません", true, "bad_frame"},
    {"まだ認証が済んでいません", true, "not_ready"},
    {"まだ鍵が確立していません", true, "not_ready"},
    {"接続が切れました", true, "connection_lost"},
    {"内部エラー", true, "internal"},
    {"json: cannot unmarshal", true, "bad_request"},
};

// Named by status when the message is not known.
const char* byStatus(int status) {
  switch (status) {
    case 400: return "bad_request";
    case 401: return "unauthorized";
    case 403: return "host_refused";
    case 404: return "not_found";
    case 405: return "method_not_allowed";
    case 409: return "conflict";
    case 410: return "session_ended";
    case 408: return "body_timeout";
    case 413: return "body_too_large";
    case 431: return "header_too_large";
    case 501: return "ocr_unavailable";
    case 502: return "device_error";
    case 503: return "unavailable";
    case 504: return "timeout";
    default: return status >= 500 ? "internal" : "bad_request";
  }
}

// "inputs[12]: rest" -> "rest"; other texts unchanged.
std::string_view stripStepPrefix(std::string_view m) {
  for (std::string_view head : {std::string_view("inputs["), std::string_view("actions[")}) {
    if (m.substr(0, head.size()) != head) continue;
    size_t i = head.size();
    while (i < m.size() && std::isdigit(static_cast<unsigned char>(m[i]))) i++;
    if (i > head.size() && m.substr(i, 3) == "]: ") return m.substr(i + 3);
  }
  return m;
}

}  // namespace

const std::vector<ErrorCodeInfo>& errorCodes() {
  static const std::vector<ErrorCodeInfo> all = {
      {"unauthorized", 401, "the bearer token is missing or wrong",
       "The bearer token is missing or wrong; use the token from the program's state file."},
      {"host_refused", 403, "the request's Host does not name a loopback address",
       "The request must be sent to a loopback address such as 127.0.0.1."},
      {"not_found", 404, "no such route", "There is no such route; see /openapi.json for the routes."},
      {"method_not_allowed", 405, "the route exists for other methods (see Allow)",
       "The route does not take this method; the Allow header lists those it takes."},
      {"bad_request", 400, "the body or a member has the wrong shape or value",
       "A member has the wrong type or value; correct it and send the call again."},
      {"not_json", 400, "the body is not JSON", "The body is not valid JSON; send a JSON object."},
      {"body_too_large", 413, "the body is larger than the route accepts",
       "The body is too large for this route; send less at once."},
      {"header_too_large", 431, "a header field or the header block is too large",
       "A header is too large; send shorter headers."},
      {"body_timeout", 408, "the request body stopped coming (nothing for 10 s, or too slow as a whole)",
       "The request body did not arrive in time; send it again, whole and at once."},
      {"missing_member", 400, "a required member is missing or empty",
       "A required member is missing or empty; add it and send the call again."},
      {"unknown_input_type", 400, "an input's type is not one the program knows",
       "The input's type is not known; use one of the documented types."},
      {"unknown_action", 400, "a computer-use action's name is not known",
       "The action's name is not known; use one of the actions the tool lists."},
      {"unknown_key", 400, "a key name is not known",
       "A key name is not known; use names such as Enter, ctrl+s, KeyA or ArrowLeft."},
      {"bad_screen", 400, "the model-space screen size is not positive",
       "The screen size must be at least 1 by 1; give the size of the picture you saw."},
      {"session_not_found", 404, "no session with this id has existed",
       "No session with this id exists; open one with open_session or find it with list_sessions."},
      {"session_ended", 410, "the session has ended", "The session has ended; open a new one to go on."},
      {"conflict", 409, "the device is busy with another session of this program",
       "The device is busy with another session of this program; close that session first."},
      {"wrong_passcode", 400, "the device refused the passcode",
       "The device refused the passcode; ask for the passcode shown on the device."},
      {"credentials_required", 400, "neither a passcode nor a controller key is available",
       "A passcode is needed to open this device; give the passcode shown on the device."},
      {"bad_key", 400, "the controller key cannot be used",
       "The controller key cannot be used; give the device's passcode instead."},
      {"bad_device_id", 400, "a device id has nine digits", "A device id has exactly nine digits; check the id."},
      {"device_unknown", 400, "the service does not know the device id",
       "The service does not know this device id; check the id."},
      {"device_offline", 400, "the device is offline", "The device is offline; try again when it is online."},
      {"device_locked", 400, "the device has locked out passcode attempts for a while",
       "The device refuses passcodes for a while after wrong ones; wait before trying again."},
      {"device_unreachable", 400, "the device did not answer", "The device did not answer; try again later."},
      {"lookup_failed", 400, "the service could not be asked about the device",
       "The service could not be asked about the device; try again later."},
      {"signalling_failed", 400, "the signalling connection could not be made",
       "The connection to the service could not be made; try again later."},
      {"auth_failed", 400, "authentication with the device failed",
       "Authentication with the device failed; check the passcode and try again."},
      {"connect_failed", 400, "the session could not be set up", "The session could not be set up; try again."},
      {"input_forbidden", 400, "the device does not allow input from viewers",
       "The device does not allow input from viewers; only looking is possible."},
      {"not_ready", 400, "the session is not ready to carry input yet",
       "The session is not ready for input yet; wait a moment and try again."},
      {"connection_lost", 400, "the connection to the device has gone",
       "The connection to the device was lost; open a new session."},
      {"no_frame", 503, "no screen image has arrived yet",
       "No screen picture has arrived yet; wait a moment and look again."},
      {"bad_frame", 400, "the screen image could not be read", "The screen picture could not be read; look again."},
      {"still_timeout", 502, "the device did not send the still",
       "The device did not send the picture in time; try again."},
      {"elements_timeout", 503, "the device did not send its UI elements",
       "The device did not list its UI elements; use find or read_text instead."},
      {"device_error", 502, "the device answered with an error", "The device answered with an error; try again."},
      {"target_not_found", 404, "the target was found on no layer",
       "The target was not found on the screen; check the candidates for the right name, or look again."},
      {"text_not_found", 404, "the text was not recognised on the screen",
       "The text was not recognised on the screen; check the spelling or look again."},
      {"template_not_found", 404, "no stored template has this name",
       "No stored template has this name; save one with save_template first."},
      {"bad_template_name", 400, "a template name uses characters other than letters, digits, . _ -",
       "A template name may use only letters, digits, dot, dash and underscore."},
      {"bad_image", 400, "the image is neither a readable PNG nor a readable JPEG",
       "The image is neither a readable PNG nor a readable JPEG."},
      {"template_too_large", 400, "the template does not fit the screen or the region",
       "The template is larger than the screen or the region; use a smaller one."},
      {"region_outside", 400, "the region lies outside the screen",
       "The region lies outside the screen; give one inside the last screenshot."},
      {"ocr_unavailable", 501, "no text recognition is configured",
       "Text recognition is not set up in this program; use elements or screenshots instead."},
      {"ocr_timeout", 400, "text recognition ran out of time",
       "Text recognition ran out of time; try a smaller region."},
      {"ocr_failed", 400, "the text recognition engine failed",
       "Text recognition failed; try again or use a smaller region."},
      {"ocr_no_boxes", 400, "the recognition command gives no word boxes (not TSV)",
       "The recognition command gives no word positions; it must print a TSV table."},
      {"decoder_unavailable", 400, "the device sends H.264 and no ffmpeg is there",
       "The device sends video that this program cannot decode without ffmpeg."},
      {"unavailable", 503, "the answer cannot be given yet", "The answer cannot be given yet; try again shortly."},
      {"timeout", 504, "a wait ran out of time", "A wait ran out of time; try again with a longer timeout."},
      {"internal", 500, "an internal fault; the connection stays usable",
       "An internal fault happened; the session stays usable, so try again."},
      {"rpc_error", 400, "an MCP message was refused; the body is the JSON-RPC error",
       "The MCP message was refused; the body says why."},
      {"origin_refused", 403, "the request's Origin is not a page of this machine's loopback address",
       "Requests from web pages of other origins are refused."},
  };
  return all;
}

std::string errorSentence(std::string_view code) {
  for (const auto& e : errorCodes())
    if (code == e.code) return e.sentence;
  if (code == "cancelled") return "The call was cancelled.";
  return "The call failed.";
}

namespace {

// The name the table gives a message; null when no fragment matches.
const char* knownCode(std::string_view msg) {
  std::string_view m = stripStepPrefix(msg);
  for (const Known& k : kKnown) {
    bool hit = k.prefix ? m.substr(0, k.fragment.size()) == k.fragment : m.find(k.fragment) != std::string_view::npos;
    if (hit) return k.code;
  }
  return nullptr;
}

std::atomic<size_t> gFallbacks{0};

// A name found by the fallback: counted, and logged with the status and the name (not the
// message, which may hold what the user typed).
ErrCode fellBack(int status, std::string_view code) {
  gFallbacks.fetch_add(1, std::memory_order_relaxed);
  logLine(strf("http: error answer %d named from its text: %.*s", status, int(code.size()), code.data()));
  for (int i = 1; i < kErrCodeCount; ++i)
    if (code == errCodeName(ErrCode(i))) return ErrCode(i);
  return ErrCode::Internal;  // not reached: every name of the table is an ErrCode
}

}  // namespace

std::string errorCodeFor(int status, std::string_view msg) {
  const char* known = knownCode(msg);
  return known ? known : byStatus(status);
}

ErrCode errorCodeOf(int status, const Error& e, ErrCode otherwise) {
  if (e.id != ErrCode::None) return e.id;
  // A text of ours that the table knows, reaching here without its name, is a name forgotten
  // where the error was made: the table still names it as before, and says so.
  if (const char* known = knownCode(e.msg)) return fellBack(status, known);
  if (otherwise != ErrCode::None) return otherwise;
  return fellBack(status, byStatus(status));
}

void writeError(http::Response& res, int status, const Error& e, ErrCode otherwise) {
  writeErr(res, status, errorCodeOf(status, e, otherwise), e.msg);
}

void writeErr(http::Response& res, int status, const std::string& msg) { writeError(res, status, Error(msg)); }

size_t fallbackNamings() { return gFallbacks.load(std::memory_order_relaxed); }

}  // namespace orvik::api
