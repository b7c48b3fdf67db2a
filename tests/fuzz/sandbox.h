#pragma once
// What the API targets share: a Server with every route, a private state directory, and no way
// out of the machine. Opening a session asks the remote-access service over libcurl; every such
// request is sent to a proxy on a loopback port where nothing listens, so it fails at once and
// no name is ever looked up.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/server.h"

namespace orvik::fuzz {

inline constexpr const char* kToken = "fuzz-token";

inline api::Server& server() {
  static api::Server* srv = [] {
    for (const char* v : {"no_proxy", "NO_PROXY", "http_proxy", "https_proxy", "HTTPS_PROXY"}) unsetenv(v);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    setenv("all_proxy", "http://127.0.0.1:9", 1);
    unsetenv("ORVIK_FFMPEG");
    setenv("PATH", "/nonexistent", 1);
    static std::string dir = [] {
      std::string t = (std::filesystem::temp_directory_path() / "orvik-fuzz-XXXXXX").string();
      if (!mkdtemp(t.data())) std::abort();
      return t;
    }();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    auto* s = new api::Server();
    s->Token = kToken;
    s->ServerURL = "http://127.0.0.1:9";
    s->StateDir = dir;
    return s;
  }();
  return *srv;
}

}  // namespace orvik::fuzz
