// The allocator with a way back to its power-on state after the kernel
// stand-in has been reset (its mutex and descriptors lived in the old heap).
#include "alloc-QSPI-RAM.cpp"

void resetAllocatorStatics() {
  pQspiRamBlockStart = nullptr;
  qspiRamBlockFreeSpace = kQspiRamPoolSize;
  qspiRamBlockAllocMutex = nullptr;
}
