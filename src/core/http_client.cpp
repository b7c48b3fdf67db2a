/*
 * Performs one blocking HTTP request per call on a fresh libcurl handle. perform sets the options
 * and starts the transfer, during which libcurl calls onHeader for header lines and onBody for
 * pieces of the body; both fill the same Response through a Sink. Each status line resets that
 * Response, so after redirects only the last answer is left. Calls share nothing here but the
 * library's global set-up, which must precede the first handle.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace orvik::http_client {

// Reached both from the initialiser below and from perform. The once_flag makes repeats harmless
// and also covers a perform that runs during static initialisation, before kInitialised is set.
static void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl (and OpenSSL under it) want their global set-up done once, before other threads
// exist: done lazily on a worker thread, OpenSSL keeps that thread's error state for good.
// Starting it while the program loads puts it on the main thread, whose state OpenSSL frees
// at exit.
[[maybe_unused]] static const bool kInitialised = (globalInit(), true);

std::string reasonPhrase(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter too: tolower is undefined for negative char values.
static bool iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

std::string Response::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return "";
}

namespace {
// The user pointer of both callbacks. It refers to a local of perform, so it is valid only while
// the transfer runs.
struct Sink {
  Response* res;
  size_t maxBody;
};

std::string trimCRLF(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// libcurl passes one whole header line per call, without a terminating null. Returning any count
// but the full one would abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string line = trimCRLF(std::string(data, size * n));
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect, a 100 Continue or a proxy's CONNECT): start over.
    auto& r = *sink->res;
    r.headers.clear();
    r.body.clear();
    r.truncated = false;
    // "HTTP/1.1 404 Not Found" splits into code "404" and reason "Not Found". "HTTP/2 404" has no
    // second space, so the code is all of `rest` and the reason comes from reasonPhrase.
    size_t sp = line.find(' ');
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    std::string code = rest.substr(0, sp2);
    std::string reason = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
    r.status = std::atoi(code.c_str());
    if (reason.empty()) reason = reasonPhrase(r.status);
    r.statusText = code + (reason.empty() ? "" : " " + reason);
    return size * n;
  }
  // Splits at the first colon, so "X: a:b" keeps "a:b" as its value. The blank line that ends the
  // headers has no colon and is passed over.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon);
    std::string v = line.substr(colon + 1);
    size_t b = v.find_first_not_of(" \t");
    v = b == std::string::npos ? "" : v.substr(b);
    sink->res->headers.emplace_back(std::move(k), std::move(v));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  auto& body = sink->res->body;
  // The body never grows past a non-zero maxBody, so the subtraction cannot wrap. With a limit of
  // 10 and 8 bytes held, a piece of 5 adds 2 and sets truncated; later pieces add nothing.
  if (sink->maxBody && body.size() + len > sink->maxBody) {
    body.append(data, sink->maxBody - body.size());
    sink->res->truncated = true;
  } else {
    body.append(data, len);
  }
  // Dropped bytes are counted as taken. A smaller number would make libcurl fail the transfer, and
  // the caller would get an error in place of the shortened answer.
  return len;
}
}  // namespace

Result<Response> perform(const Request& req) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Error("http: cannot create a request");
  CURL* c = h.get();
  Response res;
  Sink sink{&res, req.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* hdrs = nullptr;
  for (auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // A header name with no value removes the one libcurl would add itself, so a large upload does
  // not pause for a 100 Continue.
  hdrs = curl_slist_append(hdrs, "Expect:");
  // libcurl keeps the pointer and does not copy the list, so it has to live until the transfer is
  // over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrGuard(hdrs, curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // called from pool threads
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Zero means no time limit to libcurl.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Set for redirects as well, so that an answer cannot send the client on to another scheme such
  // as file.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // TLS 1.2 or newer, as on the WebSocket connections (the library's own floor is lower).
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "orvik-remote-agent");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const std::string& m = req.method;
  // A GET with a body goes to the last branch instead, where the POST options carry the body and
  // CUSTOMREQUEST puts the method name back.
  if (m == "GET" && req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    // Tells libcurl that no body follows the headers; changing only the method name would leave it
    // waiting for one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
      // The explicit size lets the body contain null bytes and makes an empty POST send a length
      // of 0. The data is not copied, so req.body must stay unchanged during the call.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // errbuf starts zeroed, so an empty one means libcurl gave no detail and the general text for
    // the code is used.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // As Go's client words it: Get "https://host/path": cause.
    std::string verb = m.empty() ? "Get" : std::string(1, m[0]) + m.substr(1);
    // Lowers all but the first letter, "DELETE" to "Delete". The verb has at least one character
    // here, so begin() + 1 is in range.
    std::transform(verb.begin() + 1, verb.end(), verb.begin() + 1, [](unsigned char ch) { return std::tolower(ch); });
    return Error(verb + " \"" + req.url + "\": " + text, rc == CURLE_OPERATION_TIMEDOUT ? ErrKind::Timeout : ErrKind::None);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // Fallbacks for a transfer in which onHeader saw no status line or got no text from it.
  if (res.status == 0) res.status = static_cast<int>(code);
  if (res.statusText.empty()) {
    std::string reason = reasonPhrase(res.status);
    res.statusText = std::to_string(res.status) + (reason.empty() ? "" : " " + reason);
  }
  return res;
}

}  // namespace orvik::http_client
