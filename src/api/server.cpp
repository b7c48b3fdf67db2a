/*
 * Builds the table that leads each method and path to its endpoint handler. A request reaches a
 * plain function that gets the server as an argument, so the handlers share state through that one
 * object. Each call makes a separate router with the same routes.
 */
#include "api/server.h"

namespace orvik::api {

std::shared_ptr<Router> Server::Handler() {
  auto r = std::make_shared<Router>(Token);
  // The closures hold a bare pointer to this server, so it must outlive the routers made here.
  auto bind = [this](H (*fn)(Server&, Request&, Response&)) {
    // Not a coroutine itself: it hands on the handler's task, which therefore does not depend on
    // the captures.
    return [this, fn](Request& req, Response& res) -> task<void> { return fn(*this, req, res); };
  };
  // The last argument says whether the token is required; the status page loads, and polls
  // /healthz, before it has one.
  r->add("GET", "/", bind(ui), false);
  r->add("GET", "/healthz", bind(health), false);
  r->add("GET", "/openapi.json", bind(openapi), false);
  r->add("POST", "/sessions", bind(open), true);
  r->add("GET", "/sessions", bind(list), true);
  r->add("GET", "/sessions/{sid}", bind(state), true);
  r->add("DELETE", "/sessions/{sid}", bind(close), true);
  r->add("GET", "/sessions/{sid}/frame", bind(frame), true);
  r->add("POST", "/sessions/{sid}/still", bind(still), true);
  r->add("POST", "/sessions/{sid}/input", bind(input), true);
  r->add("POST", "/sessions/{sid}/wait", bind(wait), true);
  r->add("POST", "/sessions/{sid}/act", bind(act), true);
  r->add("POST", "/sessions/{sid}/monitor", bind(monitor), true);
  r->add("POST", "/sessions/{sid}/quality", bind(quality), true);
  r->add("GET", "/sessions/{sid}/clipboard", bind(clipGet), true);
  r->add("POST", "/sessions/{sid}/clipboard", bind(clipSet), true);
  r->add("GET", "/templates", bind(templateList), true);
  r->add("PUT", "/templates/{name}", bind(templatePut), true);
  r->add("DELETE", "/templates/{name}", bind(templateDelete), true);
  r->add("POST", "/sessions/{sid}/templates/{name}", bind(templateCapture), true);
  r->add("POST", "/sessions/{sid}/match", bind(match), true);
  r->add("POST", "/sessions/{sid}/text", bind(ocrText), true);
  r->add("POST", "/sessions/{sid}/find-text", bind(findText), true);
  r->add("POST", "/sessions/{sid}/elements", bind(elements), true);
  r->add("GET", "/sessions/{sid}/elements", bind(elements), true);
  r->add("POST", "/sessions/{sid}/probe", bind(probe), true);
  r->add("POST", "/sessions/{sid}/computer", bind(computer), true);
  for (auto& add : ExtraRoutes) add(*r);
  return r;
}

}  // namespace orvik::api
