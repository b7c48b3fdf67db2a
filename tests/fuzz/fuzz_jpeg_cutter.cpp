// The cutter of ffmpeg's output into JPEG images. The output arrives in reads of any size, so
// the same bytes are fed once whole and once in the chunks the input chooses: both must give
// the same images, each from a start marker through the first end marker after it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "viewer/h264.h"

using namespace orvik;

namespace {
std::vector<std::string> cut(const std::vector<std::string>& chunks) {
  viewer::JpegCutter c;
  std::vector<std::string> out;
  for (const auto& ch : chunks) c.feed(ch, [&](std::string img) { out.push_back(std::move(img)); });
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::vector<std::string> chunks;
  std::string whole;
  while (fdp.remaining_bytes() > 0) {
    size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 64);
    chunks.push_back(fdp.ConsumeBytesAsString(n));
    whole += chunks.back();
  }
  auto a = cut({whole});
  auto b = cut(chunks);
  if (a != b) std::abort();
  for (const auto& img : a) {
    if (img.size() < 4 || uint8_t(img[0]) != 0xFF || uint8_t(img[1]) != 0xD8 || uint8_t(img[img.size() - 2]) != 0xFF ||
        uint8_t(img.back()) != 0xD9)
      std::abort();
    // The first end marker after the start marker ends the image.
    if (img.substr(2, img.size() - 4).find("\xFF\xD9") != std::string::npos &&
        img.find("\xFF\xD9", 2) != img.size() - 2)
      std::abort();
  }
  (void)viewer::withoutLeadingDelimiter(whole);
  return 0;
}
