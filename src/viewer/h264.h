#pragma once
// H.264 video decoded by an ffmpeg child process into JPEG frames.
//
// ffmpeg reads the device's Annex B stream on its standard input and writes Motion JPEG (JPEG
// files one after another) on its standard output; JpegCutter cuts that output into images.
// Both pipes are asynchronous descriptors on loop(): a slow ffmpeg holds up only the session
// that writes to it.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "core/error.h"

namespace orvik {
class Child;
}

namespace orvik::viewer {

// Cuts a byte stream into JPEG images: from a start-of-image marker FF D8 through the first
// end-of-image marker FF D9 after it.
class JpegCutter {
 public:
  // Bytes without any start marker are kept up to this many, then discarded.
  static constexpr size_t kMaxNoMarker = 1048576;
  // One unfinished image may grow to this many bytes before it is dropped, so that output
  // that never ends an image cannot grow the process without limit.
  static constexpr size_t kMaxImage = size_t(64) << 20;

  // Appends a chunk and hands every image completed by it to `emit`, in order.
  void feed(std::string_view chunk, const std::function<void(std::string)>& emit);
  size_t buffered() const { return buf_.size(); }

 private:
  std::string buf_;
  size_t eoiFrom_ = 0;  // where the search for the end marker goes on (start marker at 0)
};

// ffmpeg's arguments after its path.
std::vector<std::string> ffmpegArgs();

// The access unit delimiter written after each message's data, so that ffmpeg knows at once
// that the access unit is complete and hands its picture out without waiting for the next one.
inline constexpr std::string_view kAccessUnitDelimiter{"\x00\x00\x00\x01\x09\xF0", 6};
// The data without an access unit delimiter at its very start (4- or 3-byte start code).
std::string_view withoutLeadingDelimiter(std::string_view data);

// The running ffmpeg of one session.
struct H264Decoder : public std::enable_shared_from_this<H264Decoder> {
 public:
  using Callback = std::function<void(std::string jpeg)>;
  // Starts `ffmpeg` (a path) and the reader task; `out` receives each decoded image on the loop.
  static Result<std::shared_ptr<H264Decoder>> start(const std::string& ffmpeg, Callback out);

  // Hands one message's H.264 data to ffmpeg (followed by an access unit delimiter). Waits
  // while ffmpeg does not consume its input, at most kWriteLimit (test seam H264_WRITE): an
  // ffmpeg that has not taken it all by then is killed. A failed write marks the decoder dead.
  static constexpr Clock::duration kWriteLimit = std::chrono::seconds(5);
  task<void> Write(std::string_view data);
  bool Dead() const;
  // Ends ffmpeg's input, waits up to 2 s for it to exit, then kills it; always reaps it.
  task<void> Close();
  pid_t pid() const;

  // A decoder dropped without Close kills its ffmpeg (which is still reaped).
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  struct Shared;

 private:
  H264Decoder() = default;
  std::shared_ptr<Child> cmd_;
  std::shared_ptr<Shared> sh_;
  int dump_ = -1;
};

// A decoder running the ffmpeg of ffmpegPath(); "ffmpeg が見つかりません" when there is none.
Result<std::shared_ptr<H264Decoder>> newH264Decoder(H264Decoder::Callback out);

// Stops the decoder and its process; nothing happens when it is null.
task<void> closeDecoder(std::shared_ptr<H264Decoder> d);

}  // namespace orvik::viewer
