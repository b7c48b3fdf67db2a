#include "core/alloc.h"

#include <malloc.h>

#include "core/async.h"

namespace orvik {

void tuneAllocator() {
  // Blocks below 32 MiB (the largest glibc allows) come from the heap, and up to 64 MiB of
  // freed heap stays with the process instead of being handed back at once.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

namespace {
bool trimPending = false;
}

void releaseMemorySoon() {
  if (trimPending) return;
  trimPending = true;
  // A little later: what the exchange held is gone by then, and a burst of large exchanges
  // costs one trim.
  spawn([]() -> task<void> {
    co_await sleepFor(std::chrono::milliseconds(200));
    trimPending = false;
    malloc_trim(0);
  });
}

}  // namespace orvik
