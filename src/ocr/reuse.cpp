/*
 * Recognises a picture band by band, sending the pool only the bands whose keys are not in the
 * session's memory. Planning, cropping and merging are offloaded, while the memory is touched
 * between those steps. Spawned readBand tasks report through a shared Reads, and the memory is
 * replaced only once every band has its words, so a failed read leaves it unchanged.
 */
#include "ocr/reuse.h"

#include "core/image.h"
#include "ocr/bands.h"
#include "ocr/prepare.h"

namespace orvik::ocr {

namespace {

struct Plan {
  bool banded = false;
  std::vector<Band> bands;
  std::vector<std::string> keys;
  std::shared_ptr<const Image> picture;  // decoded, for cutting the bands to read
};

Plan planOf(const std::string& image) {
  Plan p;
  auto img = decodeImage(image);
  // Two full bands are the least worth cutting: with kReuseRows at 160, a picture of 319 rows is
  // read whole.
  if (!img || img->h < 2 * kReuseRows) return p;
  Image grey = greyOf(*img);
  if (scaleFor(glyphHeight(grey.pix.data(), grey.w, grey.h)) == 1) return p;
  p.bands = planBandsOf(grey, kReuseRows);
  if (p.bands.size() < 2) return p;
  for (const Band& b : p.bands) {
    // Width and channels are part of the key because equal bytes can be different pictures: 600
    // bytes are 200 pixels of 3 channels or 150 of 4. The band's top is left out, so a band that
    // only moved up or down still matches.
    std::string bytes = std::to_string(img->w) + "x" + std::to_string(img->channels) + ":";
    bytes.append(reinterpret_cast<const char*>(img->row(b.top)), img->stride() * size_t(b.rows));
    p.keys.push_back(Cache::keyOf(bytes));
  }
  p.banded = true;
  // Moved last, since the loop above reads the rows from img.
  p.picture = std::make_shared<const Image>(std::move(*img));
  return p;
}

// What the bands being read came to: shared by the tasks that read them.
struct Reads {
  std::vector<Result<Recognised>> got;
  size_t left = 0;
  Notifier done;
};

task<void> readBand(std::shared_ptr<Pool> pool, std::shared_ptr<Reads> reads, size_t slot, std::string png,
                    Clock::time_point deadline, OnceSignal* cancel, OnceSignal* giveUp) {
  reads->got[slot] = co_await pool->recognise(std::move(png), deadline, cancel, giveUp);
  --reads->left;
  reads->done.notifyAll();
}

}  // namespace

task<Result<Recognised>> recogniseReusing(std::shared_ptr<Pool> pool, std::string image, Clock::time_point deadline,
                                          OnceSignal* cancel, OnceSignal* giveUp, BandMemory& memory) {
  auto planning = [&image]() { return planOf(image); };
  Plan plan = co_await offloadCpu(std::move(planning));
  if (!plan.banded) co_return co_await pool->recognise(std::move(image), deadline, cancel, giveUp);

  const size_t n = plan.bands.size();
  std::vector<std::vector<vision::Word>> words(n);
  std::vector<size_t> toRead;
  for (size_t i = 0; i < n; ++i) {
    auto it = memory.bands.find(plan.keys[i]);
    if (it != memory.bands.end()) words[i] = it->second;
    else toRead.push_back(i);
  }

  if (!toRead.empty()) {
    auto cutting = [pic = plan.picture, bands = plan.bands, toRead]() {
      std::vector<Result<std::string>> pngs;
      for (size_t i : toRead) pngs.push_back(encodePNG(crop(*pic, 0, bands[i].top, pic->w, bands[i].top + bands[i].rows)));
      return pngs;
    };
    auto pngs = co_await offloadCpu(std::move(cutting));
    auto reads = std::make_shared<Reads>();
    reads->got.resize(toRead.size(), Error("no answer"));
    reads->left = toRead.size();
    // Every PNG is checked before the first spawn, so an encoding error returns with no task
    // running.
    for (size_t k = 0; k < toRead.size(); ++k) {
      if (!pngs[k]) co_return pngs[k].err;
    }
    for (size_t k = 0; k < toRead.size(); ++k) spawn(readBand(pool, reads, k, std::move(*pngs[k]), deadline, cancel, giveUp));
    while (reads->left > 0) co_await waitAnyOf(Clock::time_point::max(), &reads->done);
    // All tasks have ended by now, even when one failed early; the topmost failing band gives the
    // error. Slot k belongs to band toRead[k]: with toRead {1, 3}, slot 1 fills words[3].
    for (size_t k = 0; k < toRead.size(); ++k) {
      if (!reads->got[k]) co_return reads->got[k].err;
      words[toRead[k]] = std::move(reads->got[k]->words);
    }
  }
  memory.read += toRead.size();
  memory.reused += n - toRead.size();
  // Keeps only this picture's bands, so the memory does not grow over the session. Must come
  // before the merge, which moves words away.
  memory.bands.clear();
  for (size_t i = 0; i < n; ++i) memory.bands[plan.keys[i]] = words[i];

  auto merge = [bands = std::move(plan.bands), words = std::move(words)]() {
    Recognised out;
    out.table = true;
    out.words = mergeBands(bands, words);
    for (size_t i = 0; i < out.words.size(); ++i) {
      if (i) out.text += ' ';
      out.text += out.words[i].Text;
    }
    return out;
  };
  co_return co_await offloadCpu(std::move(merge));
}

}  // namespace orvik::ocr
