// The C library's allocator on the board: on the MCU, malloc and the kernel
// share one heap region, so the C-library allocations of the firmware and
// its dependencies (json-c, the file system's caches) must show in the
// kernel's heap figures and meet its low-heap rules. A program linked with
// the `libc_heap` library has malloc, calloc, realloc, free, strdup and
// vasprintf of its static code wrapped; they reach the kernel heap once
// routing is switched on, and the host's allocator before that and for
// every block it made.
#pragma once

#include <cstddef>

namespace libc_heap {

// From now on, in this process, C-library allocations come from the
// kernel heap. The board process calls it before the firmware starts.
// With ORBITA_HEAP_REPORT naming a file, it also starts a host thread that
// rewrites that file with the heap figures whenever they change (checked
// every 10 ms of host time), for measurements from outside the process.
void routeToKernelHeap();

// The C library's share of the kernel heap: requested bytes and blocks,
// now and at their highest.
struct Figures {
  std::size_t liveBytes;
  std::size_t peakBytes;
  std::size_t liveBlocks;
  std::size_t peakBlocks;
};
Figures figures();

}  // namespace libc_heap
