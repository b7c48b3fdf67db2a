#include "core/http_client.h"
#include "viewer/session.h"

namespace orvik::viewer {

task<Result<DeviceInfo>> LookupDevice(std::string server, std::string id, std::string org) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  http::Request req;
  req.method = "GET";
  req.url = server + "/api/v1/devices/" + id;  // the id goes in exactly as given
  if (!org.empty()) req.headers.emplace_back("Authorization", "Bearer " + org);
  req.timeout = std::chrono::seconds(10);
  req.followRedirects = true;
  req.maxBody = 1 << 20;  // a device record is small; a runaway answer is cut off
  auto job = [req]() { return http::perform(req); };  // named: see offload()
  auto r = co_await offloadBlocking(std::move(job));
  if (!r) co_return r.err;
  if (r->status == 404) co_return Error("その端末 ID は登録されていません");
  if (r->status != 200) co_return Error("端末を照会できません: " + r->statusText);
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

}  // namespace orvik::viewer
