// The built-in recognition engine through the real `serve`, the stand-in screens, real worker
// processes and the real tesseract command beside it: the same words as the command, tall
// screens shared by the workers without losing or doubling words, workers that die or hang
// cost only their request, the recognition cache, and no worker left after shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "integration/templates/perception_it.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDesk = "444300111";   // windows, 1280x800: two bands
constexpr const char* kPhone = "444300222";  // android, 540x960: three bands
constexpr const char* kTall = "444300333";   // windows, 1280x1024: a cut runs just above a row of buttons
constexpr const char* kOcr = "tesseract stdin stdout -l jpn+eng --psm 6 tsv";
constexpr int kHangWidth = 333;  // a picture this wide makes a worker hang (test seam)

bool haveTesseract() {
  auto r = runProc({"/bin/sh", "-c", "command -v tesseract >/dev/null && tesseract --list-langs 2>&1"});
  return r.status == 0 && r.out.find("jpn") != std::string::npos && r.out.find("eng") != std::string::npos;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The agent's worker processes (its children started as `ocr-worker`).
std::vector<pid_t> workersOf(const Agent& a) {
  std::vector<pid_t> out;
  for (auto& c : childrenOf(a.proc.pid)) {
    std::string cmdline = slurp("/proc/" + std::to_string(c.pid) + "/cmdline");
    if (c.state != 'Z' && cmdline.find("ocr-worker") != std::string::npos) out.push_back(c.pid);
  }
  return out;
}

// Bytes the process has read so far: a worker reads an image for every recognition it runs.
int64_t bytesRead(pid_t pid) {
  std::string io = slurp("/proc/" + std::to_string(pid) + "/io");
  auto at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

int64_t workersRead(const Agent& a) {
  int64_t n = 0;
  for (pid_t p : workersOf(a)) n += bytesRead(p);
  return n;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

Json post(const Agent& a, const std::string& sid, const std::string& what, const std::string& body, int want = 200) {
  auto r = a.call("POST", "/sessions/" + sid + "/" + what, body, 60000ms);
  EXPECT_EQ(r.status, want) << what << " " << body << ": " << r.body;
  return bodyJson(r);
}

std::string region(int x, int y, int w, int h) {
  return bodyOf({{"x", x}, {"y", y}, {"w", w}, {"h", h}, {"still", false}});
}

// The words of /text as "text x,y wxh conf" lines, for comparing two answers whole.
std::vector<std::string> wordLines(const Json& j) {
  std::vector<std::string> out;
  if (!j.contains("words") || !j["words"].is_array()) return out;
  for (auto& w : j["words"])
    out.push_back(str(w, "text") + " " + std::to_string(integer(w, "x")) + "," + std::to_string(integer(w, "y")) + " " +
                  std::to_string(integer(w, "w")) + "x" + std::to_string(integer(w, "h")) + " " + w["conf"].dump());
  return out;
}

class Builtin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveTesseract()) return;
    sim_ = new Sim(startSim());
    putDevice(*sim_, deviceConfig(kDesk, "Desk", "windows", 1280, 800, "1234"));
    putDevice(*sim_, deviceConfig(kPhone, "Phone", "android", 540, 960, "1234"));
    putDevice(*sim_, deviceConfig(kTall, "Tall", "windows", 1280, 1024, "1234"));
    cmd_ = new Agent(startAgent({"--server", sim_->url, "--ocr", kOcr}, {"OMP_THREAD_LIMIT=1"}));
    bi_ = new Agent(startAgent({"--server", sim_->url, "--ocr", "builtin:jpn+eng"}));
  }
  static void TearDownTestSuite() {
    delete cmd_;
    delete bi_;
    delete sim_;
    cmd_ = bi_ = nullptr;
    sim_ = nullptr;
  }
  void SetUp() override {
    if (!sim_) GTEST_SKIP() << "tesseract with jpn and eng is not installed";
  }
  static Sim* sim_;
  static Agent* cmd_;
  static Agent* bi_;
};
Sim* Builtin::sim_ = nullptr;
Agent* Builtin::cmd_ = nullptr;
Agent* Builtin::bi_ = nullptr;

// Read in one pass (not tall enough for bands), the engine gives exactly the command's words:
// same text, boxes and confidences, English and Japanese, desktop and phone.
TEST_F(Builtin, OnePassGivesExactlyTheCommandsWords) {
  for (auto dev : {kDesk, kPhone}) {
    std::string c = openWithFrame(*cmd_, dev, "1234"), b = openWithFrame(*bi_, dev, "1234");
    ASSERT_FALSE(c.empty() || b.empty());
    Rect4 jp = elementRect(*cmd_, c, "日本語のテキスト");
    for (std::string body : {region(0, 0, 1280, 560), region(jp.x - 20, jp.y - 10, jp.w + 200, jp.h + 20)}) {
      Json want = post(*cmd_, c, "text", body), got = post(*bi_, b, "text", body);
      EXPECT_EQ(wordLines(got), wordLines(want)) << dev << " " << body;
      EXPECT_EQ(got["text"], want["text"]) << dev << " " << body;
      EXPECT_GE(want["words"].size(), 3u) << dev << " " << body;
    }
    EXPECT_NE(str(post(*bi_, b, "text", region(jp.x - 20, jp.y - 10, jp.w + 200, jp.h + 20)), "text").find("テキ"),
              std::string::npos);
    cmd_->del("/sessions/" + c);
    bi_->del("/sessions/" + b);
  }
}

// A whole tall screen is cut into bands read side by side: every label the command finds is
// found as often, on its element; no word is read twice, also where a cut runs close to it (on
// the 1024-row desktop one runs just above the row of buttons, whose labels both bands read).
// (On the desktop's busy wallpaper tesseract reads "Item" as "ltem" in some contexts, the
// command too, so the list items are compared on the phone only.)
TEST_F(Builtin, BandsFindTheCommandsLabelsOnceEach) {
  struct Case {
    const char* device;
    std::vector<std::string> labels;
  } cases[] = {
      {kDesk, {"Orvik", "OK", "Cancel", "Save", "Work", "保存する", "Delete", "Ready", "日本語のテキスト"}},
      {kTall, {"Orvik", "OK", "Cancel", "Save", "Work", "Delete", "Ready", "日本語のテキスト"}},
      {kPhone,
       {"Orvik", "OK", "Cancel", "Save", "Work", "保存する", "Delete", "Ready", "日本語のテキスト", "Item 1", "Item 2",
        "Item 3", "Item 4"}},
  };
  for (auto& cs : cases) {
    std::string c = openWithFrame(*cmd_, cs.device, "1234"), b = openWithFrame(*bi_, cs.device, "1234");
    ASSERT_FALSE(c.empty() || b.empty());
    Json items = bodyJson(bi_->get("/sessions/" + b + "/elements"))["items"];
    for (auto& label : cs.labels) {
      std::string body = bodyOf({{"text", label}, {"still", false}});
      Json want = post(*cmd_, c, "find-text", body), got = post(*bi_, b, "find-text", body);
      ASSERT_GE(integer(want, "count"), 1) << cs.device << " " << label << ": the command finds it";
      EXPECT_EQ(integer(got, "count"), integer(want, "count")) << cs.device << " " << label << ": " << got;
      if (!got["matches"].is_array()) continue;
      for (auto& hit : got["matches"]) {
        // On an element whose name holds the label.
        bool on = false;
        for (auto& e : items) {
          Rect4 r{int(integer(e, "x")), int(integer(e, "y")), int(integer(e, "w")), int(integer(e, "h"))};
          if (str(e, "name").find(label.substr(0, label.find(' '))) == std::string::npos) continue;
          Rect4 bx = boxOf(hit);
          on = on || (r.contains(int(integer(hit, "cx")), int(integer(hit, "cy"))) && bx.x >= r.x - 4 &&
                      bx.y >= r.y - 4 && bx.x + bx.w <= r.x + r.w + 4 && bx.y + bx.h <= r.y + r.h + 4);
        }
        EXPECT_TRUE(on) << cs.device << " " << label << ": " << hit;
      }
    }
    // No word twice: two readings of one word would have the same text and boxes mostly on
    // each other. (Single marks are left out: the engine reads wallpaper edges as "|" of its
    // own accord, sometimes one inside another.)
    Json all = post(*bi_, b, "text", "{\"still\":false}");
    ASSERT_TRUE(all["words"].is_array());
    auto marks = [](const std::string& t) {  // one character
      return std::count_if(t.begin(), t.end(), [](char ch) { return (uint8_t(ch) & 0xC0) != 0x80; }) <= 1;
    };
    for (size_t i = 0; i < all["words"].size(); ++i)
      for (size_t j = i + 1; j < all["words"].size(); ++j) {
        const Json &u = all["words"][i], &v = all["words"][j];
        if (str(u, "text") != str(v, "text") || marks(str(u, "text"))) continue;
        Rect4 p = boxOf(u), q = boxOf(v);
        int64_t ox = std::min(p.x + p.w, q.x + q.w) - std::max(p.x, q.x),
                oy = std::min(p.y + p.h, q.y + q.h) - std::max(p.y, q.y);
        int64_t smaller = std::min(int64_t(p.w) * p.h, int64_t(q.w) * q.h);
        EXPECT_FALSE(ox > 0 && oy > 0 && 2 * ox * oy >= smaller) << cs.device << ": read twice: " << u << " " << v;
      }
    cmd_->del("/sessions/" + c);
    bi_->del("/sessions/" + b);
  }
}

// The second lookup of the same picture (same screen, same region) is answered without a
// worker reading anything; a different region is read.
TEST_F(Builtin, ARepeatedLookupDoesNotRunTheEngine) {
  std::string b = openWithFrame(*bi_, kDesk, "1234");
  ASSERT_FALSE(b.empty());
  Rect4 cancel = elementRect(*bi_, b, "Cancel");
  std::string body = bodyOf({{"text", "Cancel"},
                             {"still", false},
                             {"x", cancel.x - 20},
                             {"y", cancel.y - 10},
                             {"w", cancel.w + 40},
                             {"h", cancel.h + 20}});
  Json first = post(*bi_, b, "find-text", body);
  ASSERT_EQ(integer(first, "count"), 1) << first;
  const int64_t before = workersRead(*bi_);
  ASSERT_GT(before, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(*bi_, b, "find-text", body), first);
  EXPECT_EQ(workersRead(*bi_), before) << "a worker read the picture again";
  post(*bi_, b, "find-text", bodyOf({{"text", "OK"}, {"still", false}, {"x", 0}, {"y", 0}, {"w", 640}, {"h", 400}}));
  EXPECT_GT(workersRead(*bi_), before);
  bi_->del("/sessions/" + b);
}

// Many lookups at once: each is answered, and no more workers run than the pool allows (one per
// core): the rest wait their turn.
TEST_F(Builtin, ManyLookupsAtOnceShareThePoolsWorkers) {
  std::string b = openWithFrame(*bi_, kDesk, "1234");
  ASSERT_FALSE(b.empty());
  const size_t most = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  const size_t n = most + 6;
  std::vector<HttpResult> answers(n);
  std::vector<std::thread> callers;
  std::atomic<size_t> left{n};
  for (size_t i = 0; i < n; ++i)
    callers.emplace_back([&, i] {
      // Regions of their own: the cache answers none of them.
      answers[i] = bi_->call("POST", "/sessions/" + b + "/text", region(int(i) * 7, 100, 420, 200), 60000ms);
      --left;
    });
  size_t seen = 0;
  while (left > 0) {
    seen = std::max(seen, workersOf(*bi_).size());
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(answers[i].status, 200) << i << ": " << answers[i].body;
  EXPECT_GE(seen, 1u);
  EXPECT_LE(seen, most);
  bi_->del("/sessions/" + b);
}

// The same with the command, counted by a wrapper that notes each run: a repeat, a still of an
// unchanged screen and a smaller region that happens to give the same picture bytes are not
// run again; a changed screen and a new session are.
TEST_F(Builtin, TheCommandIsCachedTooAndTheCacheEndsWithItsSession) {
  const std::string dir = makeTempDir(), wrapper = dir + "/ocr", runs = dir + "/runs";
  std::ofstream(wrapper) << "#!/bin/sh\necho run >> " << runs << "\nexec tesseract \"$@\"\n";
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  Agent a = startAgent({"--server", sim_->url, "--ocr", wrapper + " stdin stdout -l eng --psm 6 tsv"},
                       {"OMP_THREAD_LIMIT=1"});
  auto count = [&] {
    std::string s = slurp(runs);
    return int64_t(std::count(s.begin(), s.end(), '\n'));
  };
  std::string sid = openWithFrame(a, kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  Rect4 ok = elementRect(a, sid, "OK");
  std::string whole = bodyOf({{"text", "OK"}, {"still", false}});
  std::string part =
      bodyOf({{"text", "OK"}, {"still", false}, {"x", ok.x - 10}, {"y", ok.y - 5}, {"w", ok.w + 20}, {"h", ok.h + 10}});
  std::string still = bodyOf({{"text", "OK"}, {"x", ok.x - 10}, {"y", ok.y - 5}, {"w", ok.w + 20}, {"h", ok.h + 10}});

  struct Step {
    const char* what;
    std::string body;
    int64_t runs;  // runs of the command after the step
  } steps[] = {
      {"whole screen", whole, 1},
      {"whole screen again", whole, 1},
      {"a region", part, 2},
      {"the region again", part, 2},
      {"a still of the region", still, 3},
      {"the same still again", still, 3},
      {"the whole screen once more", whole, 3},
  };
  for (auto& st : steps) {
    Json j = post(a, sid, "find-text", st.body);
    EXPECT_GE(integer(j, "count"), 1) << st.what << ": " << j;
    EXPECT_EQ(count(), st.runs) << st.what;
  }

  // Typing into the field changes the screen: read again.
  Json ev = Json::object();
  ev["t"] = "text", ev["s"] = "x";
  ASSERT_EQ(simCall(*sim_, "POST", std::string("/_sim/devices/") + kDesk + "/input", dumpCompact(ev)).status, 200);
  ASSERT_TRUE(eventually([&] { return post(a, sid, "find-text", whole), count() == 4; }, 10000ms));
  // A new session starts with an empty cache.
  a.del("/sessions/" + sid);
  std::string again = openWithFrame(a, kDesk, "1234");
  post(a, again, "find-text", part);
  EXPECT_EQ(count(), 5);
  // Put the screen back for the other tests.
  ev["t"] = "kd", ev["code"] = "Backspace";
  simCall(*sim_, "POST", std::string("/_sim/devices/") + kDesk + "/input", dumpCompact(ev));
}

// While a session is open every worker is loaded before the first read and stays past the idle
// time; once the last session has ended, the idle ones retire again down to one.
TEST(BuiltinWarm, WorkersStayLoadedWhileASessionIsOpen) {
  if (!haveTesseract()) GTEST_SKIP() << "tesseract with jpn and eng is not installed";
  const size_t most = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  Sim sim = startSim();
  putDevice(sim, deviceConfig(kDesk, "Desk", "windows", 1280, 800, "1234"));
  Agent a = startAgent({"--server", sim.url, "--ocr", "builtin:eng"}, {"ORVIK_SEAM_OCR_WORKER_IDLE_MS=500"});
  EXPECT_TRUE(workersOf(a).empty()) << "nothing starts before a session";
  std::string sid = openWithFrame(a, kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  EXPECT_TRUE(eventually([&] { return workersOf(a).size() == most; }, 10000ms)) << workersOf(a).size();
  Json j = post(a, sid, "text", region(0, 0, 500, 300));
  EXPECT_GE(j["words"].size(), 1u) << j;
  std::this_thread::sleep_for(1500ms);  // three idle times
  EXPECT_EQ(workersOf(a).size(), most) << "idle workers of an open session stay";
  a.del("/sessions/" + sid);
  if (most > 1) EXPECT_TRUE(eventually([&] { return workersOf(a).size() == 1; }, 10000ms)) << workersOf(a).size();
}

// Languages whose models cannot be loaded fail each request the way a failing command does,
// with the engine's own complaint as the detail; a language name that is not one is refused at
// start-up.
TEST(BuiltinLanguages, ModelsThatCannotBeLoadedAndNamesThatAreNotLanguages) {
  if (!haveTesseract()) GTEST_SKIP() << "tesseract with jpn and eng is not installed";
  Sim sim = startSim();
  putDevice(sim, deviceConfig(kDesk, "Desk", "windows", 1280, 800, "1234"));
  Agent a = startAgent({"--server", sim.url, "--ocr", "builtin:nosuchlang"});
  std::string sid = openWithFrame(a, kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  for (int i = 0; i < 2; ++i) {
    Json j = post(a, sid, "text", region(0, 0, 200, 100), 400);
    EXPECT_EQ(str(j, "error").rfind("文字認識に失敗しました: ", 0), 0u) << j;
    EXPECT_NE(str(j, "error").find("nosuchlang"), std::string::npos) << j;
  }
  EXPECT_TRUE(workersOf(a).empty());

  RunResult bad = runProc({binPath("orvik-remote-agent"), "serve", "--addr", "127.0.0.1:0", "--state", makeTempDir(),
                           "--ocr", "builtin:../eng"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("エラー: 文字認識の言語の指定が正しくありません: ../eng"), std::string::npos) << bad.err;
}

// Workers that die or hang: the request in flight fails with the OCR error a failing command
// gets, the worker is gone (reaped), and the next request is served.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTesseract()) GTEST_SKIP() << "tesseract with jpn and eng is not installed";
    sim_ = std::make_unique<Sim>(startSim());
    putDevice(*sim_, deviceConfig(kDesk, "Desk", "windows", 1280, 800, "1234"));
    agent_ = std::make_unique<Agent>(
        startAgent({"--server", sim_->url, "--ocr", "builtin:eng"},
                   {"ORVIK_SEAM_OCR_HANG_WIDTH=" + std::to_string(kHangWidth), "ORVIK_SEAM_OCR_TIMEOUT_MS=6000"}));
    sid_ = openWithFrame(*agent_, kDesk, "1234");
    ASSERT_FALSE(sid_.empty());
    ok_ = region(0, 0, 500, 300);
    Json warm = post(*agent_, sid_, "text", ok_);  // a worker starts and answers
    ASSERT_GE(warm["words"].size(), 1u) << warm;
  }
  // Sends a request whose picture makes a worker hang; returns the worker that took it.
  pid_t hang(std::thread& caller, HttpResult& answer) {
    std::map<pid_t, int64_t> read;
    for (pid_t p : workersOf(*agent_)) read[p] = bytesRead(p);
    caller = std::thread([this, &answer] {
      answer = agent_->call("POST", "/sessions/" + sid_ + "/text", region(100, 100, kHangWidth, 60), 60000ms);
    });
    pid_t busy = -1;
    eventually(
        [&] {
          for (pid_t p : workersOf(*agent_))
            if (!read.count(p) || bytesRead(p) > read[p]) busy = p;
          return busy > 0;
        },
        10000ms);
    return busy;
  }
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<Agent> agent_;
  std::string sid_, ok_;
};

TEST_F(Faults, AWorkerKilledMidRequestFailsThatRequestOnly) {
  std::thread caller;
  HttpResult answer;
  pid_t busy = hang(caller, answer);
  ASSERT_GT(busy, 0);
  std::this_thread::sleep_for(300ms);  // inside its recognition
  ASSERT_EQ(::kill(busy, SIGKILL), 0);
  caller.join();
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(str(bodyJson(answer), "error"), "文字認識に失敗しました: signal: killed");
  Json next = post(*agent_, sid_, "text", ok_);
  EXPECT_GE(next["words"].size(), 1u) << next;
  EXPECT_TRUE(eventually([&] { return gone(busy); }, 5000ms)) << "the killed worker was not reaped";
}

TEST_F(Faults, AHangingWorkerIsKilledAtTheTimeLimitAndReplaced) {
  std::thread caller;
  HttpResult answer;
  auto t0 = std::chrono::steady_clock::now();
  pid_t busy = hang(caller, answer);
  ASSERT_GT(busy, 0);
  caller.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s) << "answered before the limit";
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(str(bodyJson(answer), "error"), "文字認識が時間内に終わりませんでした: signal: killed");
  EXPECT_TRUE(eventually([&] { return gone(busy); }, 5000ms)) << "the hung worker is still there";
  // A replacement is there (kept warm) and serves the next request.
  EXPECT_TRUE(eventually([&] { return !workersOf(*agent_).empty(); }, 5000ms));
  Json next = post(*agent_, sid_, "text", ok_);
  EXPECT_GE(next["words"].size(), 1u) << next;
  for (pid_t p : workersOf(*agent_)) EXPECT_NE(p, busy);
}

// Shutdown with a worker stuck in a recognition: serve ends them all and exits cleanly.
TEST_F(Faults, ShutdownEndsEveryWorker) {
  std::thread caller;
  HttpResult answer;
  pid_t busy = hang(caller, answer);
  ASSERT_GT(busy, 0);
  std::vector<pid_t> all = workersOf(*agent_);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(agent_->proc.signalAndWait(SIGTERM, 20000ms), 0);
  caller.join();
  for (pid_t p : all) EXPECT_TRUE(gone(p)) << "worker " << p << " outlived serve";
}

}  // namespace
