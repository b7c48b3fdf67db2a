/*
 * Gives the process its one shared simulator object and the helpers the request handlers use on
 * it: the bearer token check, device lookup and random hex ids. The fault switches go to and from
 * JSON under the same keys. Parsing builds a separate set and returns it or an error, so the
 * shared switches stay as they were until a caller assigns the result.
 */
#include "sim/sim.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/text.h"
#include "sim/device.h"

namespace orvik::sim {

Sim& sim() {
  static Sim s;
  return s;
}

std::string randomHex(size_t n) {
  // Rounds up for odd n: n = 5 draws 3 bytes, giving 6 digits, and substr cuts the last.
  std::string b((n + 1) / 2, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size()));
  return hexLower(reinterpret_cast<const uint8_t*>(b.data()), b.size()).substr(0, n);
}

bool Sim::tokenOk(const Request& req) const {
  if (orgToken.empty()) return true;
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return false;
  std::string_view got = it->value();
  std::string want = "Bearer " + orgToken;
  // CRYPTO_memcmp reads want.size() bytes from both sides, so the lengths must be compared first.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::shared_ptr<Device> Sim::device(const std::string& id) const {
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second;
}

Json ServiceFaults::toJson() const {
  Json j = Json::object();
  j["refuse_viewer"] = refuseViewer;
  j["junk_before_hello"] = junkBeforeHello;
  j["refuse_relay"] = refuseRelay;
  j["relay_drop_after"] = relayDropAfter;
  return j;
}

Result<ServiceFaults> ServiceFaults::fromJson(const Json& j) {
  // Starts with everything off, so a key left out of j means 0, not its current setting.
  ServiceFaults f;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    int64_t n = 0;
    // null and false both switch a fault off; true is no number and ends in the error below.
    if (v.is_null() || (v.is_boolean() && !v.get<bool>())) n = 0;
    else if (v.is_number()) n = integer(j, k);
    else return Error("fault \"" + k + "\" must be a number");
    if (n < 0 || n > 1000000) return Error("fault \"" + k + "\" is out of range");
    if (k == "refuse_viewer" || k == "refuse_relay") {
      // 0 must pass as "off"; otherwise 503 is accepted and 200 is not.
      if (n != 0 && (n < 300 || n > 599)) return Error("fault \"" + k + "\" must be an HTTP status from 300 to 599");
      (k == "refuse_viewer" ? f.refuseViewer : f.refuseRelay) = static_cast<int>(n);
    } else if (k == "junk_before_hello") {
      if (n > 1000) return Error("fault \"junk_before_hello\" must be at most 1000");
      f.junkBeforeHello = static_cast<int>(n);
    } else if (k == "relay_drop_after") {
      f.relayDropAfter = static_cast<int>(n);
    } else {
      return Error("unknown service fault \"" + k + "\"");
    }
  }
  return f;
}

}  // namespace orvik::sim
