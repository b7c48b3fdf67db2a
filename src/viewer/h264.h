#pragma once
// H.264 video decoded by an ffmpeg child process into JPEG frames.
#include <memory>

#include "core/async.h"

namespace orvik::viewer {

// The running ffmpeg of one session.
struct H264Decoder;

// Stops the decoder and its process; nothing happens when it is null or already dead.
task<void> closeDecoder(std::shared_ptr<H264Decoder> d);

}  // namespace orvik::viewer
