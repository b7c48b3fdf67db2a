#pragma once
// Image codecs for the whole program: decoding by content (PNG through libspng, JPEG through
// TurboJPEG), decoding a JPEG straight to grey, JPEG and PNG encoding, cropping, area-average
// resizing, and the exact grey conversion the template search relies on.
//
// Every function here is pure and thread-safe: they run on worker threads, never on the loop.
// Decoded images are bounded (kMaxImagePixels) because the bytes come from devices and callers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvik {

enum class ImageFormat { None, PNG, JPEG };

// Decoded pixels, 8 bits per channel, top row first, row stride exactly w * channels.
//  channels 1: grey; 3: RGB; 4: RGBA with straight (not premultiplied) alpha, as PNG stores it.
struct Image {
  int w = 0;
  int h = 0;
  int channels = 0;
  ImageFormat format = ImageFormat::None;  // what the bytes were; None for images made in memory
  std::vector<uint8_t> pix;

  bool empty() const { return w <= 0 || h <= 0; }
  size_t stride() const { return size_t(w) * size_t(channels); }
  const uint8_t* row(int y) const { return pix.data() + size_t(y) * stride(); }
  uint8_t* row(int y) { return pix.data() + size_t(y) * stride(); }
};

// Decoders refuse pictures with more pixels than this (an 8K screen fits), so a forged header
// cannot make a worker allocate gigabytes.
inline constexpr int64_t kMaxImagePixels = int64_t(1) << 25;
inline constexpr int kMaxImageSide = 32768;

// The format by content: PNG signature or JPEG start-of-image marker; None otherwise.
ImageFormat sniffImage(std::string_view data);

// Decodes a PNG or a JPEG by content. Other bytes fail with "image: unknown format"; broken
// pictures fail with the decoder's complaint ("png: ...", "jpeg: ...").
//  * JPEG: grey JPEGs give 1 channel, colour JPEGs 3 (full-range BT.601 YCbCr to RGB).
//  * PNG: 8-bit-or-less grey without a transparency chunk gives 1 channel; every other PNG
//    gives 4 channels (RGBA, straight alpha). 16-bit samples keep their high byte.
Result<Image> decodeImage(std::string_view data);

// Width and height from the header alone, without decoding the pixels: PNG from IHDR (the
// chunks up to the image data are read and checked as the decoder does), JPEG from the frame
// header, read up to the first scan. Whatever decodeImage refuses before it reaches the pixels
// (unknown format, a broken or truncated header, a picture past the size limits, a CMYK JPEG)
// is refused here with the same message; damage in the image data is not seen.
struct ImageSize {
  int w = 0;
  int h = 0;
};
Result<ImageSize> imageSize(std::string_view data);

// Decodes straight to one grey channel, equal to greyOf(decodeImage(...)). A grey JPEG gives
// its luma plane as stored; a colour JPEG is decoded to its component planes (no RGB image)
// and converted pixel by pixel (the luma plane alone would be off by up to ~50 levels at
// saturated colour edges, where the RGB conversion clips); a PNG goes through greyOf.
Result<Image> decodeGray(std::string_view data);

// The exact grey of every pixel: (19595*R + 38470*G + 7471*B + 32768) >> 24 over 16-bit
// alpha-premultiplied channels (v*257, premultiplied as v*257*A/255). Grey images are copied.
Image greyOf(const Image& img);

// JPEG at quality 1..100 (4:2:0 for colour, grey stays grey; alpha is dropped).
Result<std::string> encodeJPEG(const Image& img, int quality);
Result<std::string> encodeJPEG(const uint8_t* pix, int w, int h, int channels, int quality);

// PNG at the encoder's default settings; grey, RGB and RGBA are written as such (colour and
// transparency kept). An empty image fails with "png: invalid format: invalid image size: WxH".
Result<std::string> encodePNG(const Image& img);

// The sub-image with corners (x0, y0) and (x1, y1), each axis ordered so its smaller coordinate
// is the minimum, intersected with the image. The result is empty (w or h 0) when nothing of
// the image lies inside. Format and channels are kept.
Image crop(const Image& img, int x0, int y0, int x1, int y1);

// The image resampled to w×h by area averaging: every output pixel is the mean of the source
// area it covers, partly covered source pixels counting by the share they lie inside (a box
// filter over the exact footprint). Meant for shrinking, where it keeps thin lines and text as
// grey instead of dropping them as point sampling does; growing an axis gives each output pixel
// the source pixel(s) it lies over. Every channel is averaged alike (alpha too, straight, as
// stored). Channels and format are kept; an empty source or w/h < 1 gives an empty image.
Image resizeArea(const Image& img, int w, int h);

}  // namespace orvik
