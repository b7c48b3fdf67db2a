/*
 * Reads a controller key from JSON and renders one back, both with the members label, pub and
 * priv.
 */
#include "app/key_file.h"

#include "core/files.h"
#include "core/json.h"

namespace orvik::app {

Result<viewer::Key> loadKey(const std::string& path) {
  auto data = readFile(path);
  if (!data) return data.err.wrap("コントローラー鍵を読めません: ");
  auto j = parseStrict(*data);
  Error jerr = j.err;
  if (!jerr) jerr = expectObject(*j, "Key");
  viewer::Key k;
  if (!jerr && j && j->is_object()) {
    Reader r(*j);
    r.text("label", k.Label).text("pub", k.Pub).text("priv", k.Priv);
    jerr = r.error();
  }
  if (jerr) return jerr.wrap("コントローラー鍵が JSON ではありません: ");
  // An empty label is accepted, but a key without both halves cannot be used, so either one being
  // empty is an error.
  if (k.Pub.empty() || k.Priv.empty()) return Error("コントローラー鍵に pub / priv がありません");
  return k;
}

std::string keyFileText(const viewer::Key& k) {
  Json j = Json::object();
  j["label"] = k.Label;
  j["pub"] = k.Pub;
  j["priv"] = k.Priv;
  return dumpIndented(j) + "\n";
}

}  // namespace orvik::app
