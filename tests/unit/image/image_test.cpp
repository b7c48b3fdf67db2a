// Image codecs: decoding by content, straight-to-grey JPEG, the exact grey formula, encoders,
// cropping, bounds on hostile headers, and use from several threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include <turbojpeg.h>

#include "core/image.h"

namespace orvik {
namespace {

// A colourful, desktop-like RGB picture: flat panels, saturated buttons, gradients, thin lines.
Image colourful(int w = 320, int h = 200) {
  Image img;
  img.w = w;
  img.h = h;
  img.channels = 3;
  img.pix.resize(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + size_t(x) * 3;
      // The panel index grows by one every 40 columns and every 50 rows. At (90, 70) it is 2 + 1 =
      // 3, the blue entry.
      int panel = (x / 40 + y / 50) % 6;
      static const uint8_t colours[6][3] = {{240, 240, 240}, {220, 30, 40},  {30, 160, 60},
                                            {20, 60, 200},   {250, 200, 20}, {90, 90, 90}};
      p[0] = colours[panel][0];
      p[1] = colours[panel][1];
      p[2] = colours[panel][2];
      if (y % 50 < 12) {  // a gradient title strip
        // x is below w, so the red ramp stays under 255. The green value wraps in the cast to a
        // byte: row 150 gives 750, stored as 238.
        p[0] = uint8_t(x * 255 / w);
        p[1] = uint8_t(y * 5);
        p[2] = uint8_t(255 - x * 255 / w);
      }
      // Drawn last so that the lines also cross the gradient strips. Single dark pixels beside
      // saturated colour are the hard case for JPEG with reduced colour resolution.
      if (x % 17 == 0 || y % 23 == 0) p[0] = p[1] = p[2] = 10;  // thin dark lines
    }
  }
  return img;
}

Image rgba(int w, int h) {
  Image img;
  img.w = w;
  img.h = h;
  img.channels = 4;
  img.pix.resize(size_t(w) * h * 4);
  // The i / 7 term shifts the pattern slowly, since i * 37 alone would repeat every 256 bytes.
  // Alpha is filled like the other channels, so the picture holds many partly transparent pixels.
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = uint8_t((i * 37 + i / 7) & 0xFF);
  return img;
}

Image grey(int w, int h) {
  Image img;
  img.w = w;
  img.h = h;
  img.channels = 1;
  img.pix.resize(size_t(w) * h);
  // 13 is odd, so 256 pixels in a row all have different values. The 10x8 picture of the crop test
  // therefore has no two equal pixels, and a crop taken from the wrong place cannot match by
  // chance.
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = uint8_t((i * 13) & 0xFF);
  return img;
}

TEST(ImageCodec, PngRoundTripKeepsLayoutAndPixels) {
  struct Case {
    const char* name;
    Image img;
    // Three-channel input comes back with four channels, so this count can differ from that of
    // img. Grey and RGBA keep theirs.
    int decodedChannels;
  };
  Case cases[] = {{"grey", grey(33, 17), 1}, {"rgba", rgba(31, 9), 4}, {"rgb", colourful(40, 30), 4}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = encodePNG(c.img);
    ASSERT_TRUE(png.ok()) << png.err.msg;
    EXPECT_EQ(sniffImage(*png), ImageFormat::PNG);
    auto back = decodeImage(*png);
    ASSERT_TRUE(back.ok()) << back.err.msg;
    EXPECT_EQ(back->w, c.img.w);
    EXPECT_EQ(back->h, c.img.h);
    EXPECT_EQ(back->format, ImageFormat::PNG);
    ASSERT_EQ(back->channels, c.decodedChannels);
    for (int y = 0; y < c.img.h; ++y) {
      for (int x = 0; x < c.img.w; ++x) {
        for (int k = 0; k < c.img.channels; ++k) {
          // Each side is indexed with its own channel count: for the RGB case channel k of pixel x
          // is at x * 4 + k in the decoded row and at x * 3 + k in the source. The comparison
          // covers only the channels the source has.
          ASSERT_EQ(back->row(y)[x * back->channels + k], c.img.row(y)[x * c.img.channels + k])
              << x << "," << y << " channel " << k;
        }
        if (c.img.channels == 3) {
          // The alpha that an RGB source did not have must come back as fully opaque.
          ASSERT_EQ(back->row(y)[x * 4 + 3], 255);
        }
      }
    }
  }
}

TEST(ImageCodec, JpegRoundTripIsCloseAndKeepsGrey) {
  Image src = colourful();
  auto jpg = encodeJPEG(src, 92);
  ASSERT_TRUE(jpg.ok()) << jpg.err.msg;
  EXPECT_EQ(sniffImage(*jpg), ImageFormat::JPEG);
  auto back = decodeImage(*jpg);
  ASSERT_TRUE(back.ok()) << back.err.msg;
  ASSERT_EQ(back->channels, 3);
  ASSERT_EQ(back->w, src.w);
  double err = 0;
  // One index walks both buffers, which works only while the channel count and the width are
  // equal, as asserted above. The error is averaged over all samples, so large errors at the thin
  // lines are outweighed by the flat panels.
  for (size_t i = 0; i < src.pix.size(); ++i) err += std::abs(int(src.pix[i]) - int(back->pix[i]));
  EXPECT_LT(err / double(src.pix.size()), 10.0);  // lossy (thin lines on 4:2:0 colour), but close

  auto gj = encodeJPEG(grey(64, 48), 92);
  ASSERT_TRUE(gj.ok());
  auto gb = decodeImage(*gj);
  ASSERT_TRUE(gb.ok());
  // A one-channel image stays one channel through JPEG and is not widened to RGB.
  EXPECT_EQ(gb->channels, 1);

  auto lo = encodeJPEG(src, 20);
  ASSERT_TRUE(lo.ok());
  // Shows that the quality argument reaches the encoder: the same picture at 20 must take fewer
  // bytes than at 92.
  EXPECT_LT(lo->size(), jpg->size());
}

TEST(ImageCodec, GreyFormulaOverPremultipliedChannels) {
  struct Case {
    uint8_t r, g, b, a;
    uint8_t want;
  };
  // The results follow the weights 0.299, 0.587 and 0.114 after scaling by alpha. For {200, 100,
  // 50, 200} the weighted sum is 59.8 + 58.7 + 5.7 = 124.2, and 124.2 * 200 / 255 is about 97.4,
  // giving 97.
  const Case cases[] = {
      {255, 0, 0, 255, 76},   {0, 255, 0, 255, 150},    {0, 0, 255, 255, 29},
      {255, 255, 255, 255, 255}, {255, 255, 255, 0, 0},  // transparent counts as black
      {255, 255, 255, 128, 128}, {200, 100, 50, 200, 97}, {12, 34, 56, 255, 30},
  };
  Image img;
  img.w = int(std::size(cases));
  img.h = 1;
  img.channels = 4;
  // Each case becomes one pixel of a single-row image, so g.pix[i] is the answer to cases[i].
  for (const Case& c : cases) img.pix.insert(img.pix.end(), {c.r, c.g, c.b, c.a});
  Image g = greyOf(img);
  ASSERT_EQ(g.channels, 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(g.pix[i], cases[i].want) << i;

  Image gi = grey(5, 3);
  EXPECT_EQ(greyOf(gi).pix, gi.pix);  // grey keeps its values
}

TEST(ImageCodec, GreyDecodeEqualsTheFormulaOnTheColourDecode) {
  for (int q : {92, 75}) {
    auto jpg = encodeJPEG(colourful(), q);
    ASSERT_TRUE(jpg.ok());
    auto full = decodeImage(*jpg);
    auto direct = decodeGray(*jpg);
    ASSERT_TRUE(full.ok() && direct.ok());
    ASSERT_EQ(direct->channels, 1);
    Image viaFormula = greyOf(*full);
    int worst = 0;
    for (size_t i = 0; i < viaFormula.pix.size(); ++i) {
      // Keeps the largest difference instead of asserting each pixel, so that a failure tells by
      // how many levels the direct grey path is off. The required difference is zero, so a change
      // in either path or in the rounding of greyOf shows here.
      worst = std::max(worst, std::abs(int(viaFormula.pix[i]) - int(direct->pix[i])));
    }
    EXPECT_EQ(worst, 0) << "quality " << q;
  }
  // Other chroma subsamplings (the encoder above always writes 4:2:0).
  Image src0 = colourful(101, 67);  // odd sizes: partial chroma blocks
  for (int samp : {TJSAMP_444, TJSAMP_422, TJSAMP_440, TJSAMP_411}) {
    tjhandle h = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // buf starts as null, so TurboJPEG allocates the output itself. The bytes are copied into jpg
    // before tjFree releases that buffer.
    ASSERT_EQ(tjCompress2(h, src0.pix.data(), src0.w, src0.w * 3, src0.h, TJPF_RGB, &buf, &size,
                          samp, 85, 0), 0);
    std::string jpg(reinterpret_cast<char*>(buf), size);
    tjFree(buf);
    tjDestroy(h);
    auto full = decodeImage(jpg);
    auto direct = decodeGray(jpg);
    ASSERT_TRUE(full.ok() && direct.ok()) << samp;
    EXPECT_EQ(direct->pix, greyOf(*full).pix) << "subsampling " << samp;
  }
  // PNG goes through the exact formula.
  Image src = rgba(20, 10);
  auto png = encodePNG(src);
  auto g = decodeGray(*png);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->pix, greyOf(src).pix);
}

TEST(ImageCodec, RefusesWhatIsNotAPicture) {
  auto png = encodePNG(rgba(8, 8));
  auto jpg = encodeJPEG(colourful(64, 64), 80);
  ASSERT_TRUE(png.ok() && jpg.ok());
  struct Case {
    const char* name;
    std::string bytes;
    const char* prefix;
  };
  // The eight signature bytes of a PNG, or the first marker of a JPEG, are enough to choose a
  // decoder. Those inputs must therefore fail with that decoder's prefix and not as an unknown
  // format. The GIF bytes contain zeros, so their length is given explicitly.
  const Case cases[] = {
      {"gif", std::string("GIF89a\x01\x00\x01\x00", 10), "image: unknown format"},
      {"text", "hello", "image: unknown format"},
      {"empty", "", "image: unknown format"},
      {"truncated png", png->substr(0, png->size() / 2), "png: "},
      {"png header only", png->substr(0, 8), "png: "},
      {"truncated jpeg", jpg->substr(0, jpg->size() / 2), "jpeg: "},
      {"jpeg marker only", std::string("\xFF\xD8"), "jpeg: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeImage(c.bytes);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(r.err.msg.rfind(c.prefix, 0), 0u) << r.err.msg;
    EXPECT_FALSE(decodeGray(c.bytes).ok());
  }
}

// Computes the CRC-32 that PNG uses, bit by bit without a table: start with all ones, work from
// the low bit, complement at the end. It lets the tests forge a header whose checksum is still
// valid.
uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Writes v with the highest byte first, as PNG stores numbers: 30000 is 0x7530 and becomes 00 00
// 75 30. The string must already hold at least at + 4 bytes.
void put32(std::string& s, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) s[at + k] = char((v >> (24 - 8 * k)) & 0xFF);
}

TEST(ImageCodec, RefusesForgedHugeDimensions) {
  // PNG: rewrite IHDR to 30000 x 30000 (9e8 pixels) with a valid CRC.
  auto png = encodePNG(rgba(4, 4));
  ASSERT_TRUE(png.ok());
  std::string p = *png;
  put32(p, 16, 30000);
  put32(p, 20, 30000);
  // After the 8-byte signature and the 4-byte length, the chunk type starts at 12, the width at 16
  // and the height at 20. The checksum at 29 covers the 17 bytes from the type on, so it has to be
  // computed after both sizes are written. With a stale checksum the picture could be refused for
  // that and not for its size.
  put32(p, 29, crc32(reinterpret_cast<const uint8_t*>(p.data()) + 12, 17));
  auto r = decodeImage(p);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.msg.find("too large"), std::string::npos) << r.err.msg;

  // JPEG: rewrite the frame header to 60000 x 60000.
  auto jpg = encodeJPEG(colourful(16, 16), 80);
  ASSERT_TRUE(jpg.ok());
  std::string j = *jpg;
  // Finds the baseline frame header. Two length bytes and one precision byte follow the marker,
  // which puts the height at offset 5 and the width at 7, high byte first: 0xEA60 is 60000.
  size_t sof = j.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  j[sof + 5] = char(0xEA), j[sof + 6] = char(0x60);  // height 60000
  j[sof + 7] = char(0xEA), j[sof + 8] = char(0x60);  // width 60000
  auto rj = decodeImage(j);
  ASSERT_FALSE(rj.ok());
  EXPECT_NE(rj.err.msg.find("too large"), std::string::npos) << rj.err.msg;
}

// A JPEG straight from TurboJPEG, for the layouts encodeJPEG does not make.
std::string tjJpeg(const Image& img, int pf, int subsamp, int flags) {
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(h, img.pix.data(), img.w, 0, img.h, pf, &buf, &size, subsamp, 85, flags);
  // A failed compression gives an empty string instead of a test failure here, so the caller has
  // to check for it.
  std::string out = rc == 0 ? std::string(reinterpret_cast<const char*>(buf), size) : std::string();
  tjFree(buf);
  tjDestroy(h);
  return out;
}

TEST(ImageSize, TheHeaderGivesWhatTheFullDecoderGives) {
  Image cmykPix = rgba(40, 30);  // four bytes a pixel read as C, M, Y, K
  std::string hugePng = *encodePNG(rgba(4, 4));
  put32(hugePng, 16, 30000);
  put32(hugePng, 20, 30000);
  put32(hugePng, 29, crc32(reinterpret_cast<const uint8_t*>(hugePng.data()) + 12, 17));
  std::string badCrc = *encodePNG(rgba(4, 4));
  // Byte 29 is the first byte of the IHDR checksum. XOR with a non-zero value always changes it,
  // while the sizes before it stay as they were.
  badCrc[29] = char(badCrc[29] ^ 0x55);
  std::string withApp1 = *encodeJPEG(colourful(50, 40), 80);
  // The inserted segment goes right after the two-byte start marker. Its length field, 0xEA60 =
  // 60000, counts its own two bytes, so 59998 bytes of content follow. A size reader has to step
  // over all of it to reach the frame header.
  withApp1.insert(2, std::string("\xFF\xE1\xEA\x60", 4) + std::string(60000 - 2, 'e'));  // a 60 KB APP1 first
  const std::string png = *encodePNG(colourful(300, 200)), jpg = *encodeJPEG(colourful(333, 77), 80);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"png rgb", png},
      {"png rgba 1x1", *encodePNG(rgba(1, 1))},
      {"png rgba odd", *encodePNG(rgba(37, 19))},
      {"png grey wide", *encodePNG(grey(640, 1))},
      {"jpeg 4:2:0 odd size", jpg},
      {"jpeg grey", *encodeJPEG(grey(64, 48), 90)},
      {"jpeg 4:4:4", tjJpeg(colourful(65, 33), TJPF_RGB, TJSAMP_444, 0)},
      {"jpeg 4:2:2", tjJpeg(colourful(64, 64), TJPF_RGB, TJSAMP_422, 0)},
      {"jpeg progressive", tjJpeg(colourful(321, 201), TJPF_RGB, TJSAMP_420, TJFLAG_PROGRESSIVE)},
      {"jpeg with a large segment before its frame header", withApp1},
      {"jpeg cmyk", tjJpeg(cmykPix, TJPF_CMYK, TJSAMP_444, 0)},
      {"png too large", hugePng},
      {"png with a broken header checksum", badCrc},
      {"png cut inside its header", png.substr(0, 20)},
      {"png signature only", png.substr(0, 8)},
      {"jpeg cut before its frame header", jpg.substr(0, 40)},
      {"jpeg marker only", std::string("\xFF\xD8")},
      {"gif", std::string("GIF89a\x01\x00\x01\x00", 10)},
      {"text", "hello"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards against a tjJpeg call that failed: its empty string would be refused by both readers,
    // and the case would pass without testing its layout.
    ASSERT_FALSE(c.bytes.empty() && std::string(c.name) != "empty");
    auto full = decodeImage(c.bytes);
    auto head = imageSize(c.bytes);
    // Both readers must agree on acceptance as well as on size, so a caller that looks at the
    // header first gets the same verdict as from a full decode.
    ASSERT_EQ(head.ok(), full.ok()) << (full.ok() ? head.err.msg : full.err.msg);
    if (full.ok()) {
      EXPECT_EQ(head->w, full->w);
      EXPECT_EQ(head->h, full->h);
    } else {
      EXPECT_EQ(head.err.msg, full.err.msg);  // refused for the same reason
    }
  }
  // What lies after the header is not read: a picture cut short still tells its size, where
  // the full decoder refuses it.
  for (const std::string& cut : {png.substr(0, png.size() / 2), jpg.substr(0, jpg.size() / 2)}) {
    EXPECT_FALSE(decodeImage(cut).ok());
    auto head = imageSize(cut);
    ASSERT_TRUE(head.ok()) << head.err.msg;
    // The first byte of a PNG is 0x89, which tells the two cut pictures apart: the PNG was made
    // 300 wide and the JPEG 333.
    EXPECT_EQ(head->w, cut[0] == '\x89' ? 300 : 333);
  }
}

TEST(ImageCodec, CropOrdersCornersAndClipsToTheImage) {
  Image src = grey(10, 8);
  struct Case {
    int x0, y0, x1, y1;
    int wantX, wantY, wantW, wantH;  // wantW 0: empty
  };
  // The second corner is exclusive: 2,3 to 6,7 is 4 by 4. Clipping 8,6 to 20,20 against the 10x8
  // image leaves 2 by 2. A rectangle without width, or one wholly outside, gives an empty image.
  const Case cases[] = {
      {2, 3, 6, 7, 2, 3, 4, 4},     {6, 7, 2, 3, 2, 3, 4, 4},  // reversed corners
      {-10, -10, 10, 10, 0, 0, 10, 8}, {8, 6, 20, 20, 8, 6, 2, 2},
      {20, 20, 30, 30, 0, 0, 0, 0},  {-5, 2, -1, 4, 0, 0, 0, 0}, {3, 3, 3, 5, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1);
    Image out = crop(src, c.x0, c.y0, c.x1, c.y1);
    if (c.wantW == 0) {
      EXPECT_TRUE(out.empty());
      // An empty crop is not an error by itself. The encoder is what refuses it, and its message
      // has to name the invalid size.
      auto png = encodePNG(out);
      ASSERT_FALSE(png.ok());
      EXPECT_EQ(png.err.msg.rfind("png: invalid format: invalid image size: ", 0), 0u);
      continue;
    }
    ASSERT_EQ(out.w, c.wantW);
    ASSERT_EQ(out.h, c.wantH);
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x) ASSERT_EQ(out.row(y)[x], src.row(c.wantY + y)[c.wantX + x]);
  }
  Image colour = rgba(6, 6);
  Image part = crop(colour, 1, 1, 3, 4);
  ASSERT_EQ(part.channels, 4);
  // Adding 4 skips one RGBA pixel of row 1, which is the corner 1,1. The crop is two pixels wide,
  // so eight bytes make up the whole row.
  EXPECT_EQ(std::memcmp(part.row(0), colour.row(1) + 4, 8), 0);
}

// ---- area-average resizing ----

// An image of `ch` channels whose pixel (x, y) channel c is f(x, y, c).
template <class F>
Image made(int w, int h, int ch, F f) {
  Image img;
  img.w = w;
  img.h = h;
  img.channels = ch;
  img.pix.resize(size_t(w) * h * ch);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) img.row(y)[size_t(x) * ch + c] = uint8_t(f(x, y, c));
  return img;
}

TEST(ImageResize, EachOutputPixelIsTheMeanOfTheAreaItCovers) {
  // Whole-pixel footprints in every channel layout: 2x2 and 1x4 blocks are averaged exactly
  // (halves rounded up); thirds cannot be held exactly in fixed point, so 3x2 blocks are within
  // one level of the exact mean.
  for (int ch : {1, 2, 3, 4}) {
    SCOPED_TRACE(testing::Message() << ch << " channels");
    Image src = made(12, 8, ch, [](int x, int y, int c) { return (x * 37 + y * 101 + c * 59 + x * y * 7) % 256; });
    for (auto [fx, fy] : {std::pair{2, 2}, std::pair{3, 2}, std::pair{1, 4}}) {
      Image out = resizeArea(src, 12 / fx, 8 / fy);
      ASSERT_EQ(out.w, 12 / fx);
      ASSERT_EQ(out.h, 8 / fy);
      ASSERT_EQ(out.channels, ch);
      for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x)
          for (int c = 0; c < ch; ++c) {
            // Adds up the source block directly, independent of the resizer. The exact check
            // computes (2 * sum + n) / (2 * n), which rounds halves up in integers: a sum of 10
            // over 4 pixels is 2.5 and gives 24 / 8 = 3.
            int sum = 0;
            for (int dy = 0; dy < fy; ++dy)
              for (int dx = 0; dx < fx; ++dx) sum += src.row(y * fy + dy)[size_t(x * fx + dx) * ch + c];
            const int n = fx * fy, got = out.row(y)[size_t(x) * ch + c];
            // Comparing got * n with sum avoids a division: a difference of at most n means at
            // most one level from the exact mean.
            if (fx == 3) ASSERT_LE(std::abs(got * n - sum), n) << "3x2 at " << x << "," << y;
            else ASSERT_EQ(got, (2 * sum + n) / (2 * n)) << fx << "x" << fy << " at " << x << "," << y;
          }
    }
  }
}

TEST(ImageResize, PartlyCoveredPixelsCountByTheirShare) {
  // 1920 -> 1280 (2/3): output 2k covers source 3k and half of 3k+1, output 2k+1 the other half
  // and 3k+2. Columns repeating 0, 90, 180 (and other values per channel) give 30 and 150.
  Image src = made(1920, 1080, 3, [](int x, int y, int c) {
    static const int v[3][3] = {{0, 90, 180}, {255, 0, 30}, {60, 60, 240}};
    (void)y;
    return v[c][x % 3];
  });
  Image out = resizeArea(src, 1280, 720);
  ASSERT_EQ(out.w, 1280);
  ASSERT_EQ(out.h, 720);
  // For the second channel the columns 255, 0, 30 give (510 + 0) / 3 = 170 and (0 + 60) / 3 = 20.
  // Every value divides evenly, so no rounding rule is involved and the comparison can be exact.
  const int want[2][3] = {{30, 170, 60}, {150, 20, 180}};  // (2a+b)/3 and (b+2c)/3 per channel
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out.row(y)[size_t(x) * 3 + c], want[x % 2][c]) << x << "," << y << " c" << c;
  // Rows alike: a horizontal band pattern of period 3 shrinks the same way down the image.
  Image bands = made(4, 9, 1, [](int, int y, int) { return y % 3 == 0 ? 0 : y % 3 == 1 ? 90 : 180; });
  // 9 rows to 6 is the same ratio of 2/3 while the width stays 4, so only the vertical weights are
  // at work.
  Image shrunk = resizeArea(bands, 4, 6);
  for (int y = 0; y < 6; ++y) EXPECT_EQ(shrunk.row(y)[0], y % 2 ? 150 : 30) << y;
}

TEST(ImageResize, FlatStaysFlatAndEdgeCases) {
  // Any ratio, extreme ones included: a flat picture stays exactly its colour.
  Image flat = made(1001, 7, 3, [](int, int, int c) { return c == 0 ? 17 : c == 1 ? 200 : 255; });
  // The sizes mix strong shrinking, ratios just below one, and doubling. The weights of each
  // output pixel have to add up to exactly one: a small shortfall would already turn 255 into 254.
  for (auto [w, h] : {std::pair{13, 3}, std::pair{1, 1}, std::pair{1000, 7}, std::pair{997, 5}, std::pair{2002, 14}}) {
    Image out = resizeArea(flat, w, h);
    ASSERT_EQ(out.w, w);
    for (size_t i = 0; i < out.pix.size(); i += 3) ASSERT_TRUE(out.pix[i] == 17 && out.pix[i + 1] == 200 && out.pix[i + 2] == 255) << w << "x" << h;
  }
  Image wide = made(30000, 1, 1, [](int x, int, int) { return x % 2 ? 255 : 0; });
  // 15000 of the 30000 pixels are 255, so the mean is 127.5. Each pixel weighs very little here,
  // so rounding errors in the weights would add up and show.
  EXPECT_EQ(resizeArea(wide, 1, 1).pix, std::vector<uint8_t>{128});  // half and half, rounded up
  // Same size: the pixels as they were.
  Image src = colourful(64, 48);
  EXPECT_EQ(resizeArea(src, 64, 48).pix, src.pix);
  // Growing repeats the pixel each output lies over.
  Image two = made(2, 1, 1, [](int x, int, int) { return x ? 200 : 10; });
  // Each output covers half a source pixel: outputs 0 and 1 lie over the first and 2 and 3 over
  // the second. There is no blending when growing.
  EXPECT_EQ(resizeArea(two, 4, 1).pix, (std::vector<uint8_t>{10, 10, 200, 200}));
  // Nothing to make.
  EXPECT_TRUE(resizeArea(src, 0, 10).empty());
  EXPECT_TRUE(resizeArea(src, 10, -1).empty());
  // A source without pixels is answered with an empty image too, so callers can pass on an empty
  // crop.
  EXPECT_TRUE(resizeArea(Image{}, 10, 10).empty());
}

TEST(ImageCodec, WorksFromManyThreadsAtOnce) {
  Image src = colourful(160, 120);
  auto ref = encodeJPEG(src, 92);
  ASSERT_TRUE(ref.ok());
  auto refDec = decodeImage(*ref);
  ASSERT_TRUE(refDec.ok());
  std::vector<std::thread> ts;
  // One counter per thread: each thread writes only its own element, and the counters are read
  // after the joins, so no lock is needed. The source and the reference results are only read
  // while the threads run.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    // Everything else is shared by reference and outlives the joins.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto j = encodeJPEG(src, 92);
        // A failed step hands an Error to the next one, so no failed result is dereferenced and
        // the failure carries through to the check below.
        auto d = j.ok() ? decodeImage(*j) : Result<Image>(Error("encode"));
        auto p = d.ok() ? encodePNG(*d) : Result<std::string>(Error("decode"));
        auto back = p.ok() ? decodeImage(*p) : Result<Image>(Error("png"));
        // The order matters: *j and d-> are reached only after their ok() checks. Encoding must
        // give the same bytes and decoding the same pixels in every round. For the PNG only
        // success is asked.
        if (!j.ok() || *j != *ref || !d.ok() || d->pix != refDec->pix || !back.ok()) ++bad[t];
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace orvik
