#include "core/async.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"

namespace orvik {

asio::io_context& loop() {
  static asio::io_context ctx(1);
  return ctx;
}

asio::thread_pool& cpuPool() {
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(16);
  return pool;
}

static void onSpawnDone(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logLine(std::string("unexpected: ") + ex.what());
  } catch (...) {
    logLine("unexpected: unknown exception");
  }
}

void spawn(task<void> t) { asio::co_spawn(loop(), std::move(t), onSpawnDone); }
void spawn(std::function<task<void>()> f) { asio::co_spawn(loop(), std::move(f), onSpawnDone); }

WaitLink::WaitLink(asio::steady_timer* t, const std::vector<Notifier*>& ns) : timer_(t), ns_(ns) {
  for (auto* n : ns_) n->add(this);
}

WaitLink::~WaitLink() {
  for (auto* n : ns_)
    if (n) n->remove(this);
}

void WaitLink::forget(Notifier* n) {
  for (auto& m : ns_)
    if (m == n) m = nullptr;
}

Notifier::~Notifier() { notifyAll(); }

void Notifier::notifyAll() {
  auto ws = std::move(waiters_);
  waiters_.clear();
  for (auto* w : ws) {
    w->forget(this);
    w->timer_->cancel();
  }
}

void Notifier::remove(WaitLink* w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

task<bool> waitAny(std::vector<Notifier*> ns, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, deadline);
  WaitLink link(&t, ns);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::operation_aborted;
}

task<void> sleepFor(Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

Clock::duration seam(const char* name, Clock::duration productValue) {
  static std::mutex mu;
  static std::map<std::string, Clock::duration> cache;
  std::lock_guard<std::mutex> lk(mu);
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  Clock::duration d = productValue;
  std::string var = std::string("ORVIK_SEAM_") + name + "_MS";
  if (const char* v = std::getenv(var.c_str()); v && *v) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == 0 && ms >= 0) d = std::chrono::milliseconds(ms);
  }
  cache[name] = d;
  return d;
}

}  // namespace orvik
