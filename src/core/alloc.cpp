#include "core/alloc.h"

#include <malloc.h>

namespace orvik {

void tuneAllocator() {
  // Blocks below 32 MiB (the largest glibc allows) come from the heap, and up to 64 MiB of
  // freed heap stays with the process instead of being handed back at once.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace orvik
