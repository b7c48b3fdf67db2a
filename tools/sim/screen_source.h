#pragma once
// What a device's screen host needs from a screen: the drawn stand-in screen (Screen) or a real
// X display (X11 device). The host calls everything but the clipboard on its strand, one call
// at a time; the clipboard calls of a source that has its own clipboard may come from any
// thread.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvik::sim {

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Increases whenever what is shown changes.
  virtual uint64_t version() const = 0;
  // The current picture as packed RGB, width*height*3 bytes, top row first.
  virtual std::vector<uint8_t> renderRGB() = 0;
  // The same into `out` (whose storage a source may use again).
  virtual void renderInto(std::vector<uint8_t>& out) { out = renderRGB(); }
  virtual void applyInput(const nlohmann::json& ev) = 0;
  virtual void tick() = 0;
  virtual nlohmann::json elements(bool all, bool cdp, int max) const = 0;
  virtual std::string cursorShape() const = 0;
  virtual int cursorX() const = 0;
  virtual int cursorY() const = 0;
  // A source whose screen changes on its own (a real display) calls this, from any thread,
  // after each change; the host then reports the new state.
  virtual void setChangeHandler(std::function<void()>) {}
  // The screen's own clipboard; false/nullopt: the source has none and the device keeps one.
  virtual bool hasClipboard() const { return false; }
  virtual void setClipboard(const std::string&) {}
  virtual std::optional<std::string> clipboard() { return std::nullopt; }
};

}  // namespace orvik::sim
