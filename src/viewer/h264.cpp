// H.264 handling. PLACEHOLDER until the ffmpeg decoder is written: H.264 payloads are ignored
// and no decoder is ever started. The session keeps dec / decFail / gotKey / h264Meta for it,
// and Session::onDecoded (frames.cpp) already publishes decoded images.
#include "viewer/h264.h"

#include "viewer/session.h"

namespace orvik::viewer {

struct H264Decoder {};

task<void> closeDecoder(std::shared_ptr<H264Decoder> d) { co_return; }

// TODO(h264): start ffmpeg at the first keyframe, ask for keyframes, feed the data.
task<void> Session::onH264(std::string_view payload) { co_return; }

}  // namespace orvik::viewer
