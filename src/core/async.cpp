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

struct Semaphore::Waiter {
  Waiter(Semaphore* s, std::vector<OnceSignal*> st, asio::any_io_executor ex, Clock::time_point deadline)
      : sem(s), stops(std::move(st)), timer(ex, deadline) {}
  // Undoes the wait whatever ends it, the destruction of the waiting coroutine included.
  ~Waiter() {
    if (queued) sem->queue_.erase(at);
    if (granted) sem->release();  // handed a permit it never took: the next one gets it
  }
  Semaphore* sem;
  std::vector<OnceSignal*> stops;
  asio::steady_timer timer;
  std::optional<WaitLink> link;  // the stop signals that may end the wait
  std::list<Waiter*>::iterator at;
  bool queued = false;
  bool granted = false;  // a permit was handed over and not yet taken
};

task<std::optional<Semaphore::Permit>> Semaphore::acquire(Clock::time_point deadline, std::vector<OnceSignal*> stops) {
  if (queue_.empty() && used_ < limit_) {
    ++used_;
    co_return Permit(this);
  }
  std::erase(stops, nullptr);
  for (auto* s : stops)
    if (s->fired()) co_return std::nullopt;
  if (Clock::now() >= deadline) co_return std::nullopt;
  Waiter w(this, std::move(stops), co_await asio::this_coro::executor, deadline);
  w.at = queue_.insert(queue_.end(), &w);
  w.queued = true;
  std::vector<Notifier*> ns;
  for (auto* s : w.stops) ns.push_back(&s->notifier());
  w.link.emplace(&w.timer, ns);
  // Woken by release() (granted), by a stop signal or by the deadline. A permit handed over in
  // the same turn as the deadline or a stop is taken all the same: it is not lost.
  co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!w.granted) co_return std::nullopt;
  w.granted = false;
  co_return Permit(this);
}

void Semaphore::release() {
  if (!queue_.empty()) {
    // Straight to the longest waiter: the count of holders stays as it is.
    Waiter* w = queue_.front();
    queue_.pop_front();
    w->queued = false;
    w->granted = true;
    w->timer.cancel();
    return;
  }
  if (used_ > 0) --used_;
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
