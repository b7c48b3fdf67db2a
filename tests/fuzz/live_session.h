#pragma once
// A live session for the targets that drive session routes: it holds one small frame, its
// reading task has ended (so every wait for the device ends at once) and its relay has no keys
// (so every send is refused): what runs is the reading and checking of a request and whatever
// the handler does before and after talking to the device.
#include <cstdlib>
#include <memory>
#include <string>

#include "core/image.h"
#include "viewer/relay.h"
#include "viewer/session.h"

namespace orvik::viewer {

struct SessionTest {
  static std::shared_ptr<Session> make(const std::string& sid, FramePtr frame) {
    Options o;
    o.Device = "123456789";
    auto rc = RelayConn::over(nullptr);
    if (!rc) std::abort();
    auto s = std::shared_ptr<Session>(new Session(std::move(o), sid, std::move(*rc)));
    s->authed_ = true;
    s->publish(std::move(frame));
    s->stop_.fire();  // the reading task has ended; the session is not closed yet
    return s;
  }
};

}  // namespace orvik::viewer

namespace orvik::fuzz {

inline constexpr const char* kSid = "0123abcd";

// One small grey frame with some edges in it.
inline viewer::FramePtr smallFrame() {
  static viewer::FramePtr f = [] {
    Image img;
    img.w = 64, img.h = 40, img.channels = 1;
    img.pix.resize(size_t(img.w) * img.h);
    for (int y = 0; y < img.h; ++y)
      for (int x = 0; x < img.w; ++x) img.pix[size_t(y) * img.w + x] = uint8_t((x * 7) ^ (y * 13));
    auto jpeg = encodeJPEG(img, 80);
    if (!jpeg) std::abort();
    auto fr = std::make_shared<viewer::Frame>();
    fr->Seq = 7, fr->W = img.w, fr->H = img.h;
    fr->JPEG = std::make_shared<const std::string>(std::move(*jpeg));
    fr->At = Clock::now();
    return fr;
  }();
  return f;
}

}  // namespace orvik::fuzz
