#pragma once
// Telling a small periodic blinker (a text caret, a blinking cursor block) from the changes an
// application makes, so that a settle wait can end on a screen whose caret never stops.
//
// Each new frame is compared with the reference: the last frame that counted as activity. A
// frame counts unless everything that differs from the reference lies inside one small box
// that toggles between two known states:
//   * a thin vertical bar that appears or goes (a caret) is known at its first toggle;
//   * any other small box becomes known when it returns to the state it had before its last
//     change (that first change did count);
//   * a box showing a third state, a change anywhere else, or a box that grows, counts; the
//     frame becomes the new reference.
// A frame identical to the reference counts too, unless a blinker is known (it is then the
// blinker's other state). Frames that cannot be compared (undecodable, another size) count.
//
// Pure; one instance per wait.
#include <cstdint>
#include <vector>

#include "core/image.h"

namespace orvik::viewer {

class BlinkFilter {
 public:
  // Colour differences up to this much per channel are encoder noise, not change.
  static constexpr int kTolerance = 24;
  // The largest blinker box.
  static constexpr int kMaxW = 48, kMaxH = 64;

  // The picture the wait starts from.
  void start(Image ref);
  // Whether `next` counts as activity. Takes the picture (it may become the reference).
  bool counts(Image next);

  struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
  };
  // Where pixels of two pictures of equal size differ by more than `tol` in any channel.
  static Box diffBox(const Image& a, const Image& b, int tol);

 private:
  bool haveRef_ = false;
  Image ref_;
  bool haveBlinker_ = false;
  bool confirmed_ = false;  // seen toggling (or caret-shaped): its states do not count
  Box box_;
  std::vector<uint8_t> before_, after_;  // the box's two states
};

}  // namespace orvik::viewer
