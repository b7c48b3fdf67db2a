#include "http/in_process.h"

#include <utility>

namespace orvik::http {

namespace {

// The in-process caller's "client gone" is the signal it was given; armed from the start.
class SignalWatch final : public ClientWatch {
 public:
  explicit SignalWatch(std::shared_ptr<OnceSignal> s) : s_(std::move(s)) {}
  std::shared_ptr<OnceSignal> arm() override { return s_; }

 private:
  std::shared_ptr<OnceSignal> s_;
};

}  // namespace

// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once by every caller
task<Response> callInProcess(const Router& router, std::string method, std::string target, std::string token,
                             std::optional<std::string> body, std::shared_ptr<OnceSignal> gone) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  SignalWatch watch(std::move(gone));
  req.watch = &watch;
  Response res;
  co_await router.serve(req, res);
  co_return res;
}

}  // namespace orvik::http
