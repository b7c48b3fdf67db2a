#pragma once
// Screen pictures in the size a model sees them: a session's latest frame or any picture,
// shrunk to fit a box with its aspect kept, as JPEG. The frame endpoint (max_w/max_h) and the
// computer-use actions share it.
#include <cstdint>
#include <memory>
#include <string>

#include "core/async.h"
#include "core/error.h"
#include "viewer/session.h"

namespace orvik::api {

// w×h fitted into maxW×maxH (a bound <= 0 means none on that axis), aspect kept, never
// upscaled, at least 1×1. scale = out w / in w (1 when nothing shrinks).
struct Fit { int w = 0, h = 0; double scale = 1; };
Fit fitWithin(int w, int h, int maxW, int maxH);

// A caller's bound on one side of the picture (max_w/max_h, max_width/max_height), as
// fitWithin takes it: 0 (none) for a value that is not positive; at most kMaxBoundSide, which is
// past any picture's side (kMaxImageSide), so that the bounds it stands for shrink nothing either.
inline constexpr int kMaxBoundSide = 100000;
int boundSide(int64_t v);

struct ScaledImage { std::shared_ptr<const std::string> jpeg; int w = 0, h = 0; double scale = 1; uint32_t seq = 0; };

// The latest published frame `f` of session `s` scaled to fit, as JPEG at `quality` (1..100).
// Runs decode + resize + encode on the worker pool (never on the loop). The last scaled
// image per session per (seq, w, h, quality) is kept, so many pollers of one seq cost one
// encode; a poller arriving while that encode runs waits for it instead of starting another.
// When nothing shrinks and `quality` < 0 (not asked), the frame's own bytes are returned.
//
// The size is the decoded picture's own (the frame's announced W×H decide only whether the
// frame's bytes can be returned without decoding). Kept images are keyed by the frame itself,
// so a frame replaced under the same sequence number is scaled afresh; a session keeps at most
// a few sizes, all of its latest frame, and nothing once it has ended. Loop thread only.
// Errors: "まだ 1 枚も画面が来ていません" without a frame; the decoder's complaint for a frame
// that does not decode.
task<Result<ScaledImage>> scaledFrame(const std::shared_ptr<viewer::Session>& s, viewer::FramePtr f, int maxW, int maxH, int quality);

// Any PNG/JPEG bytes (e.g. a still) scaled to fit, worker pool, no cache; quality < 0 means 80.
// The answer is always a fresh JPEG (seq 0), also when nothing shrinks.
task<Result<ScaledImage>> scaleImage(std::shared_ptr<const std::string> bytes, int maxW, int maxH, int quality);

// "0.666667": the scale as headers and answers show it (printf %.6g).
std::string scaleText(double scale);

// How many sessions hold kept scaled images now (for tests: ended sessions hold none).
size_t scaledCacheSessions();

}  // namespace orvik::api
