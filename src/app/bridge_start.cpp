// serve's bridge start-up: the bridge address from the options or the enrolment file, then the
// client over a second router on the same API server, running in a task of its own.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/server.h"
#include "app/flags.h"
#include "bridge/client.h"
#include "bridge/enroll.h"
#include "core/async.h"

namespace orvik::app {

namespace {

// The bridge address as shown on the start-up line. An address that carries a "token" query
// parameter would put the bridge secret on the screen and into captured output: its value is
// masked. Everything else is shown as written.
std::string shownURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_query()) return url;
  boost::urls::url u(*parsed);
  bool masked = false;
  auto params = u.params();
  for (auto it = params.begin(); it != params.end(); ++it) {
    if ((*it).key == "token" && (*it).has_value && !(*it).value.empty()) {
      it = params.replace(it, {"token", "***"});
      masked = true;
    }
  }
  return masked ? std::string(u.buffer()) : url;
}

}  // namespace

std::string startBridge(api::Server& srv, const std::string& stateDir, std::string url, std::string id,
                        std::string token, const std::string& apiToken) {
  // Only an empty address reads the enrolment file; an address given explicitly, even blanks,
  // is the operator's choice.
  if (url.empty()) {
    if (auto e = bridge::LoadEnrollment(stateDir)) {
      url = e->Bridge;
      id = e->ID;
      token = e->Token;
    }
  }
  bridge::Options o;
  o.URL = url;
  o.ID = id;
  o.Token = token;
  o.Version = kVersion;
  o.OS = kOSName;
  o.Hostname = hostName();
  o.Handler = srv.Handler();
  o.APIToken = apiToken;
  o.Status = [&srv] { return srv.Snapshot(); };
  o.OnChange = [&srv](std::function<void()> cb) { srv.OnChange(std::move(cb)); };
  auto client = bridge::New(std::move(o));
  if (!client) return {};
  // The client lives as long as the process: Run holds it from its first step on.
  spawn([client]() -> task<void> { co_await client->Run(); });
  return "vendrel: " + shownURL(url) + "(ID " + id + ")";
}

}  // namespace orvik::app
