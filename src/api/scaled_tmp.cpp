// Nearest-pixel scaling, kept until the area-average scaler replaces it.
#include "api/scaled.h"
#include "core/image.h"
#include "core/text.h"
#include <cmath>
namespace orvik::api {
// The tighter axis sets one ratio for both sides: 1920×1080 into 1280×600 takes min(0.667, 0.556)
// and gives 1067×600. w must not be 0, since scale divides by it.
Fit fitWithin(int w, int h, int maxW, int maxH) {
  double s = 1;
  if (maxW > 0 && w > maxW) s = std::min(s, double(maxW) / w);
  if (maxH > 0 && h > maxH) s = std::min(s, double(maxH) / h);
  // The floor of 1 keeps a thin picture from vanishing, and scale comes from the rounded width:
  // 3×1000 with a height bound of 100 gives 1×100 and scale 0.333, not 0.1.
  Fit f; f.w = std::max(1, int(std::lround(w * s))); f.h = std::max(1, int(std::lround(h * s))); f.scale = double(f.w) / w; return f;
}
static Result<ScaledImage> doScale(const std::string& bytes, int maxW, int maxH, int q) {
  auto img = decodeImage(bytes);
  if (!img) return img.err;
  Fit f = fitWithin(img->w, img->h, maxW, maxH);
  Image out; out.w = f.w; out.h = f.h; out.channels = img->channels; out.pix.resize(out.stride() * out.h);
  for (int y = 0; y < f.h; ++y) for (int x = 0; x < f.w; ++x) {
    // Division rounds down, so the source index stays inside the picture: 4 columns shrunk to 3
    // read columns 0, 1 and 2.
    int sx = x * img->w / f.w, sy = y * img->h / f.h;
    for (int c = 0; c < img->channels; ++c) out.row(y)[x * img->channels + c] = img->row(sy)[sx * img->channels + c];
  }
  auto enc = encodeJPEG(out, q < 0 ? 80 : q);
  if (!enc) return enc.err;
  ScaledImage r; r.jpeg = std::make_shared<const std::string>(std::move(*enc)); r.w = f.w; r.h = f.h; r.scale = f.scale; return r;
}
task<Result<ScaledImage>> scaledFrame(const std::shared_ptr<viewer::Session>&, viewer::FramePtr f, int maxW, int maxH, int quality) {
  Fit fit = fitWithin(f->W, f->H, maxW, maxH);
  // Shares the frame's bytes without decoding them; scale keeps its default of 1.
  if (fit.w == f->W && fit.h == f->H && quality < 0) { ScaledImage r; r.jpeg = f->JPEG; r.w = f->W; r.h = f->H; r.seq = f->Seq; co_return r; }
  // Fits again from the decoded size, which may differ from the announced one.
  auto r = doScale(*f->JPEG, maxW, maxH, quality); if (r) r->seq = f->Seq; co_return r;
}
task<Result<ScaledImage>> scaleImage(std::shared_ptr<const std::string> bytes, int maxW, int maxH, int quality) { co_return doScale(*bytes, maxW, maxH, quality); }
std::string scaleText(double s) { return strf("%.6g", s); }
}
