#include "api/error_codes.h"

#include <cctype>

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
      {"unauthorized", 401, "the bearer token is missing or wrong"},
      {"host_refused", 403, "the request's Host does not name a loopback address"},
      {"not_found", 404, "no such route"},
      {"method_not_allowed", 405, "the route exists for other methods (see Allow)"},
      {"bad_request", 400, "the body or a member has the wrong shape or value"},
      {"not_json", 400, "the body is not JSON"},
      {"body_too_large", 413, "the body is larger than the route accepts"},
      {"header_too_large", 431, "a header field or the header block is too large"},
      {"body_timeout", 408, "the request body stopped coming (nothing for 10 s, or too slow as a whole)"},
      {"missing_member", 400, "a required member is missing or empty"},
      {"unknown_input_type", 400, "an input's type is not one the program knows"},
      {"unknown_action", 400, "a computer-use action's name is not known"},
      {"unknown_key", 400, "a key name is not known"},
      {"bad_screen", 400, "the model-space screen size is not positive"},
      {"session_not_found", 404, "no session with this id has existed"},
      {"session_ended", 410, "the session has ended"},
      {"conflict", 409, "the device is busy with another session of this program"},
      {"wrong_passcode", 400, "the device refused the passcode"},
      {"credentials_required", 400, "neither a passcode nor a controller key is available"},
      {"bad_key", 400, "the controller key cannot be used"},
      {"bad_device_id", 400, "a device id has nine digits"},
      {"device_unknown", 400, "the service does not know the device id"},
      {"device_offline", 400, "the device is offline"},
      {"device_locked", 400, "the device has locked out passcode attempts for a while"},
      {"device_unreachable", 400, "the device did not answer"},
      {"lookup_failed", 400, "the service could not be asked about the device"},
      {"signalling_failed", 400, "the signalling connection could not be made"},
      {"auth_failed", 400, "authentication with the device failed"},
      {"connect_failed", 400, "the session could not be set up"},
      {"input_forbidden", 400, "the device does not allow input from viewers"},
      {"not_ready", 400, "the session is not ready to carry input yet"},
      {"connection_lost", 400, "the connection to the device has gone"},
      {"no_frame", 503, "no screen image has arrived yet"},
      {"bad_frame", 400, "the screen image could not be read"},
      {"still_timeout", 502, "the device did not send the still"},
      {"elements_timeout", 503, "the device did not send its UI elements"},
      {"device_error", 502, "the device answered with an error"},
      {"target_not_found", 404, "the target was found on no layer"},
      {"text_not_found", 404, "the text was not recognised on the screen"},
      {"template_not_found", 404, "no stored template has this name"},
      {"bad_template_name", 400, "a template name uses characters other than letters, digits, . _ -"},
      {"bad_image", 400, "the image is neither a readable PNG nor a readable JPEG"},
      {"template_too_large", 400, "the template does not fit the screen or the region"},
      {"region_outside", 400, "the region lies outside the screen"},
      {"ocr_unavailable", 501, "no text recognition is configured"},
      {"ocr_timeout", 400, "text recognition ran out of time"},
      {"ocr_failed", 400, "the text recognition engine failed"},
      {"ocr_no_boxes", 400, "the recognition command gives no word boxes (not TSV)"},
      {"decoder_unavailable", 400, "the device sends H.264 and no ffmpeg is there"},
      {"unavailable", 503, "the answer cannot be given yet"},
      {"timeout", 504, "a wait ran out of time"},
      {"internal", 500, "an internal fault; the connection stays usable"},
      {"rpc_error", 400, "an MCP message was refused; the body is the JSON-RPC error"},
      {"origin_refused", 403, "the request's Origin is not a page of this machine's loopback address"},
  };
  return all;
}

std::string errorCodeFor(int status, std::string_view msg) {
  std::string_view m = stripStepPrefix(msg);
  for (const Known& k : kKnown) {
    bool hit = k.prefix ? m.substr(0, k.fragment.size()) == k.fragment : m.find(k.fragment) != std::string_view::npos;
    if (hit) return k.code;
  }
  return byStatus(status);
}

}  // namespace orvik::api
