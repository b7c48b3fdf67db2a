// The template store and the match endpoint through the real `serve` against the stand-in
// service: pictures captured from the drawn screen are found again where the buttons are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/files.h"
#include "core/image.h"
#include "core/text.h"
#include "integration/templates/perception_it.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDesk = "444100111";    // windows, 1280x800
constexpr const char* kHiDpi = "444100222";   // windows, 1280x800, stills at twice the size
constexpr const char* kBroken = "444100333";  // never completes an image: no frame ever
// Both ways of naming a template, PUT and capture, must answer a refused name with exactly this
// text, so the tests compare it whole.
constexpr const char* kNameRule = "名前に使えるのは英数字と . _ - だけです(64 文字まで)";

class Templates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Sim(startSim());
    putDevice(*sim_, deviceConfig(kDesk, "Desk", "windows", 1280, 800, "1234"));
    Json hi = deviceConfig(kHiDpi, "HiDPI", "windows", 1280, 800, "1234");
    hi["still_scale"] = 2;
    putDevice(*sim_, hi);
    putDevice(*sim_, deviceConfig(kBroken, "Broken", "windows", 96, 64, "1234"));
    // Set before anything connects to this device, so a session opened on it later stays without a
    // frame and can exercise the 503 answers.
    setDeviceFaults(*sim_, kBroken, Json{{"flood_partials", true}});
    agent_ = new Agent(startAgentFor(*sim_));
    // This session stays open for the whole suite. It is empty if opening failed, which is why the
    // tests that use it first assert that it is not.
    desk_ = openWithFrame(*agent_, kDesk, "1234");
  }
  static void TearDownTestSuite() {
    // The agent goes first because it was started against the service and still holds a session on
    // it.
    delete agent_;
    delete sim_;
  }
  static Agent& agent() { return *agent_; }
  // The name goes into the path as given, so a caller that wants odd characters must pass them
  // already percent-encoded.
  static HttpResult put(const std::string& name, const std::string& body) {
    return agent().call("PUT", "/templates/" + name, body);
  }
  // Looks at the agent's state directory on disk, past the HTTP interface, to check what was
  // really stored or left out. The extension is .png whatever the content.
  static std::string tplFile(const std::string& name) { return agent().state + "/templates/" + name + ".png"; }
  // A wrong status is recorded without ending the test, since gtest's ASSERT macros cannot be used
  // in a function that returns a value. The parsed body comes back either way.
  static Json capture(const std::string& sid, const std::string& name, const std::string& body, int want = 200) {
    auto r = agent().post("/sessions/" + sid + "/templates/" + name, body);
    EXPECT_EQ(r.status, want) << r.body;
    return bodyJson(r);
  }
  static HttpResult match(const std::string& sid, const std::string& body) {
    return agent().post("/sessions/" + sid + "/match", body);
  }

  static Sim* sim_;
  static Agent* agent_;
  static std::string desk_;
};
Sim* Templates::sim_ = nullptr;
Agent* Templates::agent_ = nullptr;
std::string Templates::desk_;

// An RGB picture filled with v, with the first channel on the diagonal set to 255 - v. For v = 40
// the diagonal gets 215; the two can never be equal, as that would need v = 127.5.
std::string pngOf(int w, int h, uint8_t v) {
  Image img;
  img.w = w, img.h = h, img.channels = 3;
  img.pix.assign(size_t(w) * h * 3, v);
  for (int i = 0; i < w && i < h; ++i) img.row(i)[i * 3] = uint8_t(255 - v);  // not flat
  return *encodePNG(img);
}

// Keys come in the order Json iterates them, so comparing with a list checks member order as well
// as presence. The expected x, y, w, h, cx, cy, score is not alphabetical, so a Json type that
// sorted its keys would fail.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> k;
  for (auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

TEST_F(Templates, StoreOverHttp) {
  auto r = put("one", pngOf(30, 20, 40));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"h\":20,\"name\":\"one\",\"ok\":true,\"w\":30}\n");
  struct stat st;
  ASSERT_EQ(::stat(tplFile("one").c_str(), &st), 0);
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto l = bodyJson(agent().get("/templates"));
  bool seen = false;
  // Searches for the entry, because templates stored by other tests may be in the same list.
  for (auto& e : l["templates"])
    if (e["name"] == "one") {
      seen = true;
      EXPECT_EQ(e["w"], 30);
      EXPECT_EQ(e["h"], 20);
      EXPECT_EQ(e["bytes"], int64_t(st.st_size));
    }
  EXPECT_TRUE(seen) << l;

  // Refused names, as a caller sends them (escaped in the path).
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"a%20b", 400}, {"%C3%A9", 400}, {std::string(65, 'n'), 400}, {"..", 400}, {"a%2Fb", 400},
      {std::string(64, 'n'), 200}, {"Login_Button-2.v1", 200},
  };
  // The table holds both sides of the length limit: 65 characters are refused and 64 accepted. The
  // escaped names decode to a space, a non-ASCII letter and a slash, so the rule has to be applied
  // to the decoded name.
  for (auto& c : cases) {
    auto p = put(c.path, pngOf(8, 8, 100));
    EXPECT_EQ(p.status, c.status) << c.path << ": " << p.body;
    if (c.status == 400) {
      EXPECT_EQ(bodyJson(p)["error"], kNameRule) << c.path;
    }
  }
  EXPECT_FALSE(existsNotDir(agent().state + "/a/b.png"));

  // The explicit length of 10 is needed because the literal contains zero bytes; without it the
  // string would end after seven characters.
  auto gif = put("gif", std::string("GIF89a\x01\x00\x01\x00", 10));
  EXPECT_EQ(gif.status, 400);
  EXPECT_EQ(bodyJson(gif)["error"], "画像として読めません(PNG か JPEG を送ってください): image: unknown format");
  // 9 MiB of filler. The expected error comes from reading the body, so the size limit must act
  // before any attempt to decode the picture.
  auto big = put("big", std::string(9 << 20, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(bodyJson(big)["error"], "画像を読めません: http: request body too large");

  EXPECT_EQ(agent().del("/templates/one").status, 200);
  // Deleting is not silently repeatable: the second call finds nothing and says so.
  auto gone = agent().del("/templates/one");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(bodyJson(gone)["error"], "そのテンプレートはありません");
  // A refused name gives 400, not the 404 of a well-formed name that is not stored.
  EXPECT_EQ(agent().del("/templates/a%20b").status, 400);
}

TEST_F(Templates, CapturedButtonsAreFoundWhereTheyAreDrawn) {
  ASSERT_FALSE(desk_.empty());
  struct Case {
    const char* element;
    const char* name;
  } cases[] = {{"OK", "ok-button"}, {"Cancel", "cancel-button"}, {"保存する", "hozon"}};
  for (auto& c : cases) {
    Rect4 el = elementRect(agent(), desk_, c.element);
    // elementRect returns an all-zero rectangle when the name is missing, so stop here before
    // capturing an empty region.
    ASSERT_GT(el.w, 0) << c.element;
    Json cap = capture(desk_, c.name, bodyOf({{"x", el.x}, {"y", el.y}, {"w", el.w}, {"h", el.h}}));
    // The expected text is parsed and dumped again so that both sides have the same formatting. It
    // also fixes that still is false when the request leaves it out.
    EXPECT_EQ(dumpCompact(cap), dumpCompact(Json::parse("{\"h\":" + std::to_string(el.h) + ",\"name\":\"" + c.name +
                                                        "\",\"ok\":true,\"still\":false,\"w\":" + std::to_string(el.w) +
                                                        "}")));
    auto r = match(desk_, bodyOf({{"template", c.name}}));
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = bodyJson(r);
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"count", "frame", "matches"}));
    EXPECT_EQ(keysOf(j["frame"]), (std::vector<std::string>{"h", "seq", "w"}));
    EXPECT_EQ(j["frame"]["w"], 1280);
    EXPECT_EQ(j["frame"]["h"], 800);
    // More than one hit is allowed, but the first must be the button itself, so the checks below
    // also depend on the order of the matches.
    ASSERT_GE(j["count"].get<int>(), 1) << r.body;
    Json best = j["matches"][0];
    EXPECT_EQ(keysOf(best), (std::vector<std::string>{"x", "y", "w", "h", "cx", "cy", "score"}));
    EXPECT_NEAR(best["x"].get<int>(), el.x, 1) << c.element;
    EXPECT_NEAR(best["y"].get<int>(), el.y, 1) << c.element;
    EXPECT_EQ(best["w"], el.w);
    // The centre is measured from the reported x, not the element's, so the one-pixel tolerance
    // above does not matter here. The division drops the half: a width of 75 adds 37.
    EXPECT_EQ(best["cx"], best["x"].get<int>() + el.w / 2);
    EXPECT_GT(best["score"].get<double>(), 0.95);
  }

  // The stored picture sent inline as a data URL finds the same place; a region around it too.
  Rect4 ok = elementRect(agent(), desk_, "OK");
  auto png = readFile(tplFile("ok-button"));
  ASSERT_TRUE(png.ok());
  // With max at 1 the count is exact even if other places on the screen also score high enough.
  auto inl = bodyJson(match(desk_, bodyOf({{"image", "data:image/png;base64," + b64Encode(*png)}, {"max", 1}})));
  ASSERT_EQ(inl["count"], 1) << inl;
  EXPECT_NEAR(inl["matches"][0]["x"].get<int>(), ok.x, 1);
  // The region is the button with a 20 pixel margin on every side. The hit must still be in frame
  // coordinates: one relative to the region would give a y of about 20, not the button's own.
  auto near = bodyJson(match(desk_, bodyOf({{"template", "ok-button"},
                                            {"x", ok.x - 20},
                                            {"y", ok.y - 20},
                                            {"w", ok.w + 40},
                                            {"h", ok.h + 40}})));
  ASSERT_EQ(near["count"], 1) << near;
  EXPECT_NEAR(near["matches"][0]["y"].get<int>(), ok.y, 1);
  // A region that excludes the button: nothing found, and that is a 200 with null.
  auto far = match(desk_, bodyOf({{"template", "ok-button"}, {"x", 0}, {"y", 0}, {"w", 200}, {"h", 100}}));
  EXPECT_EQ(far.status, 200);
  EXPECT_EQ(bodyJson(far)["count"], 0);
  // Checked on the raw text, since callers see a literal null here and not an empty array.
  EXPECT_NE(far.body.find(",\"matches\":null}\n"), std::string::npos) << far.body;
}

TEST_F(Templates, CaptureClipsToTheFrameAndStillsKeepTheirResolution) {
  ASSERT_FALSE(desk_.empty());
  // The region runs from -10 to 10 on both axes; the part before 0 is cut off and 10 by 10
  // remains.
  Json corner = capture(desk_, "corner", bodyOf({{"x", -10}, {"y", -10}, {"w", 20}, {"h", 20}}));
  EXPECT_EQ(corner["w"], 10);
  EXPECT_EQ(corner["h"], 10);
  // 1270 + 50 passes the width of 1280 and 790 + 50 the height of 800, so again 10 by 10 is left.
  Json edge = capture(desk_, "edge", bodyOf({{"x", 1270}, {"y", 790}, {"w", 50}, {"h", 50}}));
  EXPECT_EQ(edge["w"], 10);
  EXPECT_EQ(edge["h"], 10);

  Rect4 ok = elementRect(agent(), desk_, "OK");
  // This device has no still_scale set, so the still has the frame's size and the template can be
  // found on the frame.
  Json still = capture(desk_, "ok-still", bodyOf({{"x", ok.x}, {"y", ok.y}, {"w", ok.w}, {"h", ok.h}, {"still", true}}));
  EXPECT_EQ(still["still"], true);
  EXPECT_EQ(still["w"], ok.w);
  EXPECT_EQ(still["h"], ok.h);
  auto m = bodyJson(match(desk_, bodyOf({{"template", "ok-still"}})));
  ASSERT_GE(m["count"].get<int>(), 1) << m;
  EXPECT_NEAR(m["matches"][0]["x"].get<int>(), ok.x, 1);

  // A HiDPI still is twice the region; it is not found on the frame at the other scale.
  std::string hi = openWithFrame(agent(), kHiDpi, "1234");
  ASSERT_FALSE(hi.empty());
  Rect4 hok = elementRect(agent(), hi, "OK");
  // The region is given in frame pixels while the stored picture is in still pixels: an 80 by 30
  // button would be stored as 160 by 60.
  Json big = capture(hi, "ok-2x", bodyOf({{"x", hok.x}, {"y", hok.y}, {"w", hok.w}, {"h", hok.h}, {"still", true}}));
  EXPECT_EQ(big["w"], 2 * hok.w);
  EXPECT_EQ(big["h"], 2 * hok.h);
  auto none = bodyJson(match(hi, bodyOf({{"template", "ok-2x"}})));
  EXPECT_EQ(none["count"], 0) << none;
  agent().del("/sessions/" + hi);
}

TEST_F(Templates, StatusMapping) {
  ASSERT_FALSE(desk_.empty());
  // Stored first so that the rows using it fail for the reason they name and not for a missing
  // template. At 40 by 40 it cannot fit the 10 by 10 region of one row.
  ASSERT_EQ(put("flat-ish", pngOf(40, 40, 90)).status, 200);
  // Uses openSession because openWithFrame would wait for a frame that never comes and record a
  // failure.
  std::string broken = openSession(agent(), kBroken, "1234");
  ASSERT_FALSE(broken.empty());
  struct Case {
    const char* what;
    std::string path, body;
    int status;
    std::string error;  // exact; a trailing '*' means a prefix
  } cases[] = {
      {"unknown template", "/sessions/" + desk_ + "/match", bodyOf({{"template", "never-stored"}}), 400,
       "テンプレート \"never-stored\" がありません(PUT /templates/never-stored で登録できます)"},
      {"neither template nor image", "/sessions/" + desk_ + "/match", "{}", 400,
       "template(登録名)か image(base64)のどちらかが要ります"},
      {"image not base64", "/sessions/" + desk_ + "/match", bodyOf({{"image", "%%%"}}), 400,
       "image が base64 ではありません"},
      {"region too small", "/sessions/" + desk_ + "/match",
       bodyOf({{"template", "flat-ish"}, {"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}}), 400,
       "指定された範囲にテンプレートが収まりません"},
      {"body not JSON", "/sessions/" + desk_ + "/match", "{\"template\":", 400, "本文が JSON ではありません: *"},
      {"threshold of the wrong type", "/sessions/" + desk_ + "/match", "{\"threshold\":\"high\"}", 400,
       "本文が JSON ではありません: *"},
      {"unknown session", "/sessions/deadbeef/match", bodyOf({{"template", "flat-ish"}}), 404,
       "その接続はありません(一度も繋がっていません): deadbeef"},
      {"no frame yet", "/sessions/" + broken + "/match", bodyOf({{"template", "flat-ish"}}), 503,
       "まだ 1 枚も画面が来ていません"},
      {"capture without a size", "/sessions/" + desk_ + "/templates/x", bodyOf({{"x", 5}, {"w", 10}}), 400,
       "w と h が要ります(切り取る大きさ)"},
      {"capture outside the screen", "/sessions/" + desk_ + "/templates/x",
       bodyOf({{"x", 2000}, {"y", 10}, {"w", 10}, {"h", 10}}), 400, "指定した範囲が画面の外です"},
      {"capture with a refused name", "/sessions/" + desk_ + "/templates/a%20b", bodyOf({{"w", 10}, {"h", 10}}), 400,
       kNameRule},
      {"capture with no frame yet", "/sessions/" + broken + "/templates/x", bodyOf({{"w", 10}, {"h", 10}}), 503,
       "まだ 1 枚も画面が来ていません"},
  };
  for (auto& c : cases) {
    auto r = agent().post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    std::string err = str(bodyJson(r), "error");
    // The prefix form serves the two rows whose message ends in the parser's own detail. A value
    // of the wrong type is reported under the same heading as malformed JSON.
    if (!c.error.empty() && c.error.back() == '*')
      EXPECT_EQ(err.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.what << ": " << err;
    else
      EXPECT_EQ(err, c.error) << c.what;
  }
  // Several refused captures used the name x; none of them may leave a file behind.
  EXPECT_FALSE(existsNotDir(tplFile("x")));
  agent().del("/sessions/" + broken);
}

TEST_F(Templates, UnwritableStoreIs500AndKeepsNothingHalfWritten) {
  // A state directory whose "templates" is a plain file: writing cannot succeed.
  std::string state = makeTempDir() + "/state";
  ASSERT_FALSE(mkdirAll(state));
  ASSERT_FALSE(writeFile(state + "/templates", "in the way"));
  Agent a = startAgent({"--server", sim_->url}, {}, state);
  auto r = a.call("PUT", "/templates/x", pngOf(8, 8, 10));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(str(bodyJson(r), "error").find("not a directory"), std::string::npos) << r.body;
  // The list still answers, as an empty array, although the store's directory cannot be opened as
  // one.
  EXPECT_EQ(a.get("/templates").body, "{\"templates\":[]}\n");
}

TEST_F(Templates, TheListTellsEachPicturesSizeAsDecodingItWould) {
  std::string state = makeTempDir() + "/state", dir = state + "/templates";
  ASSERT_FALSE(mkdirAll(dir));
  // Pictures of every kind the store may hold, and files that are no picture at all.
  Image wide;
  wide.w = 1920, wide.h = 1080, wide.channels = 3;
  wide.pix.assign(size_t(wide.w) * wide.h * 3, 0);
  // Gives a varied picture: byte 36 is 252, byte 37 wraps to 3, and the division shifts the
  // pattern by one every 4099 bytes.
  for (size_t i = 0; i < wide.pix.size(); ++i) wide.pix[i] = uint8_t((i * 7 + i / 4099) & 0xFF);
  const std::string bigPng = *encodePNG(wide);
  // Each row is a name and the file's content. The 20 bytes of header-cut cover the PNG signature,
  // the chunk length and type, and the width, but stop before the height. The name with a space is
  // one that PUT refuses, yet a file already on disk must be listed.
  const std::string files[][2] = {
      {"big", bigPng},
      {"small", pngOf(17, 9, 200)},
      {"jpeg-inside", *encodeJPEG(wide, 85)},  // stored under .png, read by content
      {"header-cut", bigPng.substr(0, 20)},
      {"not-a-picture", "just text"},
      {"empty", ""},
      {"with space", pngOf(3, 5, 9)},
  };
  // Written straight to disk before the agent starts, because PUT would turn away the files that
  // are not pictures.
  for (auto& f : files) ASSERT_FALSE(writeFile(dir + "/" + f[0] + ".png", f[1])) << f[0];
  Agent a = startAgent({"--server", sim_->url}, {}, state);

  // The answer, byte for byte, as decoding every picture in full gives it.
  std::vector<std::string> names;
  for (auto& f : files) names.push_back(f[0]);
  // The list is expected in byte order of the names, starting with big, empty, header-cut.
  std::sort(names.begin(), names.end());
  std::string want = "{\"templates\":[";
  for (size_t i = 0; i < names.size(); ++i) {
    std::string path = dir + "/" + names[i] + ".png";
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A file that does not decode keeps its entry but has no h and w: not-a-picture has bytes 9,
    // its name and its saved time, while small also has h 9 and w 17.
    auto img = decodeImage(*readFile(path));
    if (i) want += ",";
    want += "{\"bytes\":" + std::to_string(st.st_size);
    if (img) want += ",\"h\":" + std::to_string(img->h);
    want += ",\"name\":\"" + names[i] + "\",\"saved\":" + std::to_string(st.st_mtime);
    if (img) want += ",\"w\":" + std::to_string(img->w);
    want += "}";
  }
  want += "]}\n";
  // Compared as text, so member order, separators and the final newline count as well as the
  // values.
  EXPECT_EQ(a.get("/templates").body, want);
}

}  // namespace
