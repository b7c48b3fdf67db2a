#pragma once

namespace orvik {

// The allocator settings of the program, applied once at start (the benchmarks apply them
// too). Screen images of a few hundred KB are made and dropped many times a second; with
// glibc's defaults each one may come fresh from the kernel (mapped, faulted in page by page,
// zeroed) and go back to it on release, which costs as much as copying the image. Keeping
// such blocks on the heap lets the next image reuse the memory of the last.
void tuneAllocator();

}  // namespace orvik

namespace orvik {

// After an exchange of several MiB (a large request body, its parsed form, a large answer)
// the heap keeps those pages, up to the trim threshold above and more through fragmentation:
// asks the allocator to hand every free page back, once, shortly after (repeated calls in the
// meantime are one). Loop thread only.
void releaseMemorySoon();

}  // namespace orvik
