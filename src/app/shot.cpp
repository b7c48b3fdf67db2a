// `shot`: one screenshot of one device, as a check that the whole road to it works.
#include <cstdio>

#include "app/commands.h"
#include "app/flags.h"
#include "app/key_file.h"
#include "core/async.h"
#include "core/files.h"
#include "viewer/session.h"

namespace orvik::app {

namespace {

// Passed by value, so runShot keeps its own strings while it is suspended; key stays empty unless
// a key path is given.
struct ShotArgs {
  std::string server, org, monitor, device, passcode, out;
  int64_t waitSec = 8;
  std::optional<viewer::Key> key;
};

task<Error> runShot(ShotArgs a) {
  auto info = co_await viewer::LookupDevice(a.server, a.device, a.org);
  if (!info) co_return info.err;
  std::string label = info->Name.empty() ? a.device : info->Name;
  // An offline device is reported here, by its ID when the name is empty, before a session is
  // opened.
  if (!info->Online) co_return Error(label + " はオフラインです");

  viewer::Options o;
  o.Server = a.server;
  o.Device = a.device;
  o.Passcode = a.passcode;
  o.Key = a.key;
  o.Name = defaultViewerName();
  o.OrgToken = a.org;
  o.Monitor = a.monitor;
  auto s = co_await viewer::Session::New(o);
  if (!s) co_return s.err;
  auto session = *s;

  std::printf("%s に繋がりました\n", info->Name.c_str());
  std::fflush(stdout);
  // A zero or negative wait becomes 0, which skips WaitFrame and leaves only a frame that Frame()
  // already has.
  auto limit = std::chrono::seconds(a.waitSec > 0 ? a.waitSec : 0);
  auto f = session->Frame();
  if (!f && limit.count() > 0) f = co_await session->WaitFrame(0, limit);
  Error result;
  // A frame numbered 0 counts as none; the session's own failure text is then preferred to the
  // general message.
  if (f && f->Seq > 0) {
    if (auto e = writeFile(a.out, *f->JPEG, 0644)) {
      result = e;
    } else {
      std::printf("%s に書きました (%dx%d, %zu bytes)\n", a.out.c_str(), f->W, f->H, f->JPEG->size());
    }
  } else {
    std::string failure = session->Failure();
    result = Error(failure.empty() ? "画面が来ませんでした" : failure);
  }
  // Write and frame errors are kept in result instead of being returned at once, so that Close is
  // awaited after them too.
  co_await session->Close();
  co_return result;
}

}  // namespace

Error shot(const std::vector<std::string>& args) {
  FlagSet fs("shot");
  auto* server = fs.str("server", env("ORVIK_SERVER", kDefaultServer), "Orvik Remote サーバー");
  auto* keyPath = fs.str("key", env("ORVIK_KEY", ""), "コントローラー鍵(パスコードの代わり)");
  auto* org = fs.str("org-token", env("ORVIK_ORG_TOKEN", ""), "組織トークン");
  auto* monitor = fs.str("monitor", "", "モニタ(all か番号)");
  auto* wait = fs.integer("wait", 8, "画面が来るまで待つ秒数");
  fs.parseOrExit(args);
  const auto& rest = fs.rest();
  if (rest.size() < 2) return Error("使い方: orvik-remote-agent shot <端末ID> <パスコード> [出力.jpg]");

  ShotArgs a;
  a.server = *server;
  a.org = *org;
  a.monitor = *monitor;
  a.waitSec = *wait;
  a.device = rest[0];
  a.passcode = rest[1];
  a.out = rest.size() >= 3 ? rest[2] : "shot.jpg";
  if (!keyPath->empty()) {
    // The key is loaded before the loop runs, so an unreadable file ends the command before the
    // device is looked up.
    auto k = loadKey(*keyPath);
    if (!k) return k.err;
    a.key = *k;
  }

  Error result;
  spawn([&]() -> task<void> {
    result = co_await runShot(a);
    // result is set before the loop is stopped, so run() below returns with the outcome in place.
    loop().stop();
  });
  loop().run();
  return result;
}

}  // namespace orvik::app
