// A device's decrypted messages through the session's dispatch, as the relay's reading loop
// hands them over once opened: control messages (JSON), JPEG parts and their reassembly, and
// H.264 access units. The input is a list of messages, each
//   selector (1 byte) | length (2 bytes, big-endian) | payload
// where the selector's low two bits choose control (0), video (1) or another kind (2, 3: the
// kind is selector >> 2), so that every message handler and the unknown kinds are reached.
//
// No ffmpeg is found here (PATH is emptied): an H.264 key frame then takes the path of a
// missing decoder, which keeps every input in-process; the decoder's output cutter has a target
// of its own.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "run_loop.h"
#include "viewer/relay.h"
#include "viewer/session.h"

namespace orvik::viewer {

// Reaches into a Session the way its own reading task does.
struct SessionTest {
  static std::shared_ptr<Session> make() {
    Options o;
    o.Device = "123456789";
    auto rc = RelayConn::over(nullptr);
    if (!rc) std::abort();
    return std::shared_ptr<Session>(new Session(std::move(o), "0123abcd", std::move(*rc)));
  }
  static task<void> sealed(Session& s, uint8_t kind, uint8_t flag, std::string_view payload) {
    co_await s.onFrame(kind, flag, payload);
  }
  static void check(const Session& s) {
    // The caps on images under reassembly hold whatever the device sends.
    if (s.parts_.size() > kMaxPartials || s.parts_.size() != s.partsOrder_.size()) std::abort();
    if (s.partsBytes_ > kMaxPartialBytes) std::abort();
    size_t bytes = 0;
    for (const auto& [seq, p] : s.parts_) bytes += p.bytes + p.parts.size() * sizeof(std::string);
    if (bytes != s.partsBytes_) std::abort();
    if (auto f = s.frame_) {
      const std::string& j = *f->JPEG;
      if (j.size() <= 4 || uint8_t(j[0]) != 0xFF || uint8_t(j[1]) != 0xD8 || uint8_t(j[j.size() - 1]) != 0xD9)
        std::abort();
      if (f->Seq != s.frameSeq_) std::abort();
    }
  }
};

}  // namespace orvik::viewer

using namespace orvik;
using viewer::SessionTest;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("ORVIK_FFMPEG");
  setenv("PATH", "/nonexistent", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Msg {
    uint8_t kind;
    std::string payload;
  };
  std::vector<Msg> msgs;
  size_t i = 0;
  while (i + 3 <= size) {
    uint8_t sel = data[i];
    size_t n = (size_t(data[i + 1]) << 8) | data[i + 2];
    i += 3;
    n = std::min(n, size - i);
    uint8_t kind = (sel & 3) == 0 ? viewer::kKindCtrl : (sel & 3) == 1 ? viewer::kKindVideo : uint8_t(sel >> 2);
    msgs.push_back({kind, std::string(reinterpret_cast<const char*>(data) + i, n)});
    i += n;
  }
  auto s = SessionTest::make();
  fuzz::runOnLoop([](std::shared_ptr<viewer::Session> s, std::vector<Msg> msgs) -> task<void> {
    for (const auto& m : msgs) {
      co_await SessionTest::sealed(*s, m.kind, 0, m.payload);
      SessionTest::check(*s);
    }
    // What the API reads from the session afterwards.
    (void)dumpCompact(s->State());
    (void)s->Pointer();
    (void)s->Busy();
    co_await s->Close();
  }(s, std::move(msgs)));
  return 0;
}
