/*
 * Gives HTTP error answers a stable name and holds the catalogue that explains those names. An
 * error that carries its own ErrCode keeps it; otherwise the name comes from the message text,
 * then from the caller's default, and last from the status. writeError and the writeErr defined
 * here follow that whole chain, while errorCodeFor knows only text and status. Names that
 * errorCodeOf has to derive from text or status are logged and counted, and fallbackNamings reads
 * that count. The counter is the only state that changes; the catalogue is built once and then
 * only read.
 */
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
  // Compared byte for byte with the message, so rewording a message where it is made also means
  // changing its fragment here.
  std::string_view fragment;
  // True: the message must begin with the fragment, once a step prefix has been removed. False:
  // the fragment may stand anywhere in it.
  bool prefix;
  ErrCode code;
};

// Order matters wherever one fragment begins another: the longer one has to come first. A JSON
// body that is too large starts with the same words as a body that is not JSON, so listing the
// short text first would turn BodyTooLarge into NotJson. In the same way the bare "その接続は" must
// follow "その接続はありません", or an unknown session would be reported as ended. The space at the end of
// "テンプレート " matters too: it keeps that entry from catching "テンプレートが空です". The offline text is
// matched anywhere because it begins with a space, after whatever names the device.
constexpr Known kKnown[] = {
    {"トークンが違います", true, ErrCode::Unauthorized},
    {"この Host への要求には答えません", true, ErrCode::HostRefused},
    {"本文が JSON ではありません: http: request body too large", true, ErrCode::BodyTooLarge},
    {"画像を読めません: http: request body too large", true, ErrCode::BodyTooLarge},
    {"http: request body too large", true, ErrCode::BodyTooLarge},
    {"本文が JSON ではありません", true, ErrCode::NotJson},
    {"本文が時間内に届きませんでした", true, ErrCode::BodyTimeout},
    {"その接続はありません", true, ErrCode::SessionNotFound},
    {"その接続は終了しています", true, ErrCode::SessionEnded},
    {"その接続は", true, ErrCode::SessionEnded},  // "... 前に切れました" / "... 前に終わりました"
    {"知らない type です", true, ErrCode::UnknownInputType},
    {"type が要ります", true, ErrCode::MissingMember},
    {"code が要ります", true, ErrCode::MissingMember},
    {"codes が要ります", true, ErrCode::MissingMember},
    {"text が空です", true, ErrCode::MissingMember},
    {"text が要ります", true, ErrCode::MissingMember},
    {"text か template のどちらかが要ります", true, ErrCode::MissingMember},
    {"template(登録名)か image(base64)のどちらかが要ります", true, ErrCode::MissingMember},
    {"w と h が要ります", true, ErrCode::MissingMember},
    {"狙いが見つかりませんでした", true, ErrCode::TargetNotFound},
    {"その文字は読み取れませんでした", true, ErrCode::TextNotFound},
    {"パスコードが違います", true, ErrCode::WrongPasscode},
    {"パスコードかコントローラー鍵のどちらかが要ります", true, ErrCode::CredentialsRequired},
    {"コントローラー鍵が壊れています", true, ErrCode::BadKey},
    {"端末 ID は 9 桁です", true, ErrCode::BadDeviceId},
    {"その端末 ID は登録されていません", true, ErrCode::DeviceUnknown},
    {" はオフラインです", false, ErrCode::DeviceOffline},
    {"端末がロックされています", true, ErrCode::DeviceLocked},
    {"端末が応答しません", true, ErrCode::DeviceUnreachable},
    {"端末を照会できません", true, ErrCode::LookupFailed},
    {"端末を確かめられません", true, ErrCode::LookupFailed},
    {"シグナリングに繋げません", true, ErrCode::SignallingFailed},
    {"認証できません", true, ErrCode::AuthFailed},
    {"繋げません", true, ErrCode::ConnectFailed},
    {"この端末は操作を許可していません", true, ErrCode::InputForbidden},
    {"まだ 1 枚も画面が来ていません", true, ErrCode::NoFrame},
    {"端末が静止画を返しませんでした", true, ErrCode::StillTimeout},
    {"端末から部品表が返りませんでした", true, ErrCode::ElementsTimeout},
    {"部品が 1 つも取れませんでした", true, ErrCode::ElementsTimeout},
    {"文字認識が設定されていません", true, ErrCode::OcrUnavailable},
    {"文字認識が時間内に終わりませんでした", true, ErrCode::OcrTimeout},
    {"文字認識が語の位置を返しませんでした", true, ErrCode::OcrNoBoxes},
    {"文字認識に失敗しました", true, ErrCode::OcrFailed},
    {"ffmpeg が見つかりません", true, ErrCode::DecoderUnavailable},
    {"この端末は H.264 で画面を送ります", true, ErrCode::DecoderUnavailable},
    {"そのテンプレートはありません", true, ErrCode::TemplateNotFound},
    {"テンプレート ", true, ErrCode::TemplateNotFound},  // "テンプレート X がありません(...)"
    {"名前に使えるのは", true, ErrCode::BadTemplateName},
    {"画像として読めません", true, ErrCode::BadImage},
    {"image を画像として読めません", true, ErrCode::BadImage},
    {"image が base64 ではありません", true, ErrCode::BadImage},
    {"テンプレートが空です", true, ErrCode::BadImage},
    {"テンプレートが画面より大きいです", true, ErrCode::TemplateTooLarge},
    {"指定された範囲にテンプレートが収まりません", true, ErrCode::TemplateTooLarge},
    {"指定された範囲が画面の外です", true, ErrCode::RegionOutside},
    {"指定した範囲が画面の外です", true, ErrCode::RegionOutside},
    {"画面を読めません", true, ErrCode::BadFrame},
    {"まだ認証が済んでいません", true, ErrCode::NotReady},
    {"まだ鍵が確立していません", true, ErrCode::NotReady},
    {"接続が切れました", true, ErrCode::ConnectionLost},
    {"内部エラー", true, ErrCode::Internal},
    {"json: cannot unmarshal", true, ErrCode::BadRequest},
};

// Named by status when the message is not known.
ErrCode byStatus(int status) {
  // Several names in the catalogue share a status, so this gives the general one where there is
  // one: 404 becomes NotFound, although SessionNotFound, TargetNotFound, TextNotFound and
  // TemplateNotFound are 404 as well. The more exact name has to come from the error or its text.
  switch (status) {
    case 400:
      return ErrCode::BadRequest;
    case 401:
      return ErrCode::Unauthorized;
    case 403:
      // OriginRefused is a 403 too, so an error of that kind has to carry its own code to be named
      // correctly.
      return ErrCode::HostRefused;
    case 404:
      return ErrCode::NotFound;
    case 405:
      return ErrCode::MethodNotAllowed;
    case 409:
      return ErrCode::Conflict;
    case 410:
      return ErrCode::SessionEnded;
    case 408:
      return ErrCode::BodyTimeout;
    case 413:
      return ErrCode::BodyTooLarge;
    case 431:
      return ErrCode::HeaderTooLarge;
    case 501:
      // In the catalogue OcrUnavailable is the only entry with 501, so the status alone is enough
      // here.
      return ErrCode::OcrUnavailable;
    case 502:
      // StillTimeout shares 502 and is reached only through its code or its text, never from here.
      return ErrCode::DeviceError;
    case 503:
      // NoFrame and ElementsTimeout are 503 as well; without a known text both end up under this
      // broader name.
      return ErrCode::Unavailable;
    case 504:
      return ErrCode::Timeout;
    default:
      // Keeps the name on the right side of the client and server divide: 500 and 507 give
      // Internal, an unlisted 418 gives BadRequest.
      return status >= 500 ? ErrCode::Internal : ErrCode::BadRequest;
  }
}

// "inputs[12]: rest" -> "rest"; other texts unchanged.
std::string_view stripStepPrefix(std::string_view m) {
  // Batch errors name the failing index in front of the message, which would defeat the prefix
  // comparison in knownCode. "actions[3]: text が空です" is cut to "text が空です" and then found as
  // MissingMember. One such prefix is removed, not a chain of them.
  for (std::string_view head : {std::string_view("inputs["), std::string_view("actions[")}) {
    if (m.substr(0, head.size()) != head) continue;
    size_t i = head.size();
    while (i < m.size() && std::isdigit(static_cast<unsigned char>(m[i]))) i++;
    // At least one digit and the exact "]: " are required, so "inputs[]: x" and "inputs[2] x" come
    // back unchanged. The index i never passes the end of m, which keeps substr from throwing.
    if (i > head.size() && m.substr(i, 3) == "]: ") return m.substr(i + 3);
  }
  return m;
}

}  // namespace

// The list is built on the first call, and the initialisation of a local static is safe across
// threads. The returned reference stays valid until the program's statics are destroyed. To add a
// condition, put one entry here; its public name follows from its ErrCode.
const std::vector<ErrorCodeInfo>& errorCodes() {
  // Each condition's name is its ErrCode's (errCodeName): the list adds what it means.
  static const std::vector<ErrorCodeInfo> all = [] {
    // Each entry gives the id, the status, what the condition means, and a sentence that tells the
    // caller what to do next. The status describes the condition and does not drive the answer:
    // writeError sends the status its caller passes, so the two have to be kept in agreement by
    // hand.
    std::vector<ErrorCodeInfo> list = {
        {ErrCode::Unauthorized, 401, "the bearer token is missing or wrong",
         "The bearer token is missing or wrong; use the token from the program's state file."},
        {ErrCode::HostRefused, 403, "the request's Host does not name a loopback address",
         "The request must be sent to a loopback address such as 127.0.0.1."},
        {ErrCode::NotFound, 404, "no such route", "There is no such route; see /openapi.json for the routes."},
        {ErrCode::MethodNotAllowed, 405, "the route exists for other methods (see Allow)",
         "The route does not take this method; the Allow header lists those it takes."},
        {ErrCode::BadRequest, 400, "the body or a member has the wrong shape or value",
         "A member has the wrong type or value; correct it and send the call again."},
        {ErrCode::NotJson, 400, "the body is not JSON", "The body is not valid JSON; send a JSON object."},
        {ErrCode::BodyTooLarge, 413, "the body is larger than the route accepts",
         "The body is too large for this route; send less at once."},
        {ErrCode::HeaderTooLarge, 431, "a header field or the header block is too large",
         "A header is too large; send shorter headers."},
        {ErrCode::BodyTimeout, 408, "the request body stopped coming (nothing for 10 s, or too slow as a whole)",
         "The request body did not arrive in time; send it again, whole and at once."},
        {ErrCode::MissingMember, 400, "a required member is missing or empty",
         "A required member is missing or empty; add it and send the call again."},
        {ErrCode::UnknownInputType, 400, "an input's type is not one the program knows",
         "The input's type is not known; use one of the documented types."},
        {ErrCode::UnknownAction, 400, "a computer-use action's name is not known",
         "The action's name is not known; use one of the actions the tool lists."},
        {ErrCode::UnknownKey, 400, "a key name is not known",
         "A key name is not known; use names such as Enter, ctrl+s, KeyA or ArrowLeft."},
        {ErrCode::BadScreen, 400, "the model-space screen size is not positive",
         "The screen size must be at least 1 by 1; give the size of the picture you saw."},
        {ErrCode::SessionNotFound, 404, "no session with this id has existed",
         "No session with this id exists; open one with open_session or find it with list_sessions."},
        {ErrCode::SessionEnded, 410, "the session has ended", "The session has ended; open a new one to go on."},
        {ErrCode::Conflict, 409, "the device is busy with another session of this program",
         "The device is busy with another session of this program; close that session first."},
        {ErrCode::WrongPasscode, 400, "the device refused the passcode",
         "The device refused the passcode; ask for the passcode shown on the device."},
        {ErrCode::CredentialsRequired, 400, "neither a passcode nor a controller key is available",
         "A passcode is needed to open this device; give the passcode shown on the device."},
        {ErrCode::BadKey, 400, "the controller key cannot be used",
         "The controller key cannot be used; give the device's passcode instead."},
        {ErrCode::BadDeviceId, 400, "a device id has nine digits",
         "A device id has exactly nine digits; check the id."},
        {ErrCode::DeviceUnknown, 400, "the service does not know the device id",
         "The service does not know this device id; check the id."},
        {ErrCode::DeviceOffline, 400, "the device is offline", "The device is offline; try again when it is online."},
        {ErrCode::DeviceLocked, 400, "the device has locked out passcode attempts for a while",
         "The device refuses passcodes for a while after wrong ones; wait before trying again."},
        {ErrCode::DeviceUnreachable, 400, "the device did not answer", "The device did not answer; try again later."},
        {ErrCode::LookupFailed, 400, "the service could not be asked about the device",
         "The service could not be asked about the device; try again later."},
        {ErrCode::SignallingFailed, 400, "the signalling connection could not be made",
         "The connection to the service could not be made; try again later."},
        {ErrCode::AuthFailed, 400, "authentication with the device failed",
         "Authentication with the device failed; check the passcode and try again."},
        {ErrCode::ConnectFailed, 400, "the session could not be set up", "The session could not be set up; try again."},
        {ErrCode::InputForbidden, 400, "the device does not allow input from viewers",
         "The device does not allow input from viewers; only looking is possible."},
        {ErrCode::NotReady, 400, "the session is not ready to carry input yet",
         "The session is not ready for input yet; wait a moment and try again."},
        {ErrCode::ConnectionLost, 400, "the connection to the device has gone",
         "The connection to the device was lost; open a new session."},
        {ErrCode::NoFrame, 503, "no screen image has arrived yet",
         "No screen picture has arrived yet; wait a moment and look again."},
        {ErrCode::BadFrame, 400, "the screen image could not be read",
         "The screen picture could not be read; look again."},
        {ErrCode::StillTimeout, 502, "the device did not send the still",
         "The device did not send the picture in time; try again."},
        {ErrCode::ElementsTimeout, 503, "the device did not send its UI elements",
         "The device did not list its UI elements; use find or read_text instead."},
        {ErrCode::DeviceError, 502, "the device answered with an error",
         "The device answered with an error; try again."},
        {ErrCode::TargetNotFound, 404, "the target was found on no layer",
         "The target was not found on the screen; check the candidates for the right name, or look again."},
        {ErrCode::TextNotFound, 404, "the text was not recognised on the screen",
         "The text was not recognised on the screen; check the spelling or look again."},
        {ErrCode::TemplateNotFound, 404, "no stored template has this name",
         "No stored template has this name; save one with save_template first."},
        {ErrCode::BadTemplateName, 400, "a template name uses characters other than letters, digits, . _ -",
         "A template name may use only letters, digits, dot, dash and underscore."},
        {ErrCode::BadImage, 400, "the image is neither a readable PNG nor a readable JPEG",
         "The image is neither a readable PNG nor a readable JPEG."},
        {ErrCode::TemplateTooLarge, 400, "the template does not fit the screen or the region",
         "The template is larger than the screen or the region; use a smaller one."},
        {ErrCode::RegionOutside, 400, "the region lies outside the screen",
         "The region lies outside the screen; give one inside the last screenshot."},
        {ErrCode::OcrUnavailable, 501, "no text recognition is configured",
         "Text recognition is not set up in this program; use elements or screenshots instead."},
        {ErrCode::OcrTimeout, 400, "text recognition ran out of time",
         "Text recognition ran out of time; try a smaller region."},
        {ErrCode::OcrFailed, 400, "the text recognition engine failed",
         "Text recognition failed; try again or use a smaller region."},
        {ErrCode::OcrNoBoxes, 400, "the recognition command gives no word boxes (not TSV)",
         "The recognition command gives no word positions; it must print a TSV table."},
        {ErrCode::DecoderUnavailable, 400, "the device sends H.264 and no ffmpeg is there",
         "The device sends video that this program cannot decode without ffmpeg."},
        {ErrCode::Unavailable, 503, "the answer cannot be given yet",
         "The answer cannot be given yet; try again shortly."},
        {ErrCode::Timeout, 504, "a wait ran out of time", "A wait ran out of time; try again with a longer timeout."},
        {ErrCode::Internal, 500, "an internal fault; the connection stays usable",
         "An internal fault happened; the session stays usable, so try again."},
        {ErrCode::RpcError, 400, "an MCP message was refused; the body is the JSON-RPC error",
         "The MCP message was refused; the body says why."},
        {ErrCode::OriginRefused, 403, "the request's Origin is not a page of this machine's loopback address",
         "Requests from web pages of other origins are refused."},
    };
    // The entries above leave code unset. errorSentence compares against this field, so an entry
    // without it could not be found by its name.
    for (ErrorCodeInfo& e : list) e.code = errCodeName(e.id);
    return list;
  }();
  return all;
}

// Takes the public name, not an ErrCode, and searches the catalogue from the front. A name that is
// not listed still gets a general sentence, so the result is never empty for an unknown code.
std::string errorSentence(std::string_view code) {
  for (const auto& e : errorCodes())
    if (code == e.code) return e.sentence;
  // Handled apart from the catalogue, which has no entry for a call that was cancelled.
  if (code == "cancelled") return "The call was cancelled.";
  return "The call failed.";
}

namespace {

// The name the table gives a message; None when no fragment matches.
ErrCode knownCode(std::string_view msg) {
  // Stripped before the loop, so one table serves both single requests and the steps of a batch.
  std::string_view m = stripStepPrefix(msg);
  for (const Known& k : kKnown) {
    // substr stops at the end of the text, so a message shorter than the fragment simply compares
    // unequal. An empty message therefore matches nothing and the result is None.
    bool hit = k.prefix ? m.substr(0, k.fragment.size()) == k.fragment : m.find(k.fragment) != std::string_view::npos;
    if (hit) return k.code;
  }
  return ErrCode::None;
}

// Atomic so that answers written at the same time can count without a lock. It starts at zero with
// the program and is never reset.
std::atomic<size_t> gFallbacks{0};

// A name found by the fallback: counted, and logged with the status and the name (not the
// message, which may hold what the user typed).
ErrCode fellBack(int status, ErrCode code) {
  // Relaxed order is enough, because the number stands alone: no other data is read on the
  // strength of its value.
  gFallbacks.fetch_add(1, std::memory_order_relaxed);
  logLine(strf("http: error answer %d named from its text: %s", status, errCodeName(code)));
  return code;
}

}  // namespace

// For callers that have only a status and a text. With 404, a message starting "狙いが見つかりませんでした"
// gives TargetNotFound's name, and an unknown message gives NotFound's. Unlike errorCodeOf it
// neither counts nor logs, so these namings do not show in fallbackNamings.
std::string errorCodeFor(int status, std::string_view msg) {
  const ErrCode known = knownCode(msg);
  return errCodeName(known != ErrCode::None ? known : byStatus(status));
}

// The order of the four steps is the rule: the error's own id, a known text, the caller's
// otherwise, the status. The elements route passes 503 with Unavailable, for example: an error
// with the id ElementsTimeout keeps that name, and an unnamed one with an unknown text becomes
// Unavailable.
ErrCode errorCodeOf(int status, const Error& e, ErrCode otherwise) {
  if (e.id != ErrCode::None) return e.id;
  // A text of ours that the table knows, reaching here without its name, is a name forgotten
  // where the error was made: the table still names it as before, and says so.
  if (const ErrCode known = knownCode(e.msg); known != ErrCode::None) return fellBack(status, known);
  // Chosen by the caller on purpose, so it is not counted as a fallback. It comes after the text
  // table because a known text says more about the cause than a route's general default.
  if (otherwise != ErrCode::None) return otherwise;
  // The last resort: nothing but the status is left to go by, so the naming is counted and logged.
  return fellBack(status, byStatus(status));
}

// Only the name is worked out here; the status and the message go into the answer as they were
// given. The call passes a code as its third argument, so it picks a different writeErr from the
// one below and the two do not call each other in a circle.
void writeError(http::Response& res, int status, const Error& e, ErrCode otherwise) {
  writeErr(res, status, errorCodeOf(status, e, otherwise), e.msg);
}

// A bare text brings no ErrCode with it, so the name has to be found from the message or the
// status, and errorCodeOf then counts it. Where the condition is known, passing an Error with its
// code to writeError avoids that.
void writeErr(http::Response& res, int status, const std::string& msg) { writeError(res, status, Error(msg)); }

// Counts names found by text as well as by status, but not those taken from an error's id or from
// otherwise. A rising number means that errors are being made without a code; the log lines give
// the status and name of each.
size_t fallbackNamings() { return gFallbacks.load(std::memory_order_relaxed); }

}  // namespace orvik::api
