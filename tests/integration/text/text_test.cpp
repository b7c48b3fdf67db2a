// Text recognition through the real `serve`, the stand-in screen and real tesseract: words are
// found where the screen draws them, in frame pixels, whatever region and still are used.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "integration/templates/perception_it.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

// The same ids are used on separate sims: the suite's shared one, and one of its own in the turns
// test, so a device registered in one is not visible in the other.
constexpr const char* kDesk = "444200111";    // windows, 1280x800
constexpr const char* kHiDpi = "444200222";   // windows, 1280x800, stills at twice the size
constexpr const char* kBroken = "444200333";  // never completes an image: no frame ever
// `--psm 6` reads the image as one uniform block of text, and the trailing `tsv` makes tesseract
// print a box for each word. Without those boxes find-text has no positions to answer with.
constexpr const char* kOcr = "tesseract stdin stdout -l jpn+eng --psm 6 tsv";

// The `&&` makes the shell's status non-zero when the binary is absent, so a missing program and a
// missing language both end in false. Standard error is merged into the output, so the language
// names are found on whichever stream they are printed.
bool haveTesseract() {
  auto r = runProc({"/bin/sh", "-c", "command -v tesseract >/dev/null && tesseract --list-langs 2>&1"});
  return r.status == 0 && r.out.find("jpn") != std::string::npos && r.out.find("eng") != std::string::npos;
}

// The sim, the agent and the session in `desk_` are built once and shared by the fixture's tests.
// A test must therefore leave `desk_` open, and it opens a session of its own when it needs
// another device.
class Text : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves `sim_` null, which is what SetUp tests to skip. The teardown then
    // deletes null pointers, which does nothing.
    if (!haveTesseract()) return;
    sim_ = new Sim(startSim());
    putDevice(*sim_, deviceConfig(kDesk, "Desk", "windows", 1280, 800, "1234"));
    Json hi = deviceConfig(kHiDpi, "HiDPI", "windows", 1280, 800, "1234");
    // A still of this device has two pixels for each frame pixel in both directions, so a position
    // read from it has to be halved before it is a frame position.
    hi["still_scale"] = 2;
    putDevice(*sim_, hi);
    putDevice(*sim_, deviceConfig(kBroken, "Broken", "windows", 96, 64, "1234"));
    setDeviceFaults(*sim_, kBroken, Json{{"flood_partials", true}});
    // tesseract with jpn+eng is several times faster with one OpenMP thread on two cores.
    agent_ = new Agent(startAgent({"--server", sim_->url, "--ocr", kOcr}, {"OMP_THREAD_LIMIT=1"}));
    desk_ = openWithFrame(*agent_, kDesk, "1234");
  }
  static void TearDownTestSuite() {
    // The agent goes first, while the sim it was started against still exists.
    delete agent_;
    delete sim_;
    agent_ = nullptr;
    sim_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may dereference `sim_` and
    // `agent_` without a check.
    if (!sim_) GTEST_SKIP() << "tesseract with jpn and eng is not installed";
  }
  static Agent& agent() { return *agent_; }
  // find-text; returns the answer (status checked).
  static Json findText(const std::string& sid, const std::string& body, int want = 200) {
    auto r = agent().call("POST", "/sessions/" + sid + "/find-text", body, 60000ms);
    EXPECT_EQ(r.status, want) << body << ": " << r.body;
    return bodyJson(r);
  }

  static Sim* sim_;
  static Agent* agent_;
  static std::string desk_;
};
Sim* Text::sim_ = nullptr;
Agent* Text::agent_ = nullptr;
std::string Text::desk_;

TEST_F(Text, FindsWordsAndPhrasesOnTheFrameWhereverTheyAreRead) {
  ASSERT_FALSE(desk_.empty());
  Rect4 cancel = elementRect(agent(), desk_, "Cancel");
  Rect4 label = elementRect(agent(), desk_, "日本語のテキスト");
  Rect4 hozon = elementRect(agent(), desk_, "保存する");
  Rect4 del = elementRect(agent(), desk_, "Delete");
  // Matches are expected in frame coordinates, not region coordinates. With a region starting at
  // `hozon.x - 40`, the word lies about 40 pixels into the cropped image, and only adding the
  // region's origin back gives `hozon.x`. An unset `still` leaves the member out of the request,
  // so the default applies.
  struct Case {
    const char* what;
    std::string text;
    Rect4 region;  // w 0: the whole frame
    std::optional<bool> still;
    Rect4 on;
  } cases[] = {
      {"English word, whole frame, latest frame", "Cancel", {}, false, cancel},
      {"Japanese phrase, whole frame, fresh still", "日本語のテキスト", {}, std::nullopt, label},
      {"region with an origin, latest frame", "保存する", {hozon.x - 40, hozon.y - 30, 700, 120}, false, hozon},
      {"region with an origin, fresh still", "Delete", {del.x - 60, del.y - 20, 300, 90}, true, del},
      {"frame-sized region with an origin", "Cancel", {cancel.x - 100, cancel.y - 60, 1280, 800}, false, cancel},
  };
  for (auto& c : cases) {
    Json b = Json::object();
    b["text"] = c.text;
    if (c.region.w > 0) {
      b["x"] = c.region.x, b["y"] = c.region.y, b["w"] = c.region.w, b["h"] = c.region.h;
    }
    if (c.still) b["still"] = *c.still;
    Json j = findText(desk_, dumpCompact(b));
    // This must be an ASSERT: `matches[0]` is read next, and it exists only when at least one
    // match came back.
    ASSERT_GE(integer(j, "count"), 1) << c.what << ": " << j;
    expectOn(j["matches"][0], c.on, c.what);
    EXPECT_GT(j["matches"][0]["score"].get<double>(), 0.3) << c.what;
  }
}

TEST_F(Text, HiDpiStillWordsComeBackInFramePixels) {
  std::string hi = openWithFrame(agent(), kHiDpi, "1234");
  ASSERT_FALSE(hi.empty());
  Rect4 cancel = elementRect(agent(), hi, "Cancel");
  Rect4 hozon = elementRect(agent(), hi, "保存する");
  // The still is 2x the region: whole frame, and a region with an origin.
  Json whole = findText(hi, "{\"text\":\"Cancel\"}");
  ASSERT_GE(integer(whole, "count"), 1) << whole;
  expectOn(whole["matches"][0], cancel, "2x still, whole frame");
  Json b = Json::object();
  // Two corrections have to be applied in the right order. The word starts 50 frame pixels into
  // this region, so at about 100 in the 2x still; halving gives 50, and adding the origin `hozon.x
  // - 50` gives `hozon.x`. Adding the origin before halving would land elsewhere.
  b["text"] = "保存する", b["x"] = hozon.x - 50, b["y"] = hozon.y - 40, b["w"] = 400, b["h"] = 140;
  Json part = findText(hi, dumpCompact(b));
  ASSERT_GE(integer(part, "count"), 1) << part;
  expectOn(part["matches"][0], hozon, "2x still, region");
  agent().del("/sessions/" + hi);
}

TEST_F(Text, ReadAllTextOfARegion) {
  ASSERT_FALSE(desk_.empty());
  Rect4 cancel = elementRect(agent(), desk_, "Cancel");
  Json b = Json::object();
  // The element's rectangle is widened by 10 pixels left and right and 5 above and below, hence `+
  // 20` and `+ 10` on the sizes.
  b["x"] = cancel.x - 10, b["y"] = cancel.y - 5, b["w"] = cancel.w + 20, b["h"] = cancel.h + 10, b["still"] = false;
  auto r = agent().call("POST", "/sessions/" + desk_ + "/text", dumpCompact(b), 60000ms);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = bodyJson(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "text", "words"}));
  EXPECT_NE(str(j, "text").find("Cancel"), std::string::npos) << j;
  ASSERT_TRUE(j["words"].is_array()) << j;
  EXPECT_EQ(integer(j, "count"), int64_t(j["words"].size()));
  bool found = false;
  for (auto& w : j["words"]) {
    std::vector<std::string> wk;
    for (auto& [k, v] : w.items()) wk.push_back(k);
    // The names are compared as an ordered list, so moving a member within a word fails here just
    // as adding or dropping one does.
    EXPECT_EQ(wk, (std::vector<std::string>{"text", "x", "y", "w", "h", "cx", "cy", "conf"}));
    if (str(w, "text") == "Cancel") {
      found = true;
      expectOn(w, cancel, "word of /text");
    }
  }
  // The position check above runs only for a word read exactly as "Cancel"; without this flag the
  // loop could pass without having checked any position.
  EXPECT_TRUE(found) << j;
}

TEST_F(Text, RefusalsAndStatuses) {
  ASSERT_FALSE(desk_.empty());
  // Opened without waiting for a frame, since this device never delivers one.
  std::string broken = openSession(agent(), kBroken, "1234");
  ASSERT_FALSE(broken.empty());
  // Both refused regions miss the 1280x800 frame entirely: one starts at x 1300, past the right
  // edge, and the other spans -500 to -400, before the left edge. Partial overlap is not covered
  // here.
  struct Case {
    const char* what;
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"find without text", "/sessions/" + desk_ + "/find-text", "{\"text\":\"  \"}", 400, "text が要ります(探す文字)"},
      {"region outside the frame", "/sessions/" + desk_ + "/find-text",
       "{\"text\":\"OK\",\"x\":1300,\"y\":0,\"w\":50,\"h\":50,\"still\":false}", 400, "指定された範囲が画面の外です"},
      {"region outside, still", "/sessions/" + desk_ + "/text", "{\"x\":-500,\"y\":-500,\"w\":100,\"h\":100}", 400,
       "指定された範囲が画面の外です"},
      {"no frame yet", "/sessions/" + broken + "/find-text", "{\"text\":\"OK\"}", 503, "まだ 1 枚も画面が来ていません"},
      {"unknown session", "/sessions/0badcafe/text", "{}", 404, "その接続はありません(一度も繋がっていません): 0badcafe"},
  };
  for (auto& c : cases) {
    auto r = agent().post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(str(bodyJson(r), "error"), c.error) << c.what;
  }
  agent().del("/sessions/" + broken);
}

TEST_F(Text, CommandsThatCannotServe) {
  // Not configured: 501 with the three-line advice.
  {
    // The recognition command is fixed when an agent starts, so each block runs an agent of its
    // own against the shared sim.
    Agent a = startAgentFor(*sim_);
    std::string sid = openWithFrame(a, kDesk, "1234");
    ASSERT_FALSE(sid.empty());
    auto r = a.post("/sessions/" + sid + "/find-text", "{\"text\":\"OK\"}");
    EXPECT_EQ(r.status, 501);
    // `rfind(prefix, 0) == 0` is a starts-with test; the advice after the first sentence may
    // change without breaking this.
    EXPECT_EQ(str(bodyJson(r), "error").rfind("文字認識が設定されていません。", 0), 0u) << r.body;
  }
  // A command that prints plain text: /text answers it, find-text asks for TSV.
  {
    Agent a = startAgent({"--server", sim_->url, "--ocr", "echo plain words"});
    std::string sid = openWithFrame(a, kDesk, "1234");
    ASSERT_FALSE(sid.empty());
    auto t = a.post("/sessions/" + sid + "/text", "{\"still\":false}");
    EXPECT_EQ(t.status, 200);
    // The whole body is compared, including the final newline. `words` is null, not an empty
    // array, when the command gave no positions, and `count` stays 0 although there is text.
    EXPECT_EQ(t.body, "{\"count\":0,\"text\":\"plain words\",\"words\":null}\n");
    auto f = a.post("/sessions/" + sid + "/find-text", "{\"text\":\"plain\",\"still\":false}");
    EXPECT_EQ(f.status, 400);
    EXPECT_EQ(str(bodyJson(f), "error"),
              "文字認識が語の位置を返しませんでした。位置が要るときは TSV で出す設定にしてください(例: --ocr \"tesseract "
              "stdin stdout -l jpn+eng --psm 6 tsv\")");
  }
  // A command that fails: its standard error is the detail.
  {
    Agent a = startAgent({"--server", sim_->url, "--ocr", "tesseract stdin stdout -l nosuchlang tsv"});
    std::string sid = openWithFrame(a, kDesk, "1234");
    ASSERT_FALSE(sid.empty());
    auto r = a.post("/sessions/" + sid + "/text", "{\"still\":false,\"w\":50,\"h\":50}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(str(bodyJson(r), "error").rfind("文字認識に失敗しました: ", 0), 0u) << r.body;
    EXPECT_NE(str(bodyJson(r), "error").find("nosuchlang"), std::string::npos) << r.body;
  }
}

// Many text requests at once through the real serve, with a stand-in command that takes a
// while and says when it ran (its two words: its start and end times in nanoseconds): no more
// commands run at once than there are cores, every request is answered, and the waiting ones
// get their turn in the order they came.
TEST(TextTurns, AtMostOneCommandPerCoreTheRestInTheOrderTheyCame) {
  // A plain TEST with its own sim and command, so it also runs where tesseract is not installed.
  Sim sim = startSim();
  putDevice(sim, deviceConfig(kDesk, "Desk", "windows", 1280, 800, "1234"));
  const std::string dir = makeTempDir(), cmd = dir + "/ocr";
  // The stream is a temporary, so the file is closed at the end of this statement, before it is
  // made executable and run. The script reads its input to the end before sleeping. Its last
  // `printf` has one `%s` but two arguments, so the shell repeats the format and prints two rows:
  // the start time, then the end time.
  std::ofstream(cmd) << "#!/bin/sh\n"
                        "start=$(date +%s%N)\n"
                        "cat >/dev/null\n"
                        "sleep 0.6\n"
                        "end=$(date +%s%N)\n"
                        "printf 'left\\ttop\\twidth\\theight\\tconf\\ttext\\n' \n"
                        "printf '0\\t0\\t1\\t1\\t90\\t%s\\n' \"$start\" \"$end\"\n";
  ASSERT_EQ(::chmod(cmd.c_str(), 0755), 0);
  Agent a = startAgent({"--server", sim.url, "--ocr", cmd});
  std::string sid = openWithFrame(a, kDesk, "1234");
  ASSERT_FALSE(sid.empty());

  // `hardware_concurrency()` may return 0 when the number is unknown; that counts as one core.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t n = cores + 5;
  std::vector<HttpResult> answers(n);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < n; ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes its own
    // element of a vector that is already at full size, so no lock is needed, and the joins come
    // before the first read.
    callers.emplace_back([&, i] {
      // A region of its own, so that no request is answered from the recognition cache.
      std::string body = "{\"still\":false,\"x\":" + std::to_string(i) + ",\"y\":0,\"w\":400,\"h\":300}";
      answers[i] = a.call("POST", "/sessions/" + sid + "/text", body, 60000ms);
    });
    std::this_thread::sleep_for(200ms);  // arrivals in a known order
  }
  for (auto& t : callers) t.join();

  std::vector<std::pair<int64_t, int64_t>> runs;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(answers[i].status, 200) << i << ": " << answers[i].body;
    Json w = bodyJson(answers[i])["words"];
    ASSERT_TRUE(w.is_array() && w.size() == 2) << answers[i].body;
    runs.emplace_back(std::stoll(str(w[0], "text")), std::stoll(str(w[1], "text")));
  }
  size_t most = 0;
  for (auto& [start, end] : runs) {
    size_t at = 0;
    // Counts the runs in progress at the moment this one started, itself included. The end is
    // exclusive: for 0-6, 2-8 and 6-12, the count at 6 is 2, because the first run is over.
    // Looking only at start times is enough, since the number of overlapping runs can rise only
    // when one starts.
    for (auto& [s2, e2] : runs) at += s2 <= start && start < e2;
    most = std::max(most, at);
  }
  EXPECT_EQ(most, cores);
  for (size_t i = 1; i < n; ++i) EXPECT_LT(runs[i - 1].first, runs[i].first) << "request " << i << " overtook";
}

}  // namespace
