#pragma once
// Outbound HTTP over libcurl: the device lookup and the bridge enrolment. Blocking: callers run
// it on blockingPool() through offloadBlocking() so the loop never waits on the network.
// Redirects are followed, proxies come from the environment (http_proxy, https_proxy, no_proxy),
// TLS is checked against the system trust store.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace orvik::http_client {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, or always for POST/PUT/PATCH
  std::chrono::milliseconds timeout{10000};  // overall: connection, request and the answer
  bool followRedirects = true;
  size_t maxBody = 0;  // keep at most this many body bytes (0: all); the rest is read and dropped
};

struct Response {
  int status = 0;
  std::string statusText;  // "404 Not Found": code and reason phrase as sent
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::string body;
  bool truncated = false;  // the body was longer than maxBody
  // First header with this name (ASCII case-insensitive), or empty.
  std::string header(const std::string& name) const;
};

// Transport failures (no answer, time limit, TLS) are errors; any HTTP status is a Response.
Result<Response> perform(const Request& req);

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string reasonPhrase(int status);

}  // namespace orvik::http_client
