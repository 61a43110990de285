// The PSRAM block allocator built into the store's tests, with a way back to
// its power-on state after the kernel stand-in has been reset (its mutex and
// descriptors lived in the old kernel heap).
#include "storage/alloc-QSPI-RAM.cpp"

namespace msgstore_test {

void resetPool() {
  pQspiRamBlockStart = nullptr;
  qspiRamBlockFreeSpace = kQspiRamPoolSize;
  qspiRamBlockAllocMutex = nullptr;
}

}  // namespace msgstore_test
