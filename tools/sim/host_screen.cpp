#include "sim/host_screen.h"

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>

#include "core/log.h"

namespace orvik::sim {

std::string encodeJpeg(const uint8_t* rgb, int w, int h, int pitch, int quality) {
  if (w < 1 || h < 1) return {};
  tjhandle tj = tjInitCompress();
  if (!tj) return {};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, rgb, w, pitch, h, TJPF_RGB, &buf, &size, TJSAMP_420, std::clamp(quality, 1, 100),
                       TJFLAG_FASTDCT);
  std::string out;
  if (rc == 0 && buf) out.assign(reinterpret_cast<char*>(buf), size);
  if (buf) tjFree(buf);
  tjDestroy(tj);
  return out;
}

namespace {

// The drawn stand-in screen as a source.
class DrawnSource : public ScreenSource {
 public:
  explicit DrawnSource(const ScreenConfig& cfg) : s_(cfg) {}
  int width() const override { return s_.width(); }
  int height() const override { return s_.height(); }
  uint64_t version() const override { return s_.version(); }
  std::vector<uint8_t> renderRGB() override { return s_.renderRGB(); }
  void applyInput(const nlohmann::json& ev) override { s_.applyInput(ev); }
  void tick() override { s_.tick(); }
  nlohmann::json elements(bool all, bool cdp, int max) const override { return s_.elements(all, cdp, max); }
  std::string cursorShape() const override { return s_.cursorShape(); }
  int cursorX() const override { return s_.cursorX(); }
  int cursorY() const override { return s_.cursorY(); }

 private:
  Screen s_;
};

}  // namespace

HostScreen::HostScreen(const ScreenConfig& cfg, std::function<void(const State&)> onChange)
    : strand_(asio::make_strand(cpuPool().get_executor())),
      w_(cfg.width),
      h_(cfg.height),
      onChange_(std::move(onChange)) {}

std::shared_ptr<HostScreen> HostScreen::create(const ScreenConfig& cfg, std::function<void(const State&)> onChange,
                                               std::shared_ptr<ScreenSource> source) {
  std::shared_ptr<HostScreen> h(new HostScreen(cfg, std::move(onChange)));
  if (source) {
    // A real display changes on its own: each change is reported from the strand, like the
    // changes input makes to a drawn screen.
    h->ext_ = source;
    h->w_ = source->width();
    h->h_ = source->height();
    std::weak_ptr<HostScreen> weak = h;
    source->setChangeHandler([weak] {
      auto self = weak.lock();
      if (!self) return;
      bool expected = false;
      // One report queued at a time: a burst of changes costs one publish.
      if (!self->publishQueued_.compare_exchange_strong(expected, true)) return;
      asio::post(self->strand_, [self] {
        self->publishQueued_ = false;
        self->publish();
      });
    });
    asio::post(h->strand_, [h, source] {
      h->screen_ = source;
      h->sw_ = source->width();
      h->sh_ = source->height();
      h->publish();
    });
    return h;
  }
  // Made on the strand, like every other use: loading fonts and drawing stays off the loop.
  // The first report gives the loop the starting version and cursor.
  asio::post(h->strand_, [h, cfg] {
    try {
      h->screen_ = std::make_shared<DrawnSource>(cfg);
      h->sw_ = h->screen_->width();
      h->sh_ = h->screen_->height();
    } catch (const std::exception& e) {
      // Without a screen the device still speaks the protocol and shows a plain grey picture.
      logLine(std::string("screen: ") + e.what());
      h->screen_.reset();
      h->sw_ = cfg.width;
      h->sh_ = cfg.height;
    }
    h->publish();
  });
  return h;
}

template <class F>
auto HostScreen::onStrand(F f) -> task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
  auto run = [f = std::move(f)]() mutable -> task<R> { co_return f(); };
  co_return co_await asio::co_spawn(strand_, std::move(run), asio::use_awaitable);
}

void HostScreen::publish() {
  if (!screen_) return;
  State s;
  s.version = screen_->version();
  s.shape = screen_->cursorShape();
  s.x = screen_->cursorX();
  s.y = screen_->cursorY();
  if (reported_ && s.version == last_.version && s.shape == last_.shape && s.x == last_.x && s.y == last_.y) return;
  reported_ = true;
  last_ = s;
  asio::post(loop(), [cb = onChange_, s] { cb(s); });
}

const std::vector<uint8_t>& HostScreen::rgb() {
  const size_t need = static_cast<size_t>(sw_) * sh_ * 3;
  if (!screen_) {
    if (!rgb_ || rgb_->size() != need) rgb_ = std::make_shared<const std::vector<uint8_t>>(need, 128);
    rgbVersion_ = 0;
    return *rgb_;
  }
  uint64_t v = screen_->version();
  if (v != rgbVersion_ || !rgb_ || rgb_->empty()) {
    auto t0 = std::chrono::steady_clock::now();
    // The storage of a picture nobody holds any more is used again (a fresh 3 MB buffer costs
    // its page faults on every picture).
    std::vector<uint8_t> px = std::move(spare_);
    spare_.clear();
    try {
      screen_->renderInto(px);
    } catch (const std::exception& e) {
      logLine(std::string("screen render: ") + e.what());
      px.assign(need, 128);
    }
    if (px.size() < need) px.resize(need);
    // A new picture, never a change to the old one: raw() hands the old one out as it is.
    if (rgb_ && rgb_.use_count() == 1) spare_ = std::move(*std::const_pointer_cast<std::vector<uint8_t>>(rgb_));
    rgb_ = std::make_shared<const std::vector<uint8_t>>(std::move(px));
    rgbVersion_ = v;
    rgbUs_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  }
  return *rgb_;
}

void HostScreen::input(Json ev) {
  auto self = shared_from_this();
  asio::post(strand_, [self, ev = std::move(ev)] {
    try {
      if (self->screen_) self->screen_->applyInput(nlohmann::json::parse(ev.dump()));
    } catch (const std::exception& e) {
      logLine(std::string("screen input: ") + e.what());
    }
    self->publish();
  });
}

void HostScreen::tick() {
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    try {
      if (self->screen_) self->screen_->tick();
    } catch (const std::exception& e) {
      logLine(std::string("screen tick: ") + e.what());
    }
    self->publish();
  });
}

task<HostScreen::Image> HostScreen::frame(int quality) {
  auto self = shared_from_this();
  // g++ 12 destroys the closure twice on its way through the co_await, so it holds a plain
  // pointer; the coroutine's own `self` keeps the screen alive until the work is done.
  auto work = [self = self.get(), quality]() -> Image {
    const auto& px = self->rgb();
    uint64_t v = self->rgbVersion_;
    for (auto& c : self->jpegs_)
      if (c.quality == quality && c.img.version == v) return c.img;
    Image img;
    img.version = v;
    img.w = self->sw_;
    img.h = self->sh_;
    auto t0 = std::chrono::steady_clock::now();
    img.jpeg = std::make_shared<const std::string>(encodeJpeg(px.data(), self->sw_, self->sh_, self->sw_ * 3, quality));
    img.captureUs = self->rgbUs_;
    img.encodeUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    auto it = std::find_if(self->jpegs_.begin(), self->jpegs_.end(), [&](auto& c) { return c.quality == quality; });
    if (it != self->jpegs_.end()) {
      it->img = img;
    } else {
      if (self->jpegs_.size() >= 4) self->jpegs_.erase(self->jpegs_.begin());
      self->jpegs_.push_back(Cached{quality, img});
    }
    return img;
  };
  co_return co_await onStrand(std::move(work));
}

task<HostScreen::Raw> HostScreen::raw() {
  auto self = shared_from_this();
  // A plain pointer in the closure for the same reason as in frame().
  auto work = [self = self.get()]() -> Raw {
    self->rgb();
    Raw r;
    r.version = self->rgbVersion_;
    r.w = self->sw_;
    r.h = self->sh_;
    r.rgb = self->rgb_;  // shared, not copied: a later picture replaces it, never changes it
    return r;
  };
  co_return co_await onStrand(std::move(work));
}

task<std::optional<HostScreen::Crop>> HostScreen::still(int x, int y, int w, int h, int quality) {
  auto self = shared_from_this();
  // g++ 12 destroys the closure twice on its way through the co_await, so it holds a plain
  // pointer; the coroutine's own `self` keeps the screen alive until the work is done.
  auto work = [self = self.get(), x, y, w, h, quality]() -> std::optional<Crop> {
    const auto& px = self->rgb();
    int64_t x0 = 0, y0 = 0, x1 = self->sw_, y1 = self->sh_;
    if (w >= 1 && h >= 1) {
      x0 = std::max<int64_t>(x, 0);
      y0 = std::max<int64_t>(y, 0);
      x1 = std::min<int64_t>(static_cast<int64_t>(x) + w, self->sw_);
      y1 = std::min<int64_t>(static_cast<int64_t>(y) + h, self->sh_);
    }
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    Crop c;
    c.x = static_cast<int>(x0);
    c.y = static_cast<int>(y0);
    c.w = static_cast<int>(x1 - x0);
    c.h = static_cast<int>(y1 - y0);
    c.img.version = self->rgbVersion_;
    c.img.w = c.w;
    c.img.h = c.h;
    const uint8_t* origin = px.data() + (static_cast<size_t>(c.y) * self->sw_ + c.x) * 3;
    c.img.jpeg = std::make_shared<const std::string>(encodeJpeg(origin, c.w, c.h, self->sw_ * 3, quality));
    return c;
  };
  co_return co_await onStrand(std::move(work));
}

task<std::optional<std::string>> HostScreen::clipboard() {
  if (!hasClipboard()) co_return std::nullopt;
  // Reading asks the selection's owner and may wait for it: off the strand, so that frames go on.
  auto read = [src = ext_]() { return src->clipboard(); };
  co_return co_await offloadCpu(std::move(read));
}

void HostScreen::setClipboard(const std::string& text) {
  if (hasClipboard()) ext_->setClipboard(text);
}

task<Json> HostScreen::elements(bool all, bool cdp, int max) {
  auto self = shared_from_this();
  if (ext_) {
    // A real display's elements come from a cache of their own, not from the strand.
    auto read = [src = ext_, all, cdp, max]() -> Json {
      try {
        return Json::parse(src->elements(all, cdp, max).dump());
      } catch (const std::exception& e) {
        logLine(std::string("screen elements: ") + e.what());
        return Json::object();
      }
    };
    co_return co_await offloadCpu(std::move(read));
  }
  // g++ 12 destroys the closure twice on its way through the co_await, so it holds a plain
  // pointer; the coroutine's own `self` keeps the screen alive until the work is done.
  auto work = [self = self.get(), all, cdp, max]() -> Json {
    if (!self->screen_) return Json::object();
    try {
      nlohmann::json e = self->screen_->elements(all, cdp, max);
      return Json::parse(e.dump());
    } catch (const std::exception& e) {
      logLine(std::string("screen elements: ") + e.what());
      return Json::object();
    }
  };
  co_return co_await onStrand(std::move(work));
}

}  // namespace orvik::sim
