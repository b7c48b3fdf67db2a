#pragma once
// The recognition worker: a long-lived process started by the pool from the program's own
// binary (the hidden command `ocr-worker LANGS`). It loads the language models once, then
// answers requests on standard input and output (ocr/protocol.h) until its input ends.
#include <string>
#include <utility>
#include <vector>

#include "ocr/lept.h"
#include "ocr/protocol.h"

namespace tesseract {
class TessBaseAPI;
}

namespace orvik::ocr {

// The hidden command's word. Not listed in the usage text: only the pool starts it.
inline constexpr const char* kWorkerCommand = "ocr-worker";

// args: the languages ("jpn+eng" when absent). Returns the process's exit status: 0 when the
// input ended, 1 when the models could not be loaded, 2 on a broken request stream.
int workerMain(const std::vector<std::string>& args);

// The picture of one request as the engine is given it: decoded, made opaque, and cut to the
// requested band. `pix` is set when reading succeeded; otherwise `failure` says why.
struct RequestImage {
  UniquePix pix;
  int width = 0;  // of the whole decoded image
  std::string failure;
};
RequestImage readRequestImage(const std::string& image, const RequestHead& h);

// The word table of one picture (header line first, boxes in the picture's pixels), or the
// reason it could not be made. Small text is read on a prepared copy (ocr/prepare.h).
std::pair<bool, std::string> readWords(tesseract::TessBaseAPI& api, Pix* pix);

}  // namespace orvik::ocr
