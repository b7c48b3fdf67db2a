#pragma once
// What the perception endpoints share: the template search on the latest frame, text
// recognition on a session's screen, target location, and the mapping of their errors to
// HTTP statuses.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/error_codes.h"
#include "api/server.h"
#include "core/error.h"
#include "http/http.h"
#include "ocr/cache.h"
#include "ocr/reuse.h"
#include "viewer/session.h"
#include "vision/gray.h"
#include "vision/search.h"
#include "vision/text_search.h"

namespace orvik::api {

// "まだ 1 枚も画面が来ていません", recognised by identity (ErrKind::NoFrame), also when wrapped.
Error errNoFrame();
// The three-line message that text recognition is not configured (ErrKind::OCRNotConfigured).
Error ErrOCRNotConfigured();
// 501 for OCR-not-configured, 503 for no-frame, 404 when the message contains
// "見つかりませんでした", else 400.
int errCode(const Error& e);
// Rounds to two decimals, halves away from zero.
double round2(double v);

// templates.cpp
Result<std::string> tplPath(const Server& srv, const std::string& name);
// A template stored, or why not: status (200 when stored), message and name of the failure
// (None: a file error's text, answered as internal), and the picture's size.
struct TemplateStored {
  int status = 200;
  std::string msg;
  int w = 0, h = 0;
  ErrCode code = ErrCode::None;
};
// Cuts the region x, y, w, h from the session's latest frame (with `still`: asks the device for
// a fresh still of it, stored whole) and stores it as template `name`.
task<TemplateStored> captureTemplate(const Server& srv, std::shared_ptr<viewer::Session> s, std::string name, int x,
                                     int y, int w, int h, bool still);
Result<std::string> b64decode(const std::string& text);
task<Result<vision::Gray>> templateOf(const Server& srv, std::string name, std::string image);
struct MatchResult {
  std::vector<vision::Match> hits;
  viewer::FramePtr frame;
};
task<Result<MatchResult>> runMatch(const Server& srv, viewer::Session& s, std::string name, std::string image,
                                   double threshold, int x, int y, int w, int h, int max);

// text.cpp
// One run of the OCR command (or of the built-in engine, which answers as a command printing a
// table would) on a picture (PNG or JPEG bytes): the recognised text, the words when the
// command printed a table (image pixels), and whether it did. Errors: not configured,
// "文字認識に失敗しました: %s", "文字認識が時間内に終わりませんでした: %s" (killed after the
// time limit, 20 s unless the configuration says otherwise, or when `cancel` fires).
// At most one command per core runs at once; the others wait their turn in order, within the
// same time limit. A wait that `cancel` or the limit ends gives the time-limit error (detail
// "context canceled" / "context deadline exceeded"); one that `giveUp` (the session's end) ends
// gives "文字認識に失敗しました: 接続が切れました". `giveUp` never stops a command that runs.
// With `memory` (a session's), the built-in engine reads only the bands that changed since
// that session's last picture (ocr/reuse.h).
using OCROutput = ocr::Recognised;
task<Result<OCROutput>> ocrRun(const OCRConfig& cfg, std::string image, OnceSignal* cancel = nullptr,
                               OnceSignal* giveUp = nullptr, ocr::BandMemory* memory = nullptr);

struct OCRResult {
  std::string text;
  std::vector<vision::Word> words;
  bool table = false;
  viewer::FramePtr frame;
};
// still: absent counts as true (a fresh still from the device). The session's recognition
// cache answers a picture whose exact bytes were recognised lately, without the engine.
// `cancel` (optional): the caller no longer wants the answer; a recognition that runs is ended
// (the time-limit error).
task<Result<OCRResult>> runOCR(const Server& srv, viewer::Session& s, int x, int y, int w, int h,
                               std::optional<bool> still, OnceSignal* cancel = nullptr);
// The text route's answer: {"count", "text", "words"} (words null when there are none).
Json ocrJson(const OCRResult& o);

// elements.cpp: target location through the layers structure → pixel → text.
struct InputReq;  // input.h
struct Location {
  int x = 0, y = 0;
  std::string via, matched, src;
  double score = 0;
};
task<Result<Location>> locate(const Server& srv, viewer::Session& s, const InputReq& in);

}  // namespace orvik::api
