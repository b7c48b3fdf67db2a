#pragma once
// How a device streams its screen to one viewer. The JPEG sender is built in; other codings
// (H.264 through ffmpeg) register a factory under their name from their own .cpp file:
//   static VideoRegistrar reg("h264", [](DeviceConn& c) { return std::make_unique<H264Sender>(c); });
// A connection uses "h264" when the device is configured with "h264": true, the viewer said it
// can decode H.264 ("h264": true in its answer) and that factory exists; "jpeg" otherwise.
#include <functional>
#include <memory>
#include <string>

#include "core/async.h"

namespace orvik::sim {

class DeviceConn;

class VideoSender {
 public:
  virtual ~VideoSender() = default;
  // Streams until the connection stops (DeviceConn::stopped()).
  virtual task<void> run() = 0;
  // The viewer asked for a keyframe ("keyframe" control message).
  virtual void keyframe() {}
  virtual const char* name() const = 0;
};

using VideoFactory = std::function<std::unique_ptr<VideoSender>(DeviceConn&)>;

struct VideoRegistrar {
  VideoRegistrar(std::string name, VideoFactory f);
};
// nullptr when no factory has that name.
std::unique_ptr<VideoSender> makeVideoSender(const std::string& name, DeviceConn& conn);

// The built-in sender: the whole screen as a JPEG, cut into parts, whenever the screen's
// version changes (at most fps a second), and at once when a fresh frame is asked for.
class JpegSender : public VideoSender {
 public:
  explicit JpegSender(DeviceConn& c) : c_(c) {}
  task<void> run() override;
  const char* name() const override { return "jpeg"; }

 private:
  DeviceConn& c_;
};

}  // namespace orvik::sim
