// bridge-login: enrols this machine with the vendrel bridge once, so that a later serve
// connects out by itself. The password and the handler token are never printed.
#include <cstdio>

#include "app/commands.h"
#include "app/flags.h"
#include "bridge/enroll.h"
#include "core/files.h"

namespace orvik::app {

Error bridgeLogin(const std::vector<std::string>& args) {
  FlagSet fs("bridge-login");
  // These pointers refer to values owned by fs. They hold the defaults until parseOrExit has run,
  // so nothing is read through them before that.
  auto* bridgeAddr = fs.str("bridge", env("ORVIK_BRIDGE", ""), "vendrel の場所(https://…)");
  auto* email = fs.str("email", "", "vendrel に入るときの名前");
  auto* password = fs.str("password", env("ORVIK_BRIDGE_PASSWORD", ""), "合言葉");
  auto* label = fs.str("label", "", "橋の一覧に出る名前(既定はホスト名)");
  auto* state = fs.str("state", defaultStateDir(), "身分証の置き場");
  auto* accept = fs.boolean("accept-eula", false, "利用許諾に同意する(先に本文を読んでください)");
  // Returns only when parsing succeeds; a help request or a bad option ends the process here.
  fs.parseOrExit(args);

  std::string handlerName = label->empty() ? defaultViewerName() : *label;
  if (email->empty()) return Error("--email が要ります");
  if (password->empty()) return Error("--password が要ります(ORVIK_BRIDGE_PASSWORD でも指定できます)");

  bridge::EnrollArgs a;
  a.bridge = *bridgeAddr;
  a.email = *email;
  a.password = *password;
  a.handlerName = handlerName;
  a.acceptEula = *accept;
  a.stateDir = *state;
  auto r = bridge::Enroll(a);
  // Has to come before the general error check, which would otherwise return without showing the
  // terms.
  if (r.err.is(ErrKind::EulaNeeded)) {
    std::printf("── vendrel 利用許諾(版 %s)──\n\n%s\n", r.eula.Version.c_str(), r.eula.Body.c_str());
    std::printf("\n同意する場合は --accept-eula を付けてもう一度実行してください。\n");
    // Pushes the terms out before runMain writes the returned error to standard error.
    std::fflush(stdout);
    return Error("同意が要ります");
  }
  if (r.err) return r.err;

  std::printf("名乗り出ました。\n");
  std::printf("  受け口:   %s\n", r.value.Bridge.c_str());
  std::printf("  ID:       %s\n", r.value.ID.c_str());
  if (!r.value.Tenant.empty()) std::printf("  組織:     %s\n", r.value.Tenant.c_str());
  // startBridge looks for the enrolment in its own state directory, and only when it has no bridge
  // address, so serve needs the same --state as used here.
  std::printf("  身分証:   %s\n", joinPath(*state, bridge::kEnrollmentFile).c_str());
  std::printf("\nこのあと serve を起動すると、自分から繋ぎに行きます。\n");
  std::fflush(stdout);
  return {};
}

}  // namespace orvik::app
