// The names of error answers: the messages the program writes map to one stable name each, and
// every name it can give is listed (the API description is built from that list).
#include <gtest/gtest.h>

#include <set>

#include "api/error_codes.h"
#include "http/http.h"

namespace orvik::api {
namespace {

TEST(ErrorCodes, MessagesMapToTheirCondition) {
  struct Case {
    int status;
    const char* msg;
    const char* code;
  } cases[] = {
      {401, "トークンが違います", "unauthorized"},
      {404, "その接続はありません(一度も繋がっていません): abc", "session_not_found"},
      {410, "その接続は終了しています: abc", "session_ended"},
      {410, "その接続は 3分 前に切れました: x (sid abc)", "session_ended"},
      {400, "本文が JSON ではありません: parse error", "not_json"},
      {413, "本文が JSON ではありません: http: request body too large", "body_too_large"},
      {400, "知らない type です: hover", "unknown_input_type"},
      {400, "inputs[2]: 知らない type です: hover", "unknown_input_type"},
      {404, "inputs[1]: 狙いが見つかりませんでした —— 構造: なし", "target_not_found"},
      {400, "code が要ります(例 Enter, KeyA)", "missing_member"},
      {400, "パスコードが違います(残り 2 回)", "wrong_passcode"},
      {400, "123456789 はオフラインです", "device_offline"},
      {501, "文字認識が設定されていません。…", "ocr_unavailable"},
      {400, "文字認識が時間内に終わりませんでした: context deadline exceeded", "ocr_timeout"},
      {404, "テンプレート ok がありません(PUT /templates/ok で登録できます)", "template_not_found"},
      {400, "この端末は操作を許可していません(端末側のプロフィール窓で外されています)", "input_forbidden"},
      {503, "まだ 1 枚も画面が来ていません", "no_frame"},
      // Unknown messages are named by their status; a look-alike step prefix is not stripped.
      {400, "something new", "bad_request"},
      {502, "device said no", "device_error"},
      {400, "inputs[x]: 知らない type です: a", "bad_request"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorCodeFor(c.status, c.msg), c.code) << c.msg;
}

TEST(ErrorCodes, EveryNameIsListedOnce) {
  std::set<std::string> listed;
  for (const auto& e : errorCodes()) EXPECT_TRUE(listed.insert(e.code).second) << "twice: " << e.code;
  // Whatever the classifier answers must be in the list, for every status it may see.
  const char* probes[] = {"トークンが違います", "この Host への要求には答えません: x", "テンプレートが空です",
                          "画面を読めません: x", "まだ鍵が確立していません", "接続が切れました", "内部エラー",
                          "json: cannot unmarshal string", "x"};
  for (int status : {400, 401, 403, 404, 405, 409, 410, 413, 431, 500, 501, 502, 503, 504, 599})
    for (const char* m : probes) EXPECT_TRUE(listed.count(errorCodeFor(status, m))) << status << " " << m;
}

TEST(ErrorCodes, ErrorAnswersCarryTheHeader) {
  http::Response res;
  writeErr(res, 404, "そのテンプレートはありません");
  EXPECT_EQ(res.header("X-Error-Code"), "template_not_found");
  EXPECT_EQ(res.body, "{\"error\":\"そのテンプレートはありません\"}\n");
  http::Response given;
  writeErr(given, 400, "x", "unknown_key");
  EXPECT_EQ(given.header("X-Error-Code"), "unknown_key");
}

// The names errors carry from where they are made are the names the API description lists,
// each condition once, and none of the list is without its ErrCode.
TEST(ErrorCodes, EveryErrCodeIsAListedName) {
  std::set<std::string> listed;
  for (const auto& e : errorCodes()) listed.insert(e.code);
  std::set<std::string> named;
  for (int i = 1; i < kErrCodeCount; ++i) {
    std::string n = errCodeName(ErrCode(i));
    EXPECT_TRUE(listed.count(n)) << i << " " << n;
    EXPECT_TRUE(named.insert(n).second) << "twice: " << n;
  }
  for (const auto& n : listed) EXPECT_TRUE(named.count(n)) << "no ErrCode: " << n;
  EXPECT_STREQ(errCodeName(ErrCode::None), "");
}

// An error's own name decides its answer, whatever its text says and however it was wrapped;
// only an error without one is named by its text, and that is counted.
TEST(ErrorCodes, TheErrorsOwnNameWinsOverItsText) {
  struct Case {
    const char* what;
    Error err;
    ErrCode otherwise;
    const char* code;
    bool fallback;
  } cases[] = {
      {"own name, text of another condition", Error(ErrCode::UnknownKey, "パスコードが違います"), ErrCode::None,
       "unknown_key", false},
      {"own name kept through a wrap", Error(ErrCode::NoFrame, "x", ErrKind::NoFrame).wrap("inputs[3]: "),
       ErrCode::BadRequest, "no_frame", false},
      {"renamed by the caller", Error(ErrCode::NoFrame, "x").wrap("画面を読めません: ").as(ErrCode::BadFrame),
       ErrCode::None, "bad_frame", false},
      {"a library's text, named by the route", Error("relay closed"), ErrCode::DeviceError, "device_error", false},
      {"a known text without its name", Error("パスコードが違います(残り 2 回)"), ErrCode::DeviceError,
       "wrong_passcode", true},
      {"no name at all", Error("something new"), ErrCode::None, "device_error", true},
  };
  for (const Case& c : cases) {
    size_t before = fallbackNamings();
    http::Response res;
    writeError(res, 502, c.err, c.otherwise);
    EXPECT_EQ(res.status, 502) << c.what;
    EXPECT_EQ(res.header("X-Error-Code"), c.code) << c.what;
    EXPECT_EQ(res.body, dumpCompact(Json::object({{"error", c.err.msg}})) + "\n") << c.what;
    EXPECT_EQ(fallbackNamings() - before, c.fallback ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace orvik::api
