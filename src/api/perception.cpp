// What the perception endpoints share: their two identified errors, the mapping of perception
// errors to HTTP statuses, and score rounding.
#include <cmath>

#include "api/perception.h"

namespace orvik::api {

Error errNoFrame() { return Error(ErrCode::NoFrame, "まだ 1 枚も画面が来ていません", ErrKind::NoFrame); }

Error ErrOCRNotConfigured() {
  return Error(ErrCode::OcrUnavailable,
               "文字認識が設定されていません。Orvik Remote for Agent の起動時に --ocr を付けてください。\n"
               "  例) orvik-remote-agent serve --ocr \"tesseract stdin stdout -l jpn+eng --psm 6 tsv\"\n"
               "  tesseract は別途入れます(Debian/Ubuntu: apt install tesseract-ocr tesseract-ocr-jpn / macOS: brew "
               "install tesseract tesseract-lang)",
               ErrKind::OCRNotConfigured);
}

int errCode(const Error& e) {
  // Identity first, so a wrapped error keeps its status whatever its text became.
  if (e.is(ErrKind::OCRNotConfigured)) return 501;
  if (e.is(ErrKind::NoFrame)) return 503;
  if (e.msg.find("見つかりませんでした") != std::string::npos) return 404;
  return 400;
}

double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace orvik::api
