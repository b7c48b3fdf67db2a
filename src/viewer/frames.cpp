// Screen frames: JPEG parts reassembled into images, the latest frame, waiting for a newer one.
#include <algorithm>

#include "viewer/session.h"

namespace orvik::viewer {

static uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
static uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

task<void> Session::onVideo(std::string_view payload) {
  if (payload.empty()) co_return;
  uint8_t coding = static_cast<uint8_t>(payload[0]);
  if (coding == 2) {
    co_await onH264(payload);
  } else if (coding == 1 && payload.size() >= 14) {
    onJpegPart(payload);
  }
}

partial Session::takePartial(uint32_t seq) {
  auto it = parts_.find(seq);
  if (it == parts_.end()) return {};
  partial p = std::move(it->second);
  partsBytes_ -= p.bytes + p.parts.size() * sizeof(std::string);
  parts_.erase(it);
  partsOrder_.erase(std::find(partsOrder_.begin(), partsOrder_.end(), seq));
  return p;
}

void Session::onJpegPart(std::string_view payload) {
  const auto* h = reinterpret_cast<const uint8_t*>(payload.data());
  uint32_t seq = be32(h + 1);
  int index = be16(h + 5);
  int count = be16(h + 7);
  int w = be16(h + 9);
  int hgt = be16(h + 11);
  uint8_t flags = h[13];
  if (count == 0 || index >= count) return;
  std::string_view data = payload.substr(14);

  auto it = parts_.find(seq);
  if (it == parts_.end()) {
    // Bounded memory: a device that never completes its images cannot hold more than
    // kMaxPartials of them; the oldest goes first.
    while (parts_.size() >= kMaxPartials) takePartial(partsOrder_.front());
    partial p;
    p.total = count;
    p.w = w;
    p.h = hgt;
    p.flags = flags;
    p.parts.resize(count);
    p.have.assign(count, false);
    partsBytes_ += p.parts.size() * sizeof(std::string);
    it = parts_.emplace(seq, std::move(p)).first;
    partsOrder_.push_back(seq);
  }
  partial& pt = it->second;
  if (index >= static_cast<int>(pt.parts.size())) return;  // a later part announced a larger count
  if (pt.have[index]) return;                              // a repeat
  pt.have[index] = true;
  pt.got++;
  pt.bytes += data.size();
  partsBytes_ += data.size();
  if (index == pt.next) {
    if (pt.next == 0) {
      // Room for the whole image when the parts are cut evenly (bounded: the count is the
      // device's word); an uneven last part only ever needs less.
      pt.joined.reserve(std::min<size_t>(data.size() * pt.total, kMaxReserve));
    }
    pt.joined.append(data);
    pt.next++;
    while (pt.next < pt.total && pt.have[pt.next]) {
      pt.joined.append(pt.parts[pt.next]);
      std::string().swap(pt.parts[pt.next]);
      pt.next++;
    }
  } else {
    pt.parts[index].assign(data.data(), data.size());
  }
  // ... and no more than kMaxPartialBytes in total: older partial images are dropped first, then
  // this one if it alone is over the cap.
  while (partsBytes_ > kMaxPartialBytes && partsOrder_.front() != seq) takePartial(partsOrder_.front());
  if (partsBytes_ > kMaxPartialBytes) {
    takePartial(seq);
    return;
  }
  if (pt.got < pt.total) return;

  // Complete: this image and every older partial one leave the table.
  partial done = takePartial(seq);
  for (auto o = parts_.begin(); o != parts_.end();) {
    uint32_t s = o->first;
    ++o;
    if (s < seq) takePartial(s);
  }
  std::string joined = std::move(done.joined);  // every part is in it once all have come
  const auto* b = reinterpret_cast<const uint8_t*>(joined.data());
  if (joined.size() <= 4 || b[0] != 0xFF || b[1] != 0xD8 || b[joined.size() - 2] != 0xFF || b[joined.size() - 1] != 0xD9)
    return;
  auto f = std::make_shared<orvik::viewer::Frame>();
  f->Seq = seq;
  f->W = done.w;
  f->H = done.h;
  f->JPEG = std::make_shared<const std::string>(std::move(joined));
  f->At = Clock::now();
  if (done.flags & 1) {
    still_.offer(std::move(f));  // a still never becomes the latest frame
    return;
  }
  if (seq < frameSeq_) return;  // arrived after a newer one
  publish(std::move(f));
}

void Session::publish(FramePtr f) {
  frame_ = f;
  frameSeq_ = f->Seq;
  lastFrame_ = Clock::now();
  frameCh_.notifyAll();  // one broadcast wakes every waiter
}

void Session::onDecoded(std::string jpeg) {
  int w = 0, h = 0;
  if (!h264Meta.empty()) {
    w = h264Meta.front().w;
    h = h264Meta.front().h;
    h264Meta.erase(h264Meta.begin());
  } else if (frame_) {
    w = frame_->W;
    h = frame_->H;
  }
  auto f = std::make_shared<orvik::viewer::Frame>();
  f->Seq = frameSeq_ + 1;
  f->W = w;
  f->H = h;
  f->JPEG = std::make_shared<const std::string>(std::move(jpeg));
  f->At = Clock::now();
  publish(std::move(f));
}

task<FramePtr> Session::WaitFrame(uint32_t after, Clock::duration limit, std::shared_ptr<OnceSignal> abandon) {
  auto self = shared_from_this();
  auto deadline = deadlineAfter(limit);
  for (;;) {
    FramePtr f = frame_;
    if (f && f->Seq > after) co_return f;
    if (stop_.fired() || Clock::now() >= deadline || (abandon && abandon->fired())) co_return f;
    // Nothing runs between the check above and the registration inside waitAny (one thread),
    // so a frame published meanwhile cannot be missed.
    std::vector<Notifier*> wakeOn{&frameCh_, &stop_.notifier()};  // g++ 12 rejects a braced list inside co_await
    if (abandon) wakeOn.push_back(&abandon->notifier());
    bool woke = co_await waitAny(wakeOn, deadline);
    if (!woke) co_return f;
  }
}

task<FramePtr> Session::WaitAnyFrame(Clock::duration limit, std::shared_ptr<OnceSignal> abandon) {
  auto self = shared_from_this();
  auto deadline = deadlineAfter(limit);
  std::vector<Notifier*> wakeOn{&frameCh_, &stop_.notifier()};  // g++ 12 rejects a braced list inside co_await
  if (abandon) wakeOn.push_back(&abandon->notifier());
  while (!frame_ && !stop_.fired() && !(abandon && abandon->fired()) && Clock::now() < deadline) {
    if (!co_await waitAny(wakeOn, deadline)) break;
  }
  co_return frame_;
}

}  // namespace orvik::viewer
