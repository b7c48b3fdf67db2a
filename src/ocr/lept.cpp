/*
 * Hands Leptonica objects to its own destroy functions and cuts owned clips from borrowed
 * pictures.
 */
#include "ocr/lept.h"

#include <leptonica/allheaders.h>

namespace orvik::ocr {

void PixDestroy::operator()(Pix* p) const { pixDestroy(&p); }
void BoxDestroy::operator()(Box* b) const { boxDestroy(&b); }
void BoxaDestroy::operator()(Boxa* b) const { boxaDestroy(&b); }

UniquePix clipOf(Pix* pix, int x, int y, int w, int h) {
  UniqueBox box(boxCreate(x, y, w, h));
  if (!box) return nullptr;
  // The clip is a new picture; `pix` still belongs to the caller.
  return UniquePix(pixClipRectangle(pix, box.get(), nullptr));
}

}  // namespace orvik::ocr
