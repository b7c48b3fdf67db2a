#pragma once
// Leptonica's pictures and boxes, each owned by a unique_ptr that destroys it with its own
// function: no path out of a function (an early return, a failed step) can leak one.
#include <memory>

struct Pix;
struct Box;
struct Boxa;

namespace orvik::ocr {

struct PixDestroy {
  void operator()(Pix* p) const;
};
struct BoxDestroy {
  void operator()(Box* b) const;
};
struct BoxaDestroy {
  void operator()(Boxa* b) const;
};

using UniquePix = std::unique_ptr<Pix, PixDestroy>;
using UniqueBox = std::unique_ptr<Box, BoxDestroy>;
using UniqueBoxa = std::unique_ptr<Boxa, BoxaDestroy>;

// The part x, y, w, h of a picture (cut to the picture); null when nothing is left.
UniquePix clipOf(Pix* pix, int x, int y, int w, int h);

}  // namespace orvik::ocr
