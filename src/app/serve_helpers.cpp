/*
 * Looks after the state file that holds the API token and address, decides whether a listening
 * address is loopback, and splits a command line into words. ensureToken reads the state file and
 * writeEndpoint writes it, so a token stored by one run is found by the next. checkLocal cuts the
 * host out of the address and judges the bytes that parseV4 or parseV6 make of it, without looking
 * up names.
 */
#include "app/serve_helpers.h"

#include <unistd.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace orvik::app {

// An unreadable file, bad JSON or an empty token all lead to a fresh one. It is only returned here
// and outlasts this run once writeEndpoint has stored it.
Result<std::string> ensureToken(const std::string& stateDir) {
  auto data = readFile(joinPath(stateDir, kStateFile));
  if (data) {
    if (auto j = parseJson(*data); j && j->is_object()) {
      auto* t = member(*j, "token");
      if (t && t->is_string() && !t->get<std::string>().empty()) return t->get<std::string>();
    }
  }
  auto rnd = crypto::randomBytes(24);
  if (!rnd) return rnd.err;
  return b64UrlEncodeRaw(rnd->data(), rnd->size());
}

Error writeEndpoint(const std::string& stateDir, const std::string& addr, const std::string& token) {
  if (auto e = mkdirAll(stateDir, 0700)) return e;
  Json j = Json::object();
  j["addr"] = addr;
  j["token"] = token;
  j["version"] = ORVIK_VERSION;
  j["pid"] = static_cast<int64_t>(::getpid());
  return writeFileAtomic(joinPath(stateDir, kStateFile), dumpIndented(j) + "\n", 0600);
}

// IPv4 as four decimal parts without leading zeros.
static bool parseV4(const std::string& s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checked after each digit, so v never exceeds 2559 and cannot overflow however long the run
      // of digits is.
      if (v > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// IPv6 without a zone; an embedded IPv4 tail is allowed. Fills 16 bytes.
static bool parseV6(const std::string& s, uint8_t out[16]) {
  if (s.find('%') != std::string::npos || s.empty()) return false;
  std::vector<uint16_t> head, tail;
  bool dbl = false;
  size_t i = 0;
  if (s.compare(0, 2, "::") == 0) {
    dbl = true;
    i = 2;
  }
  auto* cur = dbl ? &tail : &head;
  uint8_t v4[4];
  bool hasV4 = false;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] != ':') ++j;
    std::string part = s.substr(i, j - i);
    if (part.find('.') != std::string::npos) {
      if (j != s.size() || !parseV4(part, v4)) return false;
      hasV4 = true;
      i = j;
      break;
    }
    if (part.empty() || part.size() > 4) return false;
    unsigned v = 0;
    for (char c : part) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    cur->push_back(static_cast<uint16_t>(v));
    if (j == s.size()) {
      i = j;
      break;
    }
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (dbl) return false;
      dbl = true;
      cur = &tail;
      i = j + 2;
    } else {
      i = j + 1;
      if (i == s.size()) return false;
    }
  }
  size_t words = head.size() + tail.size() + (hasV4 ? 2 : 0);
  // With "::" there must be room for at least one zero group, hence at most 7 words; without it
  // there must be exactly 8. An IPv4 tail counts as two.
  if (dbl ? words > 7 : words != 8) return false;
  std::vector<uint16_t> all = head;
  all.resize(8 - tail.size() - (hasV4 ? 2 : 0), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (int k = 0; k < (hasV4 ? 6 : 8); ++k) {
    out[2 * k] = all[k] >> 8;
    out[2 * k + 1] = all[k] & 0xff;
  }
  if (hasV4) std::copy(v4, v4 + 4, out + 12);
  return true;
}

static const char* kLoopbackMsg =
    "--addr はループバックだけです(指定: %s)。\n"
    "  この API は端末を操作できるので、外から届く場所で待ち受けてはいけません。\n"
    "  別のマシンから使うときは SSH ポート転送でつないでください:\n"
    "    ssh -L 7900:127.0.0.1:7900 <このマシン>";

Error checkLocal(const std::string& addr) {
  std::string host;
  bool ok = true;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':' ||
        addr.find(':', close + 2) != std::string::npos)
      ok = false;
    else
      host = addr.substr(1, close - 1);
  } else {
    // Without brackets just one colon is allowed, so "::1:7900" is refused and has to be written
    // "[::1]:7900".
    auto colon = addr.rfind(':');
    if (colon == std::string::npos || addr.find(':') != colon || addr.find('[') != std::string::npos ||
        addr.find(']') != std::string::npos)
      ok = false;
    else
      host = addr.substr(0, colon);
  }
  if (!ok) return Error("--addr が host:port ではありません: " + addr);
  if (host.empty()) return Error("--addr にホストが要ります(例 127.0.0.1:7900)");
  uint8_t v4[4], v6[16];
  if (parseV4(host, v4)) {
    if (v4[0] == 127) return {};
  } else if (parseV6(host, v6)) {
    static const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(v6, v6 + 16, loop6)) return {};
    if (std::equal(v6, v6 + 12, mapped) && v6[12] == 127) return {};
  }
  // Host names end up here too, "localhost" included, because only literal addresses are parsed.
  return Error(strf(kLoopbackMsg, host.c_str()));
}

std::vector<std::string> splitCmd(const std::string& line) {
  std::string s = trimSpace(line);
  std::vector<std::string> words;
  std::string cur;
  char32_t quote = 0;
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = utf8Next(s, i);
    // Inside quotes blanks are kept and the other quote character is literal. A quote may open in
    // mid-word: a"b c"d gives the single word ab cd.
    if (quote) {
      if (c == quote) quote = 0;
      else utf8Append(cur, c);
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      utf8Append(cur, c);
    }
  }
  // Empty words are dropped, so a pair of quotes with nothing inside adds none; a quote left open
  // runs to the end of the line.
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace orvik::app
