#pragma once
#include <memory>
#include <string>
#include "core/async.h"
#include "core/error.h"
#include "viewer/session.h"
namespace orvik::api {
struct Fit { int w = 0, h = 0; double scale = 1; };
Fit fitWithin(int w, int h, int maxW, int maxH);
struct ScaledImage { std::shared_ptr<const std::string> jpeg; int w = 0, h = 0; double scale = 1; uint32_t seq = 0; };
task<Result<ScaledImage>> scaledFrame(const std::shared_ptr<viewer::Session>& s, viewer::FramePtr f, int maxW, int maxH, int quality);
task<Result<ScaledImage>> scaleImage(std::shared_ptr<const std::string> bytes, int maxW, int maxH, int quality);
std::string scaleText(double scale);
}
