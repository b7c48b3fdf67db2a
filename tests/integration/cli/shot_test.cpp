// `shot` end to end against the stand-in service: the written picture, the two progress lines,
// and the ways it refuses or fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/image.h"
#include "core/json.h"
#include "integration/registry/agent_sim.h"
#include "support/process.h"

using namespace orvik;
using namespace orvik::testutil;

namespace {

Sim* gSim = nullptr;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Shot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gSim = new Sim(startSim());
    // A quick device of our own: small screen, cheap proofs.
    putDevice(*gSim, deviceConfig("321654987", "Shot Box", "linux", 320, 200, "5150"));
  }
  static void TearDownTestSuite() {
    delete gSim;
    gSim = nullptr;
  }
  // Runs `shot` in `dir` (so the default output lands there) against the sim.
  static RunResult shot(const std::string& dir, const std::vector<std::string>& args,
                        std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir, binPath("orvik-remote-agent"),
                                     "shot", "--server", gSim->url};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("ORVIK_KEY=");
    return runProc(argv, env, std::chrono::seconds(40));
  }
};

TEST_F(Shot, WritesTheFirstPictureAndPrintsTwoLines) {
  auto dir = makeTempDir();
  // Without a third word the picture goes to shot.jpg, replacing what is there.
  {
    std::ofstream(dir + "/shot.jpg") << "old content that must go";
  }
  auto r = shot(dir, {"321654987", "5150"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto jpeg = slurp(dir + "/shot.jpg");
  auto img = decodeImage(jpeg);
  ASSERT_TRUE(img.ok()) << "not a picture";
  EXPECT_EQ(img->w, 320);
  EXPECT_EQ(img->h, 200);
  EXPECT_EQ(r.out, "Shot Box に繋がりました\nshot.jpg に書きました (320x200, " + std::to_string(jpeg.size()) + " bytes)\n");
  EXPECT_EQ(r.err, "");

  // An explicit output path, options written before the id, extra words ignored.
  auto out = dir + "/named.jpg";
  r = shot(dir, {"--wait", "5", "321654987", "5150", out, "ignored", "--also-ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_NE(r.out.find(out + " に書きました (320x200, "), std::string::npos);
}

TEST_F(Shot, KeyAloneLogsInWithAnEmptyPasscode) {
  auto dir = makeTempDir();
  auto keyPath = dir + "/k.json";
  auto kg = runProc({binPath("orvik-remote-agent"), "keygen", "--out", keyPath});
  ASSERT_EQ(kg.status, 0) << kg.err;
  auto text = slurp(keyPath);
  auto key = parseJson(text);
  ASSERT_TRUE(key.has_value());
  Json d = deviceConfig("321654988", "Key Box", "linux", 160, 120, "9999");
  d["keys"] = Json::array({str(*key, "pub")});
  putDevice(*gSim, d);

  auto r = shot(dir, {"--key", keyPath, "321654988", "", dir + "/k.jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(160x120, "), std::string::npos) << r.out;
}

TEST_F(Shot, RefusalsAndFailures) {
  auto dir = makeTempDir();
  const std::string usage = "エラー: 使い方: orvik-remote-agent shot <端末ID> <パスコード> [出力.jpg]\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;  // the whole of standard error, or its start when it ends with "…"
  } cases[] = {
      {"one word only", {"321654987"}, usage},
      {"options after the id are words", {"321654987", "--wait"}, ""},
      {"offline device named by the service", {"555555555", "111111"}, "エラー: Sim Offline はオフラインです\n"},
      {"unknown device", {"999888777", "1"}, "エラー: その端末 ID は登録されていません\n"},
      {"no passcode and no key", {"321654987", ""}, "エラー: パスコードかコントローラー鍵のどちらかが要ります\n"},
      {"wrong passcode", {"321654987", "0000"}, "エラー: パスコードが違います(残り …"},
      {"output directory missing", {"321654987", "5150", dir + "/no/such/dir/x.jpg"}, "エラー: …"},
  };
  for (auto& c : cases) {
    auto r = shot(dir, c.args);
    if (std::string(c.what) == "options after the id are words") {
      // "--wait" is the passcode here: a wrong one, not an option error.
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(r.err.rfind("エラー: パスコードが違います(残り ", 0), 0u) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    std::string ell = "…";
    if (c.err.size() >= ell.size() && c.err.compare(c.err.size() - ell.size(), ell.size(), ell) == 0) {
      auto head = c.err.substr(0, c.err.size() - ell.size());
      EXPECT_EQ(r.err.rfind(head, 0), 0u) << c.what << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.what;
    }
    // Refused before a session opens, nothing is printed; a failed write comes after the line.
    if (std::string(c.what) != "output directory missing") EXPECT_EQ(r.out, "") << c.what;
  }
  // No directory was made for the output.
  struct stat st {};
  EXPECT_NE(stat((dir + "/no").c_str(), &st), 0);
}

TEST_F(Shot, ZeroWaitWithoutAPictureYetSaysNoneCame) {
  // The device only ever sends images that never complete, so none has arrived when the wait is 0.
  putDevice(*gSim, deviceConfig("321654989", "Dark Box", "linux", 160, 120, "1234"));
  setDeviceFaults(*gSim, "321654989", Json{{"flood_partials", true}});
  auto dir = makeTempDir();
  auto r = shot(dir, {"--wait", "0", "321654989", "1234"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Dark Box に繋がりました\n");
  EXPECT_EQ(r.err, "エラー: 画面が来ませんでした\n");
}

}  // namespace
