#pragma once
// The device's screen as the rest of the device uses it. The Screen is not thread-safe and
// drawing and JPEG encoding are too slow for the event loop, so every use of the Screen runs
// on one strand of the CPU pool, in the order it was asked for. After each change the host
// reports the screen's version and cursor to the loop through the change callback.
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/json.h"
#include "sim/screen.h"
#include "sim/screen_source.h"

namespace orvik::sim {

// JPEG of packed RGB (3 bytes a pixel, `pitch` bytes a row), 4:2:0. Empty on failure.
std::string encodeJpeg(const uint8_t* rgb, int w, int h, int pitch, int quality);

class HostScreen : public std::enable_shared_from_this<HostScreen> {
 public:
  struct State {
    uint64_t version = 0;
    std::string shape;
    int x = 0, y = 0;
  };
  struct Image {
    uint64_t version = 0;
    int w = 0, h = 0;
    std::shared_ptr<const std::string> jpeg;  // empty when encoding failed
    // How long taking this version's picture and encoding this image took (for figures).
    int64_t captureUs = 0, encodeUs = 0;
  };
  struct Crop {
    Image img;
    int x = 0, y = 0, w = 0, h = 0;  // the region actually shown, in screen pixels
  };
  // onChange runs on the loop whenever the version or the cursor has changed. `source` is a
  // screen made elsewhere (a real display); without it the host draws the stand-in screen.
  static std::shared_ptr<HostScreen> create(const ScreenConfig& cfg, std::function<void(const State&)> onChange,
                                            std::shared_ptr<ScreenSource> source = nullptr);

  // As configured.
  int width() const { return w_; }
  int height() const { return h_; }

  // Fire and forget, applied in order.
  void input(Json ev);
  void tick();

  // The whole screen at a quality; one encoding per (version, quality) is shared by all viewers.
  task<Image> frame(int quality);
  struct Raw {
    uint64_t version = 0;
    int w = 0, h = 0;
    std::shared_ptr<const std::vector<uint8_t>> rgb;  // packed RGB, w * 3 bytes a row
  };
  // The whole screen's pixels, for encoders that take raw pictures (H.264).
  task<Raw> raw();
  // A region intersected with the screen (w or h < 1: the whole screen); nullopt when the
  // intersection is empty.
  task<std::optional<Crop>> still(int x, int y, int w, int h, int quality);
  // {"items","sources","notes"} of Screen::elements.
  task<Json> elements(bool all, bool cdp, int max);
  // The screen's own clipboard (a real display's); nullopt when the screen has none (the
  // device keeps its clipboard itself) or the owner did not answer in time.
  bool hasClipboard() const { return ext_ && ext_->hasClipboard(); }
  task<std::optional<std::string>> clipboard();
  void setClipboard(const std::string& text);

 private:
  HostScreen(const ScreenConfig& cfg, std::function<void(const State&)> onChange);
  template <class F>
  auto onStrand(F f) -> task<std::invoke_result_t<F>>;
  void publish();                 // strand only
  const std::vector<uint8_t>& rgb();  // strand only: the picture of the current version

  asio::strand<asio::thread_pool::executor_type> strand_;
  std::shared_ptr<ScreenSource> screen_;  // strand only
  std::shared_ptr<ScreenSource> ext_;     // a source made elsewhere (immutable; any thread)
  int w_, h_;           // as configured (any thread)
  int sw_ = 0, sh_ = 0;  // as the Screen says (strand only)
  std::function<void(const State&)> onChange_;
  // Strand-owned caches and the last state reported.
  State last_;
  bool reported_ = false;
  std::atomic<bool> publishQueued_{false};
  uint64_t rgbVersion_ = UINT64_MAX;
  int64_t rgbUs_ = 0;  // how long the current picture took to take
  std::vector<uint8_t> spare_;  // storage of an earlier picture, to take the next one into
  std::shared_ptr<const std::vector<uint8_t>> rgb_;
  struct Cached {
    int quality;
    Image img;
  };
  std::vector<Cached> jpegs_;
};

}  // namespace orvik::sim
