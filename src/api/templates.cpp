// The template store (PNG files under <state>/templates), its endpoints, and the template
// search on a session's latest frame.
//
// Decoding, encoding, search and the file work all run on the CPU pool: a 1080p match on one
// session must not hold up frames and answers of other sessions on the loop. Work handed to
// offloadCpu is always a named lambda: g++ 12 destroys the captures of a lambda written inside a
// co_await expression twice.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <regex>

#include "api/perception.h"
#include "core/files.h"
#include "core/image.h"
#include "core/text.h"
#include "core/units.h"

namespace orvik::api {

namespace {

constexpr const char* kErrName = "名前に使えるのは英数字と . _ - だけです(64 文字まで)";
constexpr size_t kPutLimit = size_t(8) << 20;

// Compiled once; matching on a const regex is safe from any thread.
const std::regex& nameRule() {
  static const std::regex re("^[A-Za-z0-9._-]{1,64}$");
  return re;
}

bool validName(const std::string& name) {
  // "." and ".." pass the character rule but are the directory's own names; they are refused
  // like any other unusable name.
  if (name == "." || name == "..") return false;
  return std::regex_match(name, nameRule());
}

std::string templatesDir(const Server& srv) { return joinPath(srv.StateDir, "templates"); }


// Worker threads only.
Error savePNG(const std::string& path, const Image& img) {
  if (auto e = mkdirAll(dirName(path), 0700)) return e;
  auto png = encodePNG(img);
  if (!png) return png.err;
  // Written under a temporary name and renamed into place, so a concurrent reader sees either
  // the old picture or the new one, never a half-written file.
  return writeFileAtomic(path, *png, 0600);
}

// Worker threads only.
Result<vision::Gray> loadTemplate(const std::string& path) {
  auto data = readFile(path);
  if (!data) return data.err;
  return vision::DecodeGray(*data);
}

// Worker threads only: the directory listing with each picture's size.
Json listTemplates(const std::string& dir) {
  std::vector<std::pair<std::string, Json>> entries;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* de = ::readdir(d)) {
      std::string fn = de->d_name;
      if (fn.size() < 4 || fn.compare(fn.size() - 4, 4, ".png") != 0) continue;
      std::string path = joinPath(dir, fn);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      std::string name = fn.substr(0, fn.size() - 4);
      Json e = Json::object();
      e["name"] = name;
      e["bytes"] = int64_t(st.st_size);
      e["saved"] = int64_t(st.st_mtime);
      // The size from the picture's header: decoding every stored picture in full only to
      // report its size made the list slow. A file whose header does not read has no size,
      // as a file that does not decode had before.
      if (auto data = readFile(path)) {
        if (auto sz = imageSize(*data)) {
          e["w"] = sz->w;
          e["h"] = sz->h;
        }
      }
      entries.emplace_back(std::move(name), sortKeys(std::move(e)));
    }
    ::closedir(d);
  }
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
  Json list = Json::array();
  for (auto& [n, e] : entries) list.push_back(std::move(e));
  return list;
}

using Outcome = TemplateStored;

// The answer to storing a template: its name and size (and whether it was cut from a still),
// or why it was not stored.
void answerStored(Response& res, const Outcome& o, const std::string& name, std::optional<bool> still) {
  if (o.status != 200) {
    writeError(res, o.status, Error(o.code, o.msg), ErrCode::Internal);
    return;
  }
  Json out = Json::object();
  out["h"] = o.h;
  out["name"] = name;
  out["ok"] = true;
  if (still) out["still"] = *still;
  out["w"] = o.w;
  writeJSON(res, out);
}

}  // namespace

Result<std::string> tplPath(const Server& srv, const std::string& name) {
  if (!validName(name)) return Error(ErrCode::BadTemplateName, kErrName);
  return joinPath(templatesDir(srv), name + ".png");
}

Result<std::string> b64decode(const std::string& text) {
  std::string t = trimSpace(text);
  if (t.rfind("data:", 0) == 0) {
    auto comma = t.find(',');
    if (comma != std::string::npos) t.erase(0, comma + 1);
  }
  if (auto d = b64DecodeStdLenient(t)) return *d;
  // Line breaks are ignored by the URL-safe form too.
  std::string flat;
  flat.reserve(t.size());
  for (char c : t)
    if (c != '\r' && c != '\n') flat += c;
  if (auto d = b64UrlDecodeRaw(flat)) return *d;
  return Error("illegal base64 data");
}

task<Result<vision::Gray>> templateOf(const Server& srv, std::string name, std::string image) {
  if (!name.empty()) {
    auto path = tplPath(srv, name);
    if (!path) co_return path.err;
    auto load = [p = *path]() { return loadTemplate(p); };
    auto g = co_await offloadCpu(std::move(load));
    if (!g)
      co_return Error(ErrCode::TemplateNotFound,
                      "テンプレート " + goQuote(name) + " がありません(PUT /templates/" + name + " で登録できます)");
    co_return std::move(g.value);
  }
  if (!image.empty()) {
    auto decode = [image = std::move(image)]() -> Result<vision::Gray> {
      auto bytes = b64decode(image);
      if (!bytes) return Error(ErrCode::BadImage, "image が base64 ではありません");
      auto g = vision::DecodeGray(*bytes);
      if (!g) return Error(ErrCode::BadImage, "image を画像として読めません");
      return g;
    };
    co_return co_await offloadCpu(std::move(decode));
  }
  co_return Error(ErrCode::MissingMember, "template(登録名)か image(base64)のどちらかが要ります");
}

task<Result<MatchResult>> runMatch(const Server& srv, viewer::Session& s, std::string name, std::string image,
                                   double threshold, int x, int y, int w, int h, int max) {
  auto self = s.shared_from_this();
  viewer::FramePtr f = s.Frame();
  if (!f) co_return errNoFrame();
  auto tpl = co_await templateOf(srv, std::move(name), std::move(image));
  if (!tpl) co_return tpl.err;
  vision::Point rmin, rmax;
  if (w > 0 && h > 0) {
    rmin = {x, y};
    rmax = {clampInt(int64_t(x) + w), clampInt(int64_t(y) + h)};
  }
  if (threshold <= 0) threshold = 0.9;
  auto search = [jpeg = f->JPEG, tpl = std::move(tpl.value), rmin, rmax, max,
                 threshold]() -> Result<std::vector<vision::Match>> {
    auto g = vision::DecodeGray(*jpeg);
    if (!g) return g.err.wrap("画面を読めません: ").as(ErrCode::BadFrame);
    return vision::Find(*g, tpl, rmin, rmax, max, threshold);
  };
  auto hits = co_await offloadCpu(std::move(search));
  if (!hits) co_return hits.err;
  co_return MatchResult{std::move(hits.value), f};
}

// ---- Endpoints ------------------------------------------------------------------------------

H templateList(Server& srv, Request&, Response& res) {
  auto listing = [dir = templatesDir(srv)]() { return listTemplates(dir); };
  Json list = co_await offloadCpu(std::move(listing));
  Json out = Json::object();
  out["templates"] = std::move(list);
  writeJSON(res, out);
}

H templatePut(Server& srv, Request& req, Response& res) {
  std::string name = req.pathValue("name");
  auto path = tplPath(srv, name);
  if (!path) {
    writeError(res, 400, path.err);
    co_return;
  }
  std::string_view body = req.body ? std::string_view(*req.body) : std::string_view();
  if (body.size() > kPutLimit) {
    writeErr(res, 400, ErrCode::BodyTooLarge, "画像を読めません: http: request body too large");
    co_return;
  }
  // The request outlives the awaited work, so the body is read in place.
  auto store = [body, p = *path]() {
    Outcome o;
    auto img = decodeImage(body);
    if (!img)
      return Outcome{400, "画像として読めません(PNG か JPEG を送ってください): " + img.err.msg, 0, 0,
                     ErrCode::BadImage};
    if (auto e = savePNG(p, *img)) return Outcome{500, e.msg};
    o.w = img->w;
    o.h = img->h;
    return o;
  };
  answerStored(res, co_await offloadCpu(std::move(store)), name, std::nullopt);
}

H templateDelete(Server& srv, Request& req, Response& res) {
  auto path = tplPath(srv, req.pathValue("name"));
  if (!path) {
    writeError(res, 400, path.err);
    co_return;
  }
  if (std::remove(path->c_str()) != 0) {
    writeErr(res, 404, ErrCode::TemplateNotFound, "そのテンプレートはありません");
    co_return;
  }
  Json out = Json::object();
  out["ok"] = true;
  writeJSON(res, out);
}

H templateCapture(Server& srv, Request& req, Response& res) {
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  std::string name = req.pathValue("name");
  auto path = tplPath(srv, name);
  if (!path) {
    writeError(res, 400, path.err);
    co_return;
  }
  int x = 0, y = 0, w = 0, h = 0;
  bool still = false;
  if (auto e = decodeInto(req, [&](Reader& r) {
        r.int32("x", x).int32("y", y).int32("w", w).int32("h", h).boolean("still", still);
      })) {
    writeError(res, 400, e);
    co_return;
  }
  answerStored(res, co_await captureTemplate(srv, s, name, x, y, w, h, still), name, still);
}

// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once (the route, the MCP tool)
task<TemplateStored> captureTemplate(const Server& srv, std::shared_ptr<viewer::Session> s, std::string name, int x,
                                     int y, int w, int h, bool still) {
  auto failed = [](int status, const Error& e, ErrCode otherwise = ErrCode::None) {
    return Outcome{status, e.msg, 0, 0, errorCodeOf(status, e, otherwise)};
  };
  auto path = tplPath(srv, name);
  if (!path) co_return failed(400, path.err);
  if (w <= 0 || h <= 0) co_return Outcome{400, "w と h が要ります(切り取る大きさ)", 0, 0, ErrCode::MissingMember};
  std::shared_ptr<const std::string> jpeg;
  if (still) {
    auto st = co_await s->Still(x, y, w, h, 10s);
    if (!st) co_return failed(502, st.err, ErrCode::DeviceError);
    jpeg = st->frame->JPEG;
  } else {
    auto f = s->Frame();
    if (!f) co_return failed(503, errNoFrame());
    jpeg = f->JPEG;
  }
  auto cut = [jpeg, still, x, y, w, h, p = *path]() {
    auto img = decodeImage(*jpeg);
    if (!img) return Outcome{500, "画面を読めません: " + img.err.msg, 0, 0, ErrCode::BadFrame};
    Image pic;
    if (still) {
      pic = std::move(*img);
    } else {
      pic = crop(*img, x, y, clampInt(int64_t(x) + w), clampInt(int64_t(y) + h));
      if (pic.empty()) return Outcome{400, "指定した範囲が画面の外です", 0, 0, ErrCode::RegionOutside};
    }
    if (auto e = savePNG(p, pic)) return Outcome{500, e.msg};
    return Outcome{200, "", pic.w, pic.h};
  };
  co_return co_await offloadCpu(std::move(cut));
}

H match(Server& srv, Request& req, Response& res) {
  res.timing = std::make_shared<StageClock>();
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  std::string tpl, image;
  double threshold = 0;
  int x = 0, y = 0, w = 0, h = 0, max = 0;
  if (auto e = decodeInto(req, [&](Reader& r) {
        r.text("template", tpl).text("image", image).number("threshold", threshold);
        r.int32("x", x).int32("y", y).int32("w", w).int32("h", h).int32("max", max);
      })) {
    writeError(res, 400, e);
    co_return;
  }
  Result<MatchResult> m = Error("");
  {
    StageClock::Scope st(res.timing.get(), "match");
    m = co_await runMatch(srv, *s, std::move(tpl), std::move(image), threshold, x, y, w, h, max);
  }
  if (!m) {
    writeError(res, errCode(m.err), m.err, ErrCode::BadRequest);
    co_return;
  }
  Json out = Json::object();
  out["count"] = m->hits.size();
  Json frame = Json::object();
  frame["h"] = m->frame->H;
  frame["seq"] = m->frame->Seq;
  frame["w"] = m->frame->W;
  out["frame"] = std::move(frame);
  if (m->hits.empty()) {
    out["matches"] = nullptr;
  } else {
    Json list = Json::array();
    for (auto& hit : m->hits) list.push_back(hit.toJson());
    out["matches"] = std::move(list);
  }
  writeJSON(res, out);
}

}  // namespace orvik::api
