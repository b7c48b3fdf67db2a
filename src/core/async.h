#pragma once
// The task model. One asio::io_context, run by one thread, owns every socket, session,
// registry entry and timer; every long-lived activity is a coroutine on it, so state that
// only that thread touches needs no lock. Work that would block the loop (image codecs,
// template search, PBKDF2, libcurl) goes to a pool through offload() and is awaited.
//
// Waiting: a Notifier wakes every coroutine waiting on it at once (no polling). The pattern is
//   while (!condition()) { if (Clock::now() >= deadline) break; co_await waitAnyOf(deadline, &n1, &n2); }
// Because everything runs on one thread, nothing can happen between the check and the
// registration inside waitAny, so no wake-up is lost.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <list>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvik {
namespace asio = boost::asio;

template <class T = void>
using task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The event loop. Created on first use; run() by the program's main thread (or a test fixture).
asio::io_context& loop();
// CPU-bound work: image decode/encode, template search, key derivation. Sized to the cores.
asio::thread_pool& cpuPool();
// Calls that block on the outside world (libcurl, waitpid). Larger, so they never starve CPU work.
asio::thread_pool& blockingPool();

// Runs f() on a pool and resumes the caller on its own executor with the result.
// f must not touch loop-owned state; give it immutable inputs.
template <class F>
auto offload(asio::thread_pool& pool, F f) -> task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Named, not a temporary inside co_await: g++ 12 destroys a closure (or braced aggregate)
  // prvalue that holds non-trivial members twice when it appears in a co_await expression.
  // Callers: name such lambdas before `co_await offloadCpu(...)` for the same reason.
  auto job = [f = std::move(f)]() mutable -> task<R> { co_return f(); };
  co_return co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
}
template <class F>
auto offloadCpu(F f) { return offload(cpuPool(), std::move(f)); }
template <class F>
auto offloadBlocking(F f) { return offload(blockingPool(), std::move(f)); }

// Starts a coroutine on the loop, detached; an exception escaping it is logged.
void spawn(task<void> t);
void spawn(std::function<task<void>()> f);

class Notifier;

// Ties one waiting timer to the notifiers that may wake it for exactly as long as the waiting
// coroutine's frame lives. A frame can be destroyed without ever resuming (the loop being torn
// down at exit), and a notifier can go first (its owner ended): either way neither side is left
// holding a pointer to the other.
class WaitLink {
 public:
  WaitLink(asio::steady_timer* t, const std::vector<Notifier*>& ns);
  ~WaitLink();
  WaitLink(const WaitLink&) = delete;
  WaitLink& operator=(const WaitLink&) = delete;

 private:
  friend class Notifier;
  void forget(Notifier* n);
  asio::steady_timer* timer_;
  std::vector<Notifier*> ns_;
};

// Broadcast wake-up. Loop thread only.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();
  void notifyAll();
  size_t waiting() const { return waiters_.size(); }

 private:
  friend class WaitLink;
  void add(WaitLink* w) { waiters_.push_back(w); }
  void remove(WaitLink* w);
  std::vector<WaitLink*> waiters_;
};

// Waits until any of the notifiers fires or the deadline passes (whichever is first).
// Returns true when woken by a notifier, false on the deadline. Loop thread only.
// Note: g++ 12 miscompiles braced lists (std::initializer_list) inside co_await expressions
// ("array used as initializer"), so pass notifiers with waitAnyOf(deadline, &a, &b) or build
// the vector in a named variable first.
task<bool> waitAny(std::vector<Notifier*> ns, Clock::time_point deadline);
template <class... N>
task<bool> waitAnyOf(Clock::time_point deadline, N*... ns) {
  std::vector<Notifier*> v;
  (v.push_back(ns), ...);
  return waitAny(std::move(v), deadline);
}

task<void> sleepFor(Clock::duration d);

inline Clock::time_point deadlineAfter(Clock::duration d) {
  // Saturate instead of overflowing for "no limit" durations.
  auto now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

// A signal that fires once and stays fired (a session's stop signal).
class OnceSignal {
 public:
  void fire() {
    if (!fired_) {
      fired_ = true;
      n_.notifyAll();
    }
  }
  bool fired() const { return fired_; }
  Notifier& notifier() { return n_; }

 private:
  bool fired_ = false;
  Notifier n_;
};

// A queue of capacity one, offered to without waiting. Loop thread only.
template <class T>
class Slot {
 public:
  bool offer(T v) {
    if (v_) return false;
    v_ = std::move(v);
    n_.notifyAll();
    return true;
  }
  void clear() { v_.reset(); }
  std::optional<T> tryTake() {
    auto r = std::move(v_);
    v_.reset();
    return r;
  }
  bool has() const { return v_.has_value(); }
  Notifier& notifier() { return n_; }

 private:
  std::optional<T> v_;
  Notifier n_;
};

// At most `limit` holders at once; the others wait their turn in the order they asked.
// Loop thread only. A permit is handed straight to the longest waiter when its holder lets go,
// so a newcomer never overtakes the queue. A waiter that gives up (deadline, stop signal) or
// whose coroutine is destroyed while it waits leaves the queue; one destroyed after it was
// handed a permit, before it could run, passes that permit on.
class Semaphore {
 public:
  explicit Semaphore(size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Held while the work runs; letting go of it (destruction) lets the next waiter in.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (auto* s = std::exchange(s_, nullptr)) s->release();
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* s) : s_(s) {}
    Semaphore* s_ = nullptr;
  };

  // A permit, or nullopt when the deadline passes or one of `stops` fires before one is free.
  // (Build the list in a named variable: see waitAny on braced lists in co_await.)
  task<std::optional<Permit>> acquire(Clock::time_point deadline, std::vector<OnceSignal*> stops = {});

  size_t limit() const { return limit_; }
  size_t inUse() const { return used_; }
  size_t waiting() const { return queue_.size(); }

 private:
  struct Waiter;
  void release();

  size_t limit_;
  size_t used_ = 0;
  std::list<Waiter*> queue_;
};

// A duration fixed by the product that tests may shorten: the environment variable
// ORVIK_SEAM_<NAME>_MS, when set, replaces it. Read once per name.
Clock::duration seam(const char* name, Clock::duration productValue);

}  // namespace orvik
