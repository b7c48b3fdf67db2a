#pragma once
// The HTTP/1.1 listener of the local API: plain HTTP on loopback, a 10 s limit for reading a
// request's header and no other limit, graceful shutdown with a deadline.
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "core/async.h"
#include "core/error.h"
#include "http/http.h"

namespace orvik::http {

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const Router> router);
  ~HttpServer();
  // Binds and listens on "host:port" exactly as written (port 0 lets the system choose).
  // The error text is the listener's, e.g. "listen tcp 127.0.0.1:7900: bind: address already in use".
  Error listen(const std::string& addr);
  // "host:port" as the listener reports it ("[::1]:7900" for IPv6).
  std::string address() const;
  // Accepts connections until shutdown() (runs on loop()).
  void start();
  // Serves the requests of one connection that is already open, as if it had been accepted,
  // and returns once the connection has ended. The fuzz targets feed raw bytes through it.
  task<void> serveConnection(asio::ip::tcp::socket s);
  // Stops listening, closes idle connections and waits until requests in progress have
  // finished or the deadline has passed.
  task<void> shutdown(Clock::duration limit);
  size_t activeRequests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvik::http
