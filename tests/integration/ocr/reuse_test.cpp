// Reading only what changed, with real worker processes and real screenshots of a GTK
// application: after one line of the screen changes, only the bands around it are read again,
// and the words are those of a run that reads every band.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/image.h"
#include "ocr/reuse.h"
#include "support/run_loop.h"

using namespace orvik;
using namespace orvik::ocr;
using testutil::runOnLoop;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const Recognised& r) {
  std::vector<std::string> out;
  for (auto& w : r.words)
    out.push_back(w.Text + " " + std::to_string(w.X) + "," + std::to_string(w.Y) + " " + std::to_string(w.W) + "x" +
                  std::to_string(w.H) + " " + std::to_string(w.Conf));
  return out;
}

bool haveEnglish() {
  std::ifstream f("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata");
  return f.good();
}

TEST(BandReuse, OneChangedLineIsReadAloneWithTheWordsOfAFullRun) {
  if (!haveEnglish()) GTEST_SKIP() << "tesseract's English model is not installed";
  const std::string before = slurp(std::string(ORVIK_SOURCE_DIR) + "/tests/data/desktop/mousepad_file_menu.png");
  auto img = decodeImage(before);
  ASSERT_TRUE(img);
  // "Typing a line": the menu's "Save All" row copied into the editor's empty page.
  Image changed = *img;
  for (int y = 0; y < 22; ++y)
    std::copy(img->row(370 + y) + 320 * img->channels, img->row(370 + y) + 620 * img->channels,
              changed.row(600 + y) + 640 * changed.channels);
  auto after = encodePNG(changed);
  ASSERT_TRUE(after);

  auto pool = Pool::make({std::string(ORVIK_BIN_DIR) + "/orvik-remote-agent", "eng", 2});
  const auto deadline = [] { return Clock::now() + std::chrono::seconds(120); };
  BandMemory session;
  auto first = runOnLoop(recogniseReusing(pool, before, deadline(), nullptr, nullptr, session));
  ASSERT_TRUE(first) << first.err.text();
  const uint64_t bands = session.read;
  EXPECT_GE(bands, 4u);
  EXPECT_EQ(session.reused, 0u);

  auto again = runOnLoop(recogniseReusing(pool, *after, deadline(), nullptr, nullptr, session));
  ASSERT_TRUE(again) << again.err.text();
  EXPECT_LE(session.read - bands, 2u) << "only the bands of the changed line are read";
  EXPECT_GE(session.reused, bands - 2);

  BandMemory fresh;
  auto full = runOnLoop(recogniseReusing(pool, *after, deadline(), nullptr, nullptr, fresh));
  ASSERT_TRUE(full) << full.err.text();
  EXPECT_EQ(fresh.read, bands);
  EXPECT_EQ(lines(*again), lines(*full));
  EXPECT_EQ(again->text, full->text);
  // The copied line was read where it was put.
  std::string copied;
  for (auto& w : again->words)
    if (w.Y > 590 && w.Y < 630 && w.X >= 640) copied += w.Text + " ";
  EXPECT_NE(copied.find("Save"), std::string::npos) << again->text;

  // The same picture again: nothing to read.
  const uint64_t read = session.read;
  auto same = runOnLoop(recogniseReusing(pool, *after, deadline(), nullptr, nullptr, session));
  ASSERT_TRUE(same);
  EXPECT_EQ(session.read, read);
  EXPECT_EQ(lines(*same), lines(*full));
  runOnLoop(pool->shutdown());
}

}  // namespace
