// The C library's allocator on the board: on the MCU, malloc and the kernel
// share one heap region, so the C-library allocations of the firmware and
// its dependencies (json-c, the file system's caches) must show in the
// kernel's heap figures and meet its low-heap rules. A program linked with
// the `libc_heap` library has malloc, calloc, realloc and free of its static
// code wrapped; they reach the kernel heap once routing is switched on, and
// the host's allocator before that and for every block it made.
#pragma once

namespace libc_heap {

// From now on, in this process, C-library allocations come from the
// kernel heap. The board process calls it before the firmware starts.
void routeToKernelHeap();

}  // namespace libc_heap
