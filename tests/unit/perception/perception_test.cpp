// The perception endpoints' shared pieces, the template store, template search on a session's
// frame, and text recognition through a fake OCR command that really reads the picture sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "api/perception.h"
#include "core/files.h"
#include "core/image.h"
#include "core/text.h"
#include "support/process.h"
#include "support/run_loop.h"
#include "viewer/relay.h"
#include "viewer/session.h"

// ---- The fake OCR command ---------------------------------------------------------------------
// This test program doubles as the OCR command: started with ORVIK_TEST_FAKE_OCR set, it reads
// the picture from standard input before any test runs and prints a TSV table with
//  * one word "box" around the dark pixels it sees (the frame's black box), and
//  * one word "<format>:<w>x<h>" covering the whole picture it received,
// both in the picture's own pixels, so the mapping back to the frame can be checked exactly.
static int fakeOcr = [] {
  // Without the variable, or with an empty one, the initialiser returns 0 and the test program
  // starts as usual. With it set, the process ends inside this initialiser, so nothing from the
  // test framework can get into the table on standard output.
  const char* mode = std::getenv("ORVIK_TEST_FAKE_OCR");
  if (!mode || !*mode) return 0;
  // Reading goes on to end of input, so the caller has to close its end of the pipe before any
  // answer comes.
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto img = orvik::decodeImage(in);
  if (!img) {
    std::fprintf(stderr, "fake: %s\n", img.err.msg.c_str());
    std::_Exit(3);
  }
  auto g = orvik::greyOf(*img);
  // The box starts inside out: minimums at the picture's size, maximums at -1. If no pixel is
  // darker than 64, x1 is still -1 and the "box" row further down is left out.
  int x0 = g.w, y0 = g.h, x1 = -1, y1 = -1;
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x)
      if (g.row(y)[x] < 64) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  const char* fmt = img->format == orvik::ImageFormat::PNG ? "png" : "jpeg";
  std::printf("level\tleft\ttop\twidth\theight\tconf\ttext\n");
  std::printf("5\t0\t0\t%d\t%d\t91\t%s:%dx%d\n", g.w, g.h, fmt, g.w, g.h);
  // Both corners are inclusive, hence the + 1: dark columns 304 to 343 give 343 - 304 + 1 = 40
  // wide.
  if (x1 >= 0) std::printf("5\t%d\t%d\t%d\t%d\t96.5\tbox\n", x0, y0, x1 - x0 + 1, y1 - y0 + 1);
  // std::_Exit does not flush stdio, so without this the rows still in the buffer would be lost
  // when output goes to a pipe.
  std::fflush(stdout);
  std::_Exit(0);
}();

namespace orvik::viewer {
// Reaches into a Session the way its reading task does, without a network.
struct SessionTest {
  static std::shared_ptr<Session> make(const std::string& platform) {
    Options o;
    o.Device = "123456789";
    // The session sits on a relay connection made over nullptr, so tests hand it frames through
    // publish() below instead of receiving them.
    auto s = std::shared_ptr<Session>(new Session(std::move(o), "0123abcd", *RelayConn::over(nullptr)));
    s->platform_ = platform;
    return s;
  }
  static void publish(Session& s, int w, int h, std::string jpeg) {
    auto f = std::make_shared<Frame>();
    f->Seq = s.frameSeq_ + 1;
    f->W = w;
    f->H = h;
    // The bytes are stored without a look at them or at w and h. Tests use that to publish "not a
    // jpeg" and reach the error for a frame that cannot be decoded.
    f->JPEG = std::make_shared<const std::string>(std::move(jpeg));
    f->At = Clock::now();
    s.publish(std::move(f));
  }
};
}  // namespace orvik::viewer

namespace orvik::api {
namespace {

using testutil::runOnLoop;
using viewer::SessionTest;

std::string selfExe() {
  char buf[4096];
  // readlink writes no terminating zero, so the string has to be built from the returned length. A
  // result of 0 or less falls back to the link itself.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string("/proc/self/exe");
}

// A white RGB picture with black rectangles (x, y, w, h).
Image canvas(int w, int h, std::vector<std::array<int, 4>> boxes, uint8_t bg = 255) {
  Image img;
  img.w = w, img.h = h, img.channels = 3;
  // size_t(w) comes first so that the whole product is computed in size_t. The rectangles below
  // are not clipped, so each must lie inside the picture: {304, 200, 40, 24} blackens columns 304
  // to 343 and rows 200 to 223.
  img.pix.assign(size_t(w) * h * 3, bg);
  for (auto& b : boxes)
    for (int y = b[1]; y < b[1] + b[3]; ++y)
      for (int x = b[0]; x < b[0] + b[2]; ++x)
        for (int c = 0; c < 3; ++c) img.row(y)[x * 3 + c] = 0;
  return img;
}

std::string jpegOf(const Image& img) { return *encodeJPEG(img, 92); }
std::string pngOf(const Image& img) { return *encodePNG(img); }

// ---- Shared errors, statuses, rounding ------------------------------------------------------

TEST(ErrCode, StatusTable) {
  // Status follows the error's kind where it has one, and wrap() must keep that kind, so a
  // prefixed error gives the same status as the bare one. An error without a kind is judged by its
  // text: the "not found" sentence gives 404, the other texts here 400.
  struct Case {
    Error e;
    int status;
  } cases[] = {
      {ErrOCRNotConfigured(), 501},
      {ErrOCRNotConfigured().wrap("locate: "), 501},
      {errNoFrame(), 503},
      {errNoFrame().wrap("画面を読めません: "), 503},
      {Error("「保存」が見つかりませんでした"), 404},
      // Identity comes before the text.
      {Error("見つかりませんでした", ErrKind::NoFrame), 503},
      {Error("テンプレート \"x\" がありません(PUT /templates/x で登録できます)"), 400},
      {Error("文字認識に失敗しました: boom"), 400},
      {Error("まだ 1 枚も画面が来ていません"), 400},  // the text alone is not the identity
  };
  for (auto& c : cases) EXPECT_EQ(errCode(c.e), c.status) << c.e.msg;
}

TEST(ErrCode, SharedMessages) {
  EXPECT_EQ(errNoFrame().msg, "まだ 1 枚も画面が来ていません");
  EXPECT_EQ(ErrOCRNotConfigured().msg,
            "文字認識が設定されていません。Orvik Remote for Agent の起動時に --ocr を付けてください。\n"
            "  例) orvik-remote-agent serve --ocr \"tesseract stdin stdout -l jpn+eng --psm 6 tsv\"\n"
            "  tesseract は別途入れます(Debian/Ubuntu: apt install tesseract-ocr tesseract-ocr-jpn / macOS: brew install "
            "tesseract tesseract-lang)");
}

TEST(Round2, HalvesAwayFromZero) {
  struct Case {
    // 0.125 is exact in binary, so it is a true half: rounding to even would give 0.12 where 0.13
    // is wanted. EXPECT_DOUBLE_EQ takes 0.0 and -0.0 as equal, so the last row does not check the
    // sign of zero.
    double in, out;
  } cases[] = {{0.125, 0.13}, {-0.125, -0.13}, {0.944, 0.94}, {0.9999, 1.0}, {0.5, 0.5}, {0, 0}, {-0.004, -0.0}};
  for (auto& c : cases) EXPECT_DOUBLE_EQ(round2(c.in), c.out) << c.in;
}

// ---- Names, paths, Base64 -------------------------------------------------------------------

TEST(TemplateNames, RuleTable) {
  Server srv;
  srv.StateDir = "/state";
  // The two lengths on either side of the limit: 64 characters pass, 65 do not.
  std::string n64(64, 'a'), n65(65, 'a');
  struct Case {
    // The name with a zero byte is built with an explicit length of 3. From a plain literal it
    // would end at the zero and become "a", which is a valid name. Of the names made of allowed
    // characters, "." and ".." are refused while "...x" passes.
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},           {"Login_Button-2.v1", true}, {n64, true},     {"...x", true},
      {n65, false},          {"a b", false},              {"ボタン", false}, {"é", false},
      {"..", false},         {".", false},                {"", false},     {"a/b", false},
      {"a\\b", false},       {"a\nb", false},             {"a\n", false},  {std::string("a\0b", 3), false},
  };
  for (auto& c : cases) {
    auto p = tplPath(srv, c.name);
    EXPECT_EQ(p.ok(), c.ok) << goQuote(c.name);
    if (p.ok()) {
      EXPECT_EQ(*p, "/state/templates/" + c.name + ".png");
    } else {
      EXPECT_EQ(p.err.msg, "名前に使えるのは英数字と . _ - だけです(64 文字まで)");
    }
  }
}

TEST(B64Decode, Forms) {
  // The first three bytes, ff fe fd, encode to "//79" in the standard alphabet and "__79" in the
  // URL one. Without such bytes both strings could use the same letters, and the URL cases would
  // prove nothing about the alphabet.
  std::string raw = "\xff\xfe\xfd hello \x01";  // bytes that differ between the two alphabets
  std::string std64 = b64Encode(raw);
  std::string url = b64UrlEncodeRaw(raw.data(), raw.size());
  ASSERT_NE(std64, url);
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {std64, true},
      {"  " + std64 + "\n", true},
      {"data:image/png;base64," + std64, true},
      {url, true},
      {"data:image/png;base64," + url, true},
      {std64.substr(0, 8) + "\r\n" + std64.substr(8), true},
      {"not base64!", false},
      {"data:nocomma", false},
  };
  for (auto& c : cases) {
    auto r = b64decode(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, raw) << c.in;
    }
  }
}

// ---- The template store, through its handlers ----------------------------------------------

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is only named here, not created. The first PUT therefore has to make both the state
    // directory and "templates" under it, and a listing before that PUT meets a missing directory.
    srv.StateDir = testutil::makeTempDir() + "/state";
    dir = srv.StateDir + "/templates";
  }
  Response call(H (*h)(Server&, Request&, Response&), const std::string& method, const std::string& name,
                std::optional<std::string> body = std::nullopt) {
    Request req;
    req.method = method;
    req.target = "/templates/" + name;
    // No router runs in these tests, so the path value that the handler reads is filled in by
    // hand. The name goes in undecoded, which lets refusals such as "a b" and ".." reach the
    // handler's own check.
    req.pathValues["name"] = name;
    req.body = std::move(body);
    Response res;
    // The handler's coroutine works on req and res by reference. Both are locals of this function,
    // so it has to run to its end here before res is returned.
    runOnLoop(h(srv, req, res));
    return res;
  }
  static Json bodyJson(const Response& r) { return *parseJson(r.body); }
  Server srv;
  std::string dir;
};

TEST_F(Store, PutStoresPngWithPrivateModesAndKeepsTransparency) {
  Image rgba;
  rgba.w = 3, rgba.h = 2, rgba.channels = 4;
  // Six RGBA pixels with alphas 255, 0, 128, 255, 4 and 255. The second is fully transparent but
  // still green, so the byte comparison below fails if colours under low alpha are cleared or
  // premultiplied on the way through the store.
  rgba.pix = {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 128, 9, 9, 9, 255, 1, 2, 3, 4, 200, 200, 200, 255};
  auto r = call(templatePut, "PUT", "logo", pngOf(rgba));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"h\":2,\"name\":\"logo\",\"ok\":true,\"w\":3}\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/logo.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = decodeImage(*readFile(dir + "/logo.png"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->channels, 4);
  EXPECT_EQ(back->pix, rgba.pix);

  // A JPEG upload is stored as PNG, replacing the earlier picture.
  r = call(templatePut, "PUT", "logo", jpegOf(canvas(20, 10, {})));
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = *readFile(dir + "/logo.png");
  EXPECT_EQ(sniffImage(data), ImageFormat::PNG);
  // The earlier picture was 3 pixels wide, so a width of 20 shows that the second upload took its
  // place under the same name.
  EXPECT_EQ(decodeImage(data)->w, 20);
  // No temporary file is left behind.
  DIR* d = ::opendir(dir.c_str());
  int n = 0;
  while (auto* de = ::readdir(d)) n += de->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(n, 1);
}

TEST_F(Store, PutRefusals) {
  struct Case {
    // Each row fails at a different step. "broken" keeps 40 bytes of a PNG: the 8-byte signature
    // and the 25-byte header chunk are whole, the next chunk is cut, so the type is recognised but
    // decoding fails. "big" is 9 MiB and fails while the body is read, before decoding, hence its
    // other message. The last two carry a good picture, so only the name can be at fault.
    std::string name;
    std::optional<std::string> body;
    int status;
    std::string msgPrefix;
  } cases[] = {
      {"gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13), 400,
       "画像として読めません(PNG か JPEG を送ってください): "},
      {"text", std::string("hello, I am text"), 400, "画像として読めません(PNG か JPEG を送ってください): "},
      {"empty", std::nullopt, 400, "画像として読めません(PNG か JPEG を送ってください): "},
      {"broken", pngOf(canvas(4, 4, {})).substr(0, 40), 400, "画像として読めません(PNG か JPEG を送ってください): "},
      {"big", std::string(9 << 20, 'x'), 400, "画像を読めません: "},
      {"a b", pngOf(canvas(4, 4, {})), 400, "名前に使えるのは英数字と . _ - だけです(64 文字まで)"},
      {"..", pngOf(canvas(4, 4, {})), 400, "名前に使えるのは英数字と . _ - だけです(64 文字まで)"},
  };
  for (auto& c : cases) {
    auto r = call(templatePut, "PUT", c.name, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    auto msg = bodyJson(r)["error"].get<std::string>();
    // rfind with start position 0 can match at the very beginning only, so this is a starts-with
    // test. The decoder's own reason may follow the prefix.
    EXPECT_EQ(msg.rfind(c.msgPrefix, 0), 0u) << c.name << ": " << msg;
  }
  EXPECT_EQ(bodyJson(call(templatePut, "PUT", "gif", std::string("GIF89a")))["error"],
            "画像として読めません(PNG か JPEG を送ってください): image: unknown format");
  EXPECT_EQ(bodyJson(call(templatePut, "PUT", "big", std::string(9 << 20, 'x')))["error"],
            "画像を読めません: http: request body too large");
  EXPECT_FALSE(isDir(dir) && existsNotDir(dir + "/gif.png"));
}

TEST_F(Store, ListSortedWithSizesOnlyForPictures) {
  auto r = call(templateList, "GET", "");
  EXPECT_EQ(r.body, "{\"templates\":[]}\n");  // no directory yet: an empty list, not null
  // "b" is stored before "a", so the expected order below comes from sorting and not from the
  // order of arrival.
  ASSERT_EQ(call(templatePut, "PUT", "b", pngOf(canvas(7, 5, {}))).status, 200);
  ASSERT_EQ(call(templatePut, "PUT", "a", jpegOf(canvas(16, 8, {}))).status, 200);
  // This file shows that listing goes by name and not by content: "junk" appears with its 13 bytes
  // but has no w or h. The upper-case extension, the text file and the directory y.png are left
  // out, while "with space" is listed although PUT would refuse that name.
  ASSERT_FALSE(writeFile(dir + "/junk.png", "not a picture"));
  ASSERT_FALSE(writeFile(dir + "/x.PNG", pngOf(canvas(2, 2, {}))));
  ASSERT_FALSE(writeFile(dir + "/notes.txt", "x"));
  ASSERT_FALSE(writeFile(dir + "/with space.png", pngOf(canvas(3, 3, {}))));
  ASSERT_FALSE(mkdirAll(dir + "/y.png"));
  r = call(templateList, "GET", "");
  ASSERT_EQ(r.status, 200);
  auto list = bodyJson(r)["templates"];
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e["name"]);
  EXPECT_THAT(names, ::testing::ElementsAre("a", "b", "junk", "with space"));
  // Members in key order; w and h only where the file loads.
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("bytes", "h", "name", "saved", "w"));
  EXPECT_EQ(list[0]["w"], 16);
  EXPECT_EQ(list[0]["h"], 8);
  EXPECT_EQ(list[1]["w"], 7);
  EXPECT_FALSE(list[2].contains("w"));
  EXPECT_EQ(list[2]["bytes"], 13);
  EXPECT_NEAR(list[1]["saved"].get<double>(), double(std::time(nullptr)), 60);
}

TEST_F(Store, DeleteThenMissing) {
  ASSERT_EQ(call(templatePut, "PUT", "gone", pngOf(canvas(4, 4, {}))).status, 200);
  auto r = call(templateDelete, "DELETE", "gone");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(existsNotDir(dir + "/gone.png"));
  // Deleting is not idempotent in its answer: the second call finds no file and gives 404. A name
  // that breaks the rule gives 400 instead.
  r = call(templateDelete, "DELETE", "gone");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(bodyJson(r)["error"], "そのテンプレートはありません");
  r = call(templateDelete, "DELETE", "bad name");
  EXPECT_EQ(r.status, 400);
}

// ---- Template search on a session's frame ---------------------------------------------------

// A frame with a distinctive mark: checkerboard patch inside a dark frame on a grey gradient.
Image markedFrame(int w, int h, int mx, int my) {
  Image img;
  img.w = w, img.h = h, img.channels = 3;
  img.pix.resize(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img.row(y)[x * 3 + c] = uint8_t(80 + (x + y) % 64);
  auto mark = [&](int ox, int oy) {
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 48; ++x) {
        bool edge = x < 4 || y < 4 || x >= 44 || y >= 44;
        // Inside the 4-pixel edge the cells are 8 pixels wide and alternate: at (8, 8) the sum 1 +
        // 1 is even and gives 30, at (16, 8) the sum 2 + 1 is odd and gives 240. The background
        // stays between 80 and 143, so the mark stands out from it.
        uint8_t v = edge ? 10 : (((x / 8) + (y / 8)) % 2 ? 240 : 30);
        // A plain checkerboard matches itself again when shifted by 16 pixels. This grey bar,
        // columns 21 to 27 and rows 7 to 39, breaks the repetition, so a shifted position scores
        // lower than the true one.
        if (x > 20 && x < 28 && y > 6 && y < 40) v = 128;
        for (int c = 0; c < 3; ++c) img.row(oy + y)[(ox + x) * 3 + c] = v;
      }
  };
  mark(mx, my);
  return img;
}

class Match : public Store {};

TEST_F(Match, FindsTheTemplateOnTheFrameAndHonoursTheRegion) {
  auto frameImg = markedFrame(640, 360, 400, 200);
  // crop takes two corners, not a corner and a size: 400 to 448 and 200 to 248 cut out exactly the
  // 48 by 48 mark.
  auto tplImg = crop(frameImg, 400, 200, 448, 248);
  ASSERT_EQ(call(templatePut, "PUT", "mark", pngOf(tplImg)).status, 200);
  auto s = SessionTest::make("windows");
  SessionTest::publish(*s, 640, 360, jpegOf(frameImg));

  // The zeros stand for values not given: with a region of 0, 0, 0, 0 the whole frame is searched.
  auto r = runOnLoop(runMatch(srv, *s, "mark", "", 0, 0, 0, 0, 0, 0));
  ASSERT_TRUE(r.ok()) << r.err.msg;
  ASSERT_FALSE(r->hits.empty());
  EXPECT_EQ(r->hits[0].X, 400);
  EXPECT_EQ(r->hits[0].Y, 200);
  EXPECT_EQ(r->hits[0].CX, 424);
  // The score is not expected to be exactly 1: the template holds the pixels from before
  // compression, while the frame went through JPEG.
  EXPECT_GT(r->hits[0].Score, 0.95);
  EXPECT_EQ(r->frame->Seq, 1u);

  // The same picture given inline as a data URL.
  auto inl = runOnLoop(runMatch(srv, *s, "", "data:image/png;base64," + b64Encode(pngOf(tplImg)), 0.8, 0, 0, 0, 0, 1));
  ASSERT_TRUE(inl.ok()) << inl.err.msg;
  ASSERT_EQ(inl->hits.size(), 1u);
  EXPECT_EQ(inl->hits[0].X, 400);

  // A region elsewhere finds nothing (no error); one that cannot hold it is the search's error.
  auto left = runOnLoop(runMatch(srv, *s, "mark", "", 0, 0, 0, 300, 300, 0));
  ASSERT_TRUE(left.ok()) << left.err.msg;
  EXPECT_TRUE(left->hits.empty());
  auto tiny = runOnLoop(runMatch(srv, *s, "mark", "", 0, 400, 200, 20, 20, 0));
  EXPECT_EQ(tiny.err.msg, "指定された範囲にテンプレートが収まりません");
  auto around = runOnLoop(runMatch(srv, *s, "mark", "", 0, 390, 190, 70, 70, 0));
  ASSERT_TRUE(around.ok());
  ASSERT_FALSE(around->hits.empty());
  // Hits are in the frame's pixels, not the region's: the mark is 10 rows below the region's top
  // at 190, and 200 is expected.
  EXPECT_EQ(around->hits[0].Y, 200);
}

TEST_F(Match, ErrorsInOrder) {
  auto s = SessionTest::make("windows");
  // No frame comes first, before the template is even looked at.
  auto r = runOnLoop(runMatch(srv, *s, "never", "", 0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(r.err.is(ErrKind::NoFrame));
  EXPECT_EQ(errCode(r.err), 503);

  SessionTest::publish(*s, 64, 64, jpegOf(canvas(64, 64, {{8, 8, 10, 10}})));
  std::string png = pngOf(canvas(8, 8, {{2, 2, 3, 3}}));
  struct Case {
    // The row with both a name and an image shows that the name wins: the valid image is not used
    // as a substitute for the missing template. The last row's template is 100 pixels wide on a
    // 64-pixel frame.
    std::string name, image, msg;
  } cases[] = {
      {"never", "", "テンプレート \"never\" がありません(PUT /templates/never で登録できます)"},
      {"never", b64Encode(png), "テンプレート \"never\" がありません(PUT /templates/never で登録できます)"},
      {"bad name", "", "名前に使えるのは英数字と . _ - だけです(64 文字まで)"},
      {"", "***", "image が base64 ではありません"},
      {"", b64Encode("plain text"), "image を画像として読めません"},
      {"", "", "template(登録名)か image(base64)のどちらかが要ります"},
      {"", b64Encode(pngOf(canvas(100, 10, {{1, 1, 5, 5}}))), "テンプレートが画面より大きいです"},
  };
  for (auto& c : cases) {
    auto m = runOnLoop(runMatch(srv, *s, c.name, c.image, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(m.err.msg, c.msg) << c.name << "/" << c.image.substr(0, 10);
    EXPECT_EQ(errCode(m.err), 400);
  }
  // An undecodable frame.
  SessionTest::publish(*s, 64, 64, "not a jpeg");
  auto bad = runOnLoop(runMatch(srv, *s, "", b64Encode(png), 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(bad.err.msg.rfind("画面を読めません: ", 0), 0u) << bad.err.msg;
}

TEST_F(Match, SearchRunsOffTheLoop) {
  // An exhaustive search (a template narrower than 12 pixels) on a 1080p frame takes a while;
  // meanwhile the loop must keep serving, here a 5 ms ticker.
  auto frameImg = markedFrame(1920, 1080, 1500, 900);
  auto s = SessionTest::make("windows");
  SessionTest::publish(*s, 1920, 1080, jpegOf(frameImg));
  // The crop is 10 wide and 100 high, narrow enough to get the exhaustive search.
  std::string tpl = b64Encode(pngOf(crop(frameImg, 1500, 900, 1510, 1000)));
  Clock::duration worstGap{}, took{};
  bool done = false;
  // The coroutine reaches its captures through this closure, so the closure is kept in a variable
  // that lives until runOnLoop returns.
  auto body = [&]() -> task<void> {
    spawn([&]() -> task<void> {
      auto last = Clock::now();
      while (!done) {
        co_await sleepFor(5ms);
        auto now = Clock::now();
        worstGap = std::max(worstGap, now - last);
        last = now;
      }
    });
    auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) {
      auto r = co_await runMatch(srv, *s, "", tpl, 0.99, 0, 0, 0, 0, 1);
      EXPECT_TRUE(r.ok()) << r.err.msg;
    }
    took = Clock::now() - t0;
    done = true;
    // The ticker sleeps 5 ms at a time and uses done and worstGap by reference. This pause lets it
    // wake, record its last gap, see done and finish before those locals go away.
    co_await sleepFor(20ms);
  };
  runOnLoop(body());
  if (took < 150ms) GTEST_SKIP() << "the search was too quick to tell";
  // A search run on the loop would block it for about a third of the total, since three equal
  // searches are timed. With 300 ms in all, the longest gap between ticks has to stay under 100
  // ms.
  EXPECT_LT(worstGap, took / 3) << "the loop stalled while searching";
}

// ---- Text recognition -----------------------------------------------------------------------

TEST(OcrRun, CommandContract) {
  OCRConfig cfg;
  auto run = [&](std::vector<std::string> cmd, std::string input) {
    cfg.Cmd = std::move(cmd);
    return runOnLoop(ocrRun(cfg, std::move(input)));
  };
  // A table through cat: words in order, joined by blanks; low-confidence rows dropped.
  auto r = run({"cat"},
               "level\tleft\ttop\twidth\theight\tconf\ttext\r\n"
               "5\t10\t20\t30\t12\t95.5\tHello\r\n"
               "5\t50\t20\t40\t12\t29.9\tnoise\r\n"
               "5\t100\t20\t40\t12\t-1\tworld\r\n");
  ASSERT_TRUE(r.ok()) << r.err.msg;
  EXPECT_TRUE(r->table);
  // The row at 29.9 is dropped, but the one at -1 is kept, so a negative confidence does not count
  // as a low one. The carriage returns at the line ends must not become part of the words.
  EXPECT_EQ(r->text, "Hello world");
  ASSERT_EQ(r->words.size(), 2u);
  EXPECT_EQ(r->words[0].CX, 25);
  // A table without any kept word is still a table.
  r = run({"cat"}, "left\ttop\twidth\theight\ttext\n");
  ASSERT_TRUE(r.ok());
  // This header has neither a level nor a conf column, and it is still recognised as a table.
  EXPECT_TRUE(r->table);
  EXPECT_TRUE(r->words.empty());
  EXPECT_EQ(r->text, "");
  // Plain output: trimmed text, no words.
  r = run({"cat"}, "\n  just some text \n\n");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->table);
  EXPECT_EQ(r->text, "just some text");
  EXPECT_TRUE(r->words.empty());
  // Arguments reach the program as they are, with no shell in between.
  r = run({"echo", "$HOME", "*", "a;b"}, "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "$HOME * a;b");
}

TEST(OcrRun, FailureTable) {
  struct Case {
    // The message prefers what the command wrote to standard error, with the blanks around it
    // trimmed. When that is empty, it falls back to how the process ended: its exit status or its
    // signal. The last command cannot be started at all, so the reason comes from looking up the
    // program.
    std::vector<std::string> cmd;
    std::string msg;
  } cases[] = {
      {{"sh", "-c", "cat >/dev/null; echo '  bad language \n' >&2; exit 1"}, "文字認識に失敗しました: bad language"},
      {{"false"}, "文字認識に失敗しました: exit status 1"},
      {{"sh", "-c", "kill -9 $$"}, "文字認識に失敗しました: signal: killed"},
      {{"no-such-ocr-orvik"},
       "文字認識に失敗しました: exec: \"no-such-ocr-orvik\": executable file not found in $PATH"},
  };
  for (auto& c : cases) {
    OCRConfig cfg;
    cfg.Cmd = c.cmd;
    auto r = runOnLoop(ocrRun(cfg, "picture"));
    EXPECT_EQ(r.err.msg, c.msg);
    EXPECT_EQ(errCode(r.err), 400);
  }
  OCRConfig none;
  auto r = runOnLoop(ocrRun(none, "picture"));
  EXPECT_TRUE(r.err.is(ErrKind::OCRNotConfigured));
  EXPECT_EQ(errCode(r.err), 501);
}

TEST(OcrRun, TimeLimitKillsTheCommand) {
  OCRConfig cfg;
  cfg.Timeout = std::chrono::milliseconds(300);
  struct Case {
    // In the second command exec replaces the shell with sleep, so the kill hits the sleeping
    // process itself. Otherwise a child of the killed shell could live on and hold the output
    // pipes open.
    std::vector<std::string> cmd;
    std::string msg;
  } cases[] = {
      {{"sleep", "30"}, "文字認識が時間内に終わりませんでした: signal: killed"},
      {{"sh", "-c", "echo loading models >&2; exec sleep 30"}, "文字認識が時間内に終わりませんでした: loading models"},
  };
  for (auto& c : cases) {
    cfg.Cmd = c.cmd;
    auto t0 = Clock::now();
    auto r = runOnLoop(ocrRun(cfg, "picture"));
    EXPECT_EQ(r.err.msg, c.msg);
    EXPECT_EQ(errCode(r.err), 400);
    // Both commands would sleep for 30 seconds, so returning within 5 shows that the 300 ms limit
    // ended them.
    EXPECT_LT(Clock::now() - t0, 5s);
  }
}

// One command per core at once; the others wait their turn within their own time limit, and
// give up (without starting their command) when it passes or their session ends.
TEST(OcrRun, CommandsBeyondOnePerCoreWaitTheirTurn) {
  // hardware_concurrency may return 0 when the count is unknown, so at least one is assumed. The
  // number has to agree with the limit in ocrRun: with fewer holders a turn would stay free, and
  // the commands meant to wait would run at once.
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  const std::string dir = testutil::makeTempDir();
  OCRConfig hold;  // holds its turn until the file "go" appears
  hold.Cmd = {"sh", "-c", "while [ ! -e '" + dir + "/go' ]; do sleep 0.02; done; echo held"};
  Server srv;  // a command that leaves a mark when it runs
  srv.OCR.Cmd = {"sh", "-c", "cat >/dev/null; touch '" + dir + "/ran'; echo ran"};
  auto ran = [&] { return ::access((dir + "/ran").c_str(), F_OK) == 0; };
  auto s = viewer::SessionTest::make("android");
  viewer::SessionTest::publish(*s, 64, 48, jpegOf(canvas(64, 48, {})));

  // The closure is a temporary, but it lives until the end of the full expression, and so for as
  // long as runOnLoop drives the coroutine that uses its captures.
  runOnLoop([&]() -> task<void> {
    int held = 0;
    for (int i = 0; i < cores; ++i)
      spawn([&]() -> task<void> {
        auto r = co_await ocrRun(hold, "picture");
        EXPECT_TRUE(r.ok()) << r.err.msg;
        ++held;
      });
    co_await sleepFor(50ms);  // every turn is taken

    // The limit passes while waiting: the time-limit message; the command never started.
    OCRConfig quick = srv.OCR;
    quick.Timeout = std::chrono::milliseconds(200);
    auto late = co_await ocrRun(quick, "picture");
    // The ending tells a command that never started from one that was killed: the latter gives
    // "signal: killed" or its own error output, as in the time limit test above.
    EXPECT_EQ(late.err.msg, "文字認識が時間内に終わりませんでした: context deadline exceeded");
    EXPECT_EQ(errCode(late.err), 400);

    // The session ends while its request waits: the request gives up at once.
    std::shared_ptr<viewer::Session> session = s;
    // The task captures its own shared pointer by value, so the session stays alive until the
    // signal has been fired.
    spawn([session]() -> task<void> {
      co_await sleepFor(50ms);
      session->stopSignal().fire();
    });
    // The session already has a frame and the server a command, so the request gets past those
    // checks and ends up waiting for a turn.
    auto ended = co_await runOCR(srv, *s, 0, 0, 0, 0, false);
    EXPECT_EQ(ended.err.msg, "文字認識に失敗しました: 接続が切れました");
    EXPECT_EQ(errCode(ended.err), 400);
    EXPECT_FALSE(ran());

    // A waiter that is still there runs as soon as a turn comes free.
    bool answered = false;
    spawn([&]() -> task<void> {
      auto r = co_await ocrRun(srv.OCR, "picture");
      EXPECT_TRUE(r.ok()) << r.err.msg;
      EXPECT_EQ(r->text, "ran");
      answered = true;
    });
    co_await sleepFor(50ms);
    EXPECT_FALSE(ran());
    // Creating the file releases all the holders, which poll for it every 20 ms. As they finish,
    // their turns come free for the waiting command.
    std::ofstream(dir + "/go") << "";
    // The wait is bounded at 500 rounds of 10 ms, so a lost turn shows up as failed expectations
    // below and not as a hang. It also keeps held and answered alive while the spawned tasks still
    // write to them.
    for (int i = 0; i < 500 && !(answered && held == cores); ++i) co_await sleepFor(10ms);
    EXPECT_TRUE(answered);
    EXPECT_EQ(held, cores);
  }());
  EXPECT_TRUE(ran());
}

class Ocr : public ::testing::Test {
 protected:
  // Child processes inherit the variable, which turns the copy started through selfExe() into the
  // OCR command. This process is past its static initialisers, so setting it here does not affect
  // the running tests.
  static void SetUpTestSuite() { ::setenv("ORVIK_TEST_FAKE_OCR", "1", 1); }
  static void TearDownTestSuite() { ::unsetenv("ORVIK_TEST_FAKE_OCR"); }
  void SetUp() override {
    srv.OCR.Cmd = {selfExe()};
    // The rectangle's edges are multiples of 8, the size of a JPEG block, so compression smears
    // little across them and the dark box can be found again within a pixel or two.
    frameImg = canvas(640, 480, {{304, 200, 40, 24}});
  }
  Server srv;
  Image frameImg;
};

TEST_F(Ocr, WordsLandOnTheFrameWhereverTheRegionIs) {
  struct Case {
    const char* what;
    // Regions are clipped to the frame before the picture is sent. A start of -50 with width 400
    // ends at 350, so 350 columns from 0 remain; a start of 280 with width 1000 leaves 640 - 280 =
    // 360. A region of the frame's size but with an origin of 100, 50 must not be taken for the
    // whole frame.
    int x, y, w, h;
    bool still;
    std::string sent;                 // what the command received
    std::array<int, 4> rect;          // where the whole-picture word lands on the frame
  } cases[] = {
      {"whole frame", 0, 0, 0, 0, false, "jpeg:640x480", {0, 0, 640, 480}},
      {"region equal to the frame", 0, 0, 640, 480, false, "jpeg:640x480", {0, 0, 640, 480}},
      {"inner region", 200, 100, 300, 200, false, "png:300x200", {200, 100, 300, 200}},
      {"frame-sized region with an origin", 100, 50, 640, 480, false, "png:540x430", {100, 50, 540, 430}},
      {"region past the top-left corner", -50, -50, 400, 300, false, "png:350x250", {0, 0, 350, 250}},
      {"region past the bottom-right corner", 280, 180, 1000, 1000, false, "png:360x300", {280, 180, 360, 300}},
      // On this platform the still is cut from the frame by the session itself.
      {"still, whole frame", 0, 0, 0, 0, true, "jpeg:640x480", {0, 0, 640, 480}},
      {"still, clipped region", 280, -20, 1000, 300, true, "jpeg:360x280", {280, 0, 360, 280}},
  };
  auto s = SessionTest::make("android");
  SessionTest::publish(*s, 640, 480, jpegOf(frameImg));
  for (auto& c : cases) {
    auto r = runOnLoop(runOCR(srv, *s, c.x, c.y, c.w, c.h, c.still));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.err.msg;
    ASSERT_TRUE(r->table) << c.what;
    // The words come in the order the fake command prints them: first the one for the whole
    // picture, then the black box.
    ASSERT_EQ(r->words.size(), 2u) << c.what << ": " << r->text;
    auto& pic = r->words[0];
    EXPECT_EQ(pic.Text, c.sent) << c.what;
    EXPECT_EQ((std::array<int, 4>{pic.X, pic.Y, pic.W, pic.H}), c.rect) << c.what;
    auto& box = r->words[1];
    EXPECT_EQ(box.Text, "box");
    // The same place is expected for each region, because the region's origin is added back: for
    // the inner region at 200, 100 the command sees the box at 104, 100, which maps to 304, 200.
    // The small tolerance allows for JPEG's soft edges.
    EXPECT_NEAR(box.X, 304, 1) << c.what;
    EXPECT_NEAR(box.Y, 200, 1) << c.what;
    EXPECT_NEAR(box.W, 40, 2) << c.what;
    EXPECT_NEAR(box.H, 24, 2) << c.what;
    EXPECT_EQ(box.CX, box.X + box.W / 2);
    EXPECT_EQ(r->frame->Seq, 1u);
  }
}

TEST_F(Ocr, RegionOutsideTheFrameAndOtherRefusals) {
  auto s = SessionTest::make("android");
  auto r = runOnLoop(runOCR(srv, *s, 0, 0, 0, 0, false));
  EXPECT_TRUE(r.err.is(ErrKind::NoFrame));
  SessionTest::publish(*s, 640, 480, jpegOf(frameImg));
  for (bool still : {false, true}) {
    // The edges are exclusive: columns run from 0 to 639, so a region starting at 640 is outside,
    // and one starting at -100 with width 100 ends at 0 and covers nothing.
    for (auto [x, y] : {std::pair{640, 0}, std::pair{0, 480}, std::pair{-100, 10}, std::pair{5000, 5000}}) {
      auto o = runOnLoop(runOCR(srv, *s, x, y, 100, 100, still));
      EXPECT_EQ(o.err.msg, "指定された範囲が画面の外です") << x << "," << y;
      EXPECT_EQ(errCode(o.err), 400);
    }
  }
  Server off;
  auto o = runOnLoop(runOCR(off, *s, 0, 0, 0, 0, false));
  EXPECT_TRUE(o.err.is(ErrKind::OCRNotConfigured));
  SessionTest::publish(*s, 640, 480, "not a jpeg");
  // The region makes cropping necessary, and for that the frame has to be decoded. The error is
  // therefore about reading the screen and not a failure of the OCR command.
  o = runOnLoop(runOCR(srv, *s, 10, 10, 100, 100, false));
  EXPECT_EQ(o.err.msg.rfind("画面を読めません: ", 0), 0u) << o.err.msg;
}

}  // namespace
}  // namespace orvik::api
