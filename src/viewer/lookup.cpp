#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>

#include "core/http_client.h"
#include "viewer/session.h"

namespace orvik::viewer {

// The device id as exactly one path segment: "/", "?", "#" and "%" are percent-encoded, and a
// whole "." or ".." (which a client or server would fold into the path) has its dots encoded.
static std::string idSegment(const std::string& id) {
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return boost::urls::encode(id, boost::urls::pchars);
}

task<Result<DeviceInfo>> LookupDevice(std::string server, std::string id, std::string org) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  http_client::Request req;
  req.method = "GET";
  req.url = server + "/api/v1/devices/" + idSegment(id);
  if (!org.empty()) req.headers.emplace_back("Authorization", "Bearer " + org);
  req.timeout = std::chrono::seconds(10);
  req.followRedirects = true;
  req.maxBody = 1 << 20;  // a device record is small; a runaway answer is cut off
  auto job = [req]() { return http_client::perform(req); };  // named: see offload()
  auto r = co_await offloadBlocking(std::move(job));
  if (!r) co_return r.err;
  if (r->status == 404) co_return Error(ErrCode::DeviceUnknown, "その端末 ID は登録されていません");
  if (r->status != 200) co_return Error(ErrCode::LookupFailed, "端末を照会できません: " + r->statusText);
  auto j = parseFirstJson(r->body);
  if (!j) co_return j.err;
  DeviceInfo info;
  if (j->is_null()) co_return info;
  if (auto e = expectObject(*j, "viewer.DeviceInfo")) co_return e;
  Reader rd(*j);
  rd.text("id", info.ID).text("name", info.Name).text("platform", info.Platform).boolean("online", info.Online).text(
      "version", info.Version);
  if (!rd.ok()) co_return rd.error();
  co_return info;
}

// "scheme://host:port" of an absolute URL with a host: scheme and host in lower case, percent
// escapes normalised, the port as a plain number (the scheme's default when none is written).
// Empty when the text is not such a URL.
static std::string origin(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r || !r->has_authority()) return "";
  boost::urls::url u(*r);
  u.normalize_scheme();
  u.normalize_authority();
  std::string host(u.encoded_host());
  if (host.empty()) return "";
  std::string scheme(u.scheme());
  std::string port;
  if (u.has_port()) port = std::string(u.port());
  if (size_t nz = port.find_first_not_of('0'); nz != std::string::npos) port.erase(0, nz);
  else if (!port.empty()) port = "0";
  if (port.empty()) {
    if (scheme == "http" || scheme == "ws") port = "80";
    else if (scheme == "https" || scheme == "wss") port = "443";
  }
  return scheme + "://" + host + ":" + port;
}

bool SameService(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::string oa = origin(a);
  return !oa.empty() && oa == origin(b);
}

}  // namespace orvik::viewer
