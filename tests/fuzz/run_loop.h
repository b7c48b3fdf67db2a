#pragma once
// Runs one coroutine on the program's loop until it has finished, for fuzz targets.
#include <cstdlib>
#include <exception>

#include "core/async.h"

namespace orvik::fuzz {

// Anything thrown out of the coroutine is a finding: the program would have lost a task.
inline void runOnLoop(task<void> t) {
  bool done = false;
  loop().restart();
  asio::co_spawn(loop(), std::move(t), [&](std::exception_ptr e) {
    if (e) std::abort();
    done = true;
    loop().stop();
  });
  loop().run();
  loop().restart();
  if (!done) std::abort();
}

}  // namespace orvik::fuzz
