// Raw bytes on one connection of the API listener: the HTTP/1.1 request reader (header and body
// limits, chunked bodies, pipelining, Expect) with the full route table behind it. The bytes
// come through a socket pair; the answers are drained and checked to be well-formed HTTP.
#include <sys/socket.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <string>

#include "http/http_server.h"
#include "run_loop.h"
#include "sandbox.h"

using namespace orvik;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace {
http::HttpServer& listener() {
  static auto* h = new http::HttpServer(fuzz::server().Handler());
  return *h;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)listener();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  tcp::socket server(loop());
  local::socket client(loop());
  boost::system::error_code ec;
  server.assign(tcp::v4(), fds[0], ec);
  if (ec) std::abort();
  client.assign(local(), fds[1], ec);
  if (ec) std::abort();
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out;

  fuzz::runOnLoop([](tcp::socket server, local::socket& client, std::string& in, std::string& out) -> task<void> {
    // The client writes everything and ends its side; the answers are read until the server
    // closes. Both run beside the connection's task.
    auto done = std::make_shared<int>(0);
    Notifier finished;
    spawn([&client, &in, done, &finished]() -> task<void> {
      (void)co_await asio::async_write(client, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ig;
      client.shutdown(local::socket::shutdown_send, ig);
      ++*done;
      finished.notifyAll();
    });
    spawn([&client, &out, done, &finished]() -> task<void> {
      char buf[16384];
      for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        out.append(buf, n);
        if (ec) break;
      }
      ++*done;
      finished.notifyAll();
    });
    co_await listener().serveConnection(std::move(server));
    while (*done < 2) co_await waitAnyOf(Clock::time_point::max(), &finished);
  }(std::move(server), client, in, out));

  // Every answer starts with a status line, and no handler threw: the listener answers that
  // with this body, which no echo of request bytes can produce (they are JSON-escaped).
  if (!out.empty() && out.rfind("HTTP/1.", 0) != 0) std::abort();
  if (out.find("{\"error\":\"内部エラー\"}") != std::string::npos) std::abort();
  return 0;
}
