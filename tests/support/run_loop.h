#pragma once
// Runs a coroutine on the program's event loop from a test and returns its result.
#include <exception>
#include <optional>

#include "core/async.h"

namespace orvik::testutil {

template <class T>
T runOnLoop(task<T> t) {
  std::optional<T> out;
  std::exception_ptr ex;
  loop().restart();
  asio::co_spawn(loop(), std::move(t), [&](std::exception_ptr e, T v) {
    ex = e;
    if (!e) out = std::move(v);
    loop().stop();
  });
  loop().run();
  loop().restart();
  if (ex) std::rethrow_exception(ex);
  return std::move(*out);
}

inline void runOnLoop(task<void> t) {
  std::exception_ptr ex;
  loop().restart();
  asio::co_spawn(loop(), std::move(t), [&](std::exception_ptr e) {
    ex = e;
    loop().stop();
  });
  loop().run();
  loop().restart();
  if (ex) std::rethrow_exception(ex);
}

}  // namespace orvik::testutil
