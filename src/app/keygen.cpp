/*
 * Generates an Ed25519 key pair, saves it as a controller key file and prints the public half for
 * registration on a device.
 */
#include <cstdio>

#include "app/commands.h"
#include "app/flags.h"
#include "app/key_file.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"

namespace orvik::app {

Error keygen(const std::vector<std::string>& args) {
  FlagSet fs("keygen");
  auto* out = fs.str("out", joinPath(defaultStateDir(), "controller-key.json"), "出力先");
  auto* label = fs.str("label", kProduct, "端末側の一覧に出る名前");
  fs.parseOrExit(args);

  auto pair = crypto::ed25519Generate();
  if (!pair) return pair.err;
  viewer::Key k{*label, b64Encode(pair->pub), b64Encode(pair->priv)};
  // The directory has to exist before the file is written. Modes 0700 and 0600 are owner-only,
  // because the file holds the private key.
  if (auto e = mkdirAll(dirName(*out), 0700)) return e;
  if (auto e = writeFileAtomic(*out, keyFileText(k), 0600)) return e;
  std::printf("秘密鍵を書きました: %s (他人に渡さないこと)\n\n", out->c_str());
  std::printf("公開鍵:\n  %s\n\n", k.Pub.c_str());
  std::printf(
      "繋ぎたい端末の Orvik Remote アプリを開き、\n"
      "「この端末」→「パスコード無しで入れる相手」にこの公開鍵を登録してください。\n"
      "登録した端末には、パスコード無しで繋げるようになります。\n"
      "登録を消せば、その場で繋げなくなります。\n");
  return {};
}

}  // namespace orvik::app
