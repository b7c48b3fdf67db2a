#pragma once
// The stand-in device's screen: a small synthetic desktop (or phone screen) with windows,
// labelled buttons, a text field and a status label, drawn with real fonts. It reacts to the
// input events a viewer sends and describes its widgets as UI elements.
// Not thread-safe: the device guards it with its own mutex.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvik::sim {

struct ScreenConfig {
  int width = 1280;
  int height = 800;
  std::string platform = "windows";  // "android" draws a phone-style screen
  std::string name = "sim-desktop";
  int busy_ms = 1500;  // how long the "Work" button keeps the screen busy
};

class Screen {
 public:
  explicit Screen(const ScreenConfig& cfg);
  ~Screen();
  Screen(const Screen&) = delete;  // owns its state through impl_
  Screen& operator=(const Screen&) = delete;
  int width() const;
  int height() const;
  // Increases whenever what is drawn changes (input, clock of the busy period, ...).
  uint64_t version() const;
  // The current picture as packed RGB, width*height*3 bytes, top row first.
  std::vector<uint8_t> renderRGB();
  // An input event exactly as the viewer sent it: {"t":"mm"|"md"|"mu"|"wh"|"kd"|"ku"|"text"|"cad", ...}.
  void applyInput(const nlohmann::json& ev);
  // Advances time-driven state (the busy period after a "Work" click). Call often.
  void tick();
  // The element list answer's "items", "sources" and "notes" for an "elements" request.
  nlohmann::json elements(bool all, bool cdp, int max) const;
  // "default", "busy" (while working) or another shape name.
  std::string cursorShape() const;
  int cursorX() const;
  int cursorY() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace orvik::sim
