// Template and screen pictures: PNG and JPEG decoding as an uploaded template goes through it
// (size from the header, full decode, grey decode). Whatever the header promises, the decoders
// must agree with each other and stay inside the size limits.
#include <cstdlib>
#include <string_view>

#include "core/image.h"
#include "vision/gray.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sz = imageSize(in);
  auto img = decodeImage(in);
  if (img) {
    if (img->w <= 0 || img->h <= 0 || int64_t(img->w) * img->h > kMaxImagePixels) std::abort();
    if (img->pix.size() != size_t(img->w) * size_t(img->h) * size_t(img->channels)) std::abort();
    // A picture that decodes has a readable header of the same size.
    if (!sz || sz->w != img->w || sz->h != img->h) std::abort();
  }
  auto grey = decodeGray(in);
  if (grey && (grey->channels != 1 || grey->pix.size() != size_t(grey->w) * size_t(grey->h))) std::abort();
  (void)vision::DecodeGray(in);
  return 0;
}
