#include "core/image.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvik {

namespace {

constexpr unsigned char kPngSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool tooLarge(int64_t w, int64_t h) {
  return w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels;
}

std::string sizeText(int64_t w, int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// One TurboJPEG handle of each kind per worker thread: creating them costs more than a small
// decode, and a handle must never be shared between threads.
struct TjHandles {
  tjhandle dec = nullptr;
  tjhandle enc = nullptr;
  ~TjHandles() {
    if (dec) tjDestroy(dec);
    if (enc) tjDestroy(enc);
  }
};
thread_local TjHandles tls;

tjhandle decoder() {
  if (!tls.dec) tls.dec = tjInitDecompress();
  return tls.dec;
}
tjhandle encoder() {
  if (!tls.enc) tls.enc = tjInitCompress();
  return tls.enc;
}

std::string tjMessage(tjhandle h) {
  const char* m = tjGetErrorStr2(h);
  return std::string("jpeg: ") + (m && *m ? m : "invalid JPEG data");
}

struct JpegHeader {
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
};

Result<JpegHeader> jpegHeader(tjhandle h, std::string_view data) {
  JpegHeader hd;
  if (tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<unsigned long>(data.size()), &hd.w, &hd.h, &hd.subsamp,
                          &hd.colorspace) != 0) {
    return Error(tjMessage(h));
  }
  if (hd.w <= 0 || hd.h <= 0) return Error("jpeg: invalid image size: " + sizeText(hd.w, hd.h));
  if (tooLarge(hd.w, hd.h)) return Error("jpeg: image too large: " + sizeText(hd.w, hd.h));
  if (hd.colorspace == TJCS_CMYK || hd.colorspace == TJCS_YCCK) {
    return Error("jpeg: unsupported colour space (CMYK)");
  }
  return hd;
}

// A warning (for example a truncated file that libjpeg would pad with grey) is a failure
// too: half a screen must not be searched as if it were the whole one.
Result<Image> decodeJpeg(std::string_view data, bool grey) {
  tjhandle h = decoder();
  if (!h) return Error("jpeg: cannot create decoder");
  auto hd = jpegHeader(h, data);
  if (!hd) return hd.err;
  Image img;
  img.w = hd->w;
  img.h = hd->h;
  img.format = ImageFormat::JPEG;
  img.channels = (grey || hd->colorspace == TJCS_GRAY) ? 1 : 3;
  img.pix.resize(img.stride() * size_t(img.h));
  int pf = img.channels == 1 ? TJPF_GRAY : TJPF_RGB;
  // Nearest-neighbour chroma upsampling: faster, and what the reference colour model does.
  // LIMITSCANS bounds the work a hostile progressive file can cause.
  int flags = TJFLAG_FASTUPSAMPLE | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  if (tjDecompress2(h, reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<unsigned long>(data.size()), img.pix.data(), img.w,
                    static_cast<int>(img.stride()), img.h, pf, flags) != 0) {
    return Error(tjMessage(h));
  }
  return img;
}

// libjpeg's YCbCr-to-RGB conversion, table for table, so that a grey decode computed from the
// component planes gives exactly the grey of the RGB decode.
struct YccTables {
  int crR[256], cbB[256];
  int32_t crG[256], cbG[256];
  YccTables() {
    constexpr int32_t kHalf = int32_t(1) << 15;
    auto fix = [](double v) { return int32_t(v * 65536.0 + 0.5); };
    for (int i = 0; i < 256; ++i) {
      const int32_t x = i - 128;
      crR[i] = int((fix(1.40200) * x + kHalf) >> 16);
      cbB[i] = int((fix(1.77200) * x + kHalf) >> 16);
      crG[i] = -fix(0.71414) * x;
      cbG[i] = -fix(0.34414) * x + kHalf;
    }
  }
};

inline uint8_t clamp255(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// A colour JPEG straight to grey: the component planes (no colour conversion by the decoder),
// then per pixel the decoder's own RGB (nearest chroma) and the exact luma formula. Where no
// channel clips this is the luma plane within one level; at saturated edges, where chroma
// pushes a channel out of range, it still equals the grey of the RGB decode.
Result<Image> decodeJpegGreyFromPlanes(tjhandle h, std::string_view data, const JpegHeader& hd) {
  static const YccTables t;
  const int w = hd.w, hh = hd.h;
  // Planes are padded to whole chroma blocks (an odd size gets an extra luma row or column).
  const int yw = tjPlaneWidth(0, w, hd.subsamp), yh = tjPlaneHeight(0, hh, hd.subsamp);
  const int cw = tjPlaneWidth(1, w, hd.subsamp), ch = tjPlaneHeight(1, hh, hd.subsamp);
  if (yw < w || yh < hh || cw <= 0 || ch <= 0) return Error("jpeg: unsupported subsampling");
  std::vector<uint8_t> luma(size_t(yw) * yh), cb(size_t(cw) * ch), cr(size_t(cw) * ch);
  unsigned char* planes[3] = {luma.data(), cb.data(), cr.data()};
  int strides[3] = {yw, cw, cw};
  if (tjDecompressToYUVPlanes(h, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<unsigned long>(data.size()), planes, w, strides, hh,
                              TJFLAG_FASTUPSAMPLE | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    return Error(tjMessage(h));
  }
  Image img;
  img.w = w;
  img.h = hh;
  img.channels = 1;
  img.format = ImageFormat::JPEG;
  img.pix.resize(size_t(w) * hh);
  const int hf = tjMCUWidth[hd.subsamp] / 8, vf = tjMCUHeight[hd.subsamp] / 8;
  for (int y = 0; y < hh; ++y) {
    uint8_t* row = img.pix.data() + size_t(y) * w;
    const uint8_t* lrow = luma.data() + size_t(y) * yw;
    const uint8_t* cbr = cb.data() + size_t(y / vf) * cw;
    const uint8_t* crr = cr.data() + size_t(y / vf) * cw;
    for (int x = 0; x < w; ++x) {
      const int Y = lrow[x], b = cbr[x / hf], r = crr[x / hf];
      const uint32_t R = clamp255(Y + t.crR[r]) * 257u;
      const uint32_t G = clamp255(Y + int((t.cbG[b] + t.crG[r]) >> 16)) * 257u;
      const uint32_t B = clamp255(Y + t.cbB[b]) * 257u;
      row[x] = uint8_t((19595u * R + 38470u * G + 7471u * B + 32768u) >> 24);
    }
  }
  return img;
}

struct SpngCtx {
  spng_ctx* c;
  explicit SpngCtx(int flags) : c(spng_ctx_new(flags)) {}
  ~SpngCtx() {
    if (c) spng_ctx_free(c);
  }
};

std::string pngMessage(int rc) { return std::string("png: ") + spng_strerror(rc); }

struct PngHeader {
  spng_ihdr ihdr{};
  bool grey8 = false;
  int fmt = 0;
  size_t size = 0;  // of the decoded pixels
};

// Everything before the image data: the signature, IHDR, the chunks up to the first IDAT (their
// checksums included) and the size limits.
Result<PngHeader> pngHeader(spng_ctx* c, std::string_view data) {
  spng_set_image_limits(c, kMaxImageSide, kMaxImageSide);
  // Ancillary chunks are never used here; bound what a hostile file can make us keep.
  spng_set_chunk_limits(c, size_t(64) << 20, size_t(64) << 20);
  int rc = spng_set_png_buffer(c, data.data(), data.size());
  if (rc) return Error(pngMessage(rc));
  PngHeader hd;
  rc = spng_get_ihdr(c, &hd.ihdr);
  if (rc) return Error(pngMessage(rc));
  if (tooLarge(hd.ihdr.width, hd.ihdr.height)) {
    return Error("png: image too large: " + sizeText(hd.ihdr.width, hd.ihdr.height));
  }
  spng_trns trns{};
  bool hasTrns = spng_get_trns(c, &trns) == 0;
  hd.grey8 = hd.ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && hd.ihdr.bit_depth <= 8 && !hasTrns;
  hd.fmt = hd.grey8 ? SPNG_FMT_G8 : SPNG_FMT_RGBA8;
  rc = spng_decoded_image_size(c, hd.fmt, &hd.size);
  if (rc) return Error(pngMessage(rc));
  return hd;
}

Result<Image> decodePng(std::string_view data) {
  SpngCtx ctx(0);
  if (!ctx.c) return Error("png: cannot create decoder");
  auto hd = pngHeader(ctx.c, data);
  if (!hd) return hd.err;
  const spng_ihdr& ihdr = hd->ihdr;
  const bool grey8 = hd->grey8;
  const int fmt = hd->fmt;
  const size_t size = hd->size;
  Image img;
  img.w = static_cast<int>(ihdr.width);
  img.h = static_cast<int>(ihdr.height);
  img.channels = grey8 ? 1 : 4;
  img.format = ImageFormat::PNG;
  if (size != img.stride() * size_t(img.h)) return Error("png: unexpected decoded size");
  img.pix.resize(size);
  int rc = spng_decode_image(ctx.c, img.pix.data(), size, fmt, grey8 ? 0 : SPNG_DECODE_TRNS);
  if (rc) return Error(pngMessage(rc));
  return img;
}

}  // namespace

ImageFormat sniffImage(std::string_view data) {
  if (data.size() >= sizeof kPngSig && std::memcmp(data.data(), kPngSig, sizeof kPngSig) == 0) {
    return ImageFormat::PNG;
  }
  if (data.size() >= 2 && uint8_t(data[0]) == 0xFF && uint8_t(data[1]) == 0xD8) {
    return ImageFormat::JPEG;
  }
  return ImageFormat::None;
}

Result<Image> decodeImage(std::string_view data) {
  switch (sniffImage(data)) {
    case ImageFormat::PNG: return decodePng(data);
    case ImageFormat::JPEG: return decodeJpeg(data, false);
    default: return Error("image: unknown format");
  }
}

Result<ImageSize> imageSize(std::string_view data) {
  switch (sniffImage(data)) {
    case ImageFormat::PNG: {
      // The decoder's own reading up to the image data, without decoding it.
      SpngCtx ctx(0);
      if (!ctx.c) return Error("png: cannot create decoder");
      auto hd = pngHeader(ctx.c, data);
      if (!hd) return hd.err;
      return ImageSize{static_cast<int>(hd->ihdr.width), static_cast<int>(hd->ihdr.height)};
    }
    case ImageFormat::JPEG: {
      tjhandle h = decoder();
      if (!h) return Error("jpeg: cannot create decoder");
      auto hd = jpegHeader(h, data);
      if (!hd) return hd.err;
      return ImageSize{hd->w, hd->h};
    }
    default: return Error("image: unknown format");
  }
}

Result<Image> decodeGray(std::string_view data) {
  switch (sniffImage(data)) {
    case ImageFormat::JPEG: {
      tjhandle h = decoder();
      if (!h) return Error("jpeg: cannot create decoder");
      auto hd = jpegHeader(h, data);
      if (!hd) return hd.err;
      if (hd->colorspace == TJCS_YCbCr && hd->subsamp != TJSAMP_GRAY) {
        return decodeJpegGreyFromPlanes(h, data, *hd);
      }
      if (hd->colorspace == TJCS_GRAY) return decodeJpeg(data, true);
      auto img = decodeJpeg(data, false);  // RGB-coded JPEG: convert like any colour image
      if (!img) return img.err;
      return greyOf(*img);
    }
    case ImageFormat::PNG: {
      auto img = decodePng(data);
      if (!img) return img.err;
      if (img->channels == 1) return img;
      return greyOf(*img);
    }
    default: return Error("image: unknown format");
  }
}

Image greyOf(const Image& img) {
  Image out;
  out.w = img.w;
  out.h = img.h;
  out.channels = 1;
  out.format = img.format;
  size_t n = size_t(std::max(img.w, 0)) * size_t(std::max(img.h, 0));
  if (img.channels == 1) {
    out.pix.assign(img.pix.begin(), img.pix.begin() + std::min(n, img.pix.size()));
    return out;
  }
  out.pix.resize(n);
  const uint8_t* p = img.pix.data();
  uint8_t* o = out.pix.data();
  if (img.channels == 3) {
    for (size_t i = 0; i < n; ++i, p += 3) {
      uint32_t r = p[0] * 257u, g = p[1] * 257u, b = p[2] * 257u;
      o[i] = uint8_t((19595u * r + 38470u * g + 7471u * b + 32768u) >> 24);
    }
  } else if (img.channels == 4) {
    for (size_t i = 0; i < n; ++i, p += 4) {
      uint32_t a = p[3];
      // Straight alpha to 16-bit premultiplied, exactly as the colour model of the reference
      // converts it; transparent pixels become black.
      uint32_t r = p[0] * 257u * a / 255u, g = p[1] * 257u * a / 255u, b = p[2] * 257u * a / 255u;
      o[i] = uint8_t((19595u * r + 38470u * g + 7471u * b + 32768u) >> 24);
    }
  } else {
    out.pix.assign(n, 0);
  }
  return out;
}

Result<std::string> encodeJPEG(const uint8_t* pix, int w, int h, int channels, int quality) {
  if (w <= 0 || h <= 0 || w > 65535 || h > 65535) {
    return Error("jpeg: invalid image size: " + sizeText(w, h));
  }
  int pf;
  switch (channels) {
    case 1: pf = TJPF_GRAY; break;
    case 3: pf = TJPF_RGB; break;
    case 4: pf = TJPF_RGBA; break;
    default: return Error("jpeg: unsupported pixel layout");
  }
  tjhandle hnd = encoder();
  if (!hnd) return Error("jpeg: cannot create encoder");
  quality = std::clamp(quality, 1, 100);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(hnd, pix, w, w * channels, h, pf, &buf, &size,
                       channels == 1 ? TJSAMP_GRAY : TJSAMP_420, quality, 0);
  if (rc != 0) {
    if (buf) tjFree(buf);
    return Error(tjMessage(hnd));
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  if (img.pix.size() < img.stride() * size_t(std::max(img.h, 0))) {
    return Error("jpeg: invalid image size: " + sizeText(img.w, img.h));
  }
  return encodeJPEG(img.pix.data(), img.w, img.h, img.channels, quality);
}

Result<std::string> encodePNG(const Image& img) {
  if (img.empty() || img.pix.size() < img.stride() * size_t(img.h)) {
    return Error("png: invalid format: invalid image size: " + sizeText(img.w, img.h));
  }
  uint8_t colorType;
  switch (img.channels) {
    case 1: colorType = SPNG_COLOR_TYPE_GRAYSCALE; break;
    case 3: colorType = SPNG_COLOR_TYPE_TRUECOLOR; break;
    case 4: colorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA; break;
    default: return Error("png: unsupported pixel layout");
  }
  SpngCtx ctx(SPNG_CTX_ENCODER);
  if (!ctx.c) return Error("png: cannot create encoder");
  spng_set_option(ctx.c, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(img.w);
  ihdr.height = static_cast<uint32_t>(img.h);
  ihdr.bit_depth = 8;
  ihdr.color_type = colorType;
  int rc = spng_set_ihdr(ctx.c, &ihdr);
  if (rc) return Error(pngMessage(rc));
  rc = spng_encode_image(ctx.c, img.pix.data(), img.stride() * size_t(img.h), SPNG_FMT_PNG,
                         SPNG_ENCODE_FINALIZE);
  if (rc) return Error(pngMessage(rc));
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.c, &len, &err);
  if (!buf || err) {
    std::free(buf);
    return Error(pngMessage(err ? err : SPNG_EINTERNAL));
  }
  std::string out(static_cast<const char*>(buf), len);
  std::free(buf);
  return out;
}

Image crop(const Image& img, int x0, int y0, int x1, int y1) {
  int64_t ax = std::min<int64_t>(x0, x1), bx = std::max<int64_t>(x0, x1);
  int64_t ay = std::min<int64_t>(y0, y1), by = std::max<int64_t>(y0, y1);
  ax = std::clamp<int64_t>(ax, 0, std::max(img.w, 0));
  bx = std::clamp<int64_t>(bx, 0, std::max(img.w, 0));
  ay = std::clamp<int64_t>(ay, 0, std::max(img.h, 0));
  by = std::clamp<int64_t>(by, 0, std::max(img.h, 0));
  Image out;
  out.channels = img.channels;
  out.format = img.format;
  if (ax >= bx || ay >= by) return out;
  out.w = int(bx - ax);
  out.h = int(by - ay);
  out.pix.resize(out.stride() * size_t(out.h));
  size_t rowBytes = out.stride();
  for (int y = 0; y < out.h; ++y) {
    std::memcpy(out.row(y), img.row(int(ay) + y) + size_t(ax) * size_t(img.channels), rowBytes);
  }
  return out;
}

}  // namespace orvik
