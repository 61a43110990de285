// The kernel heap calls: refusals against the supervisor's last measured
// figure, the failure count with its reboot, and the figures for tests.
#include "kernel_internal.h"

using namespace rtos_kernel;

namespace rtos_sim {

HeapStats heapStats() {
  Kernel& k = K();
  return HeapStats{rtos_heap::Heap::kRegion, k.heap.freeBytes(), k.heap.minEverFree(), k.failures,
                   k.totalFailures};
}

void failNextAllocations(unsigned n) {
  K().heap.failNext(n);
}

}  // namespace rtos_sim

extern "C" {

void* pvPortMalloc(size_t size) {
  // The supervisor's last measurement; 0 means not measured yet, when no
  // request is refused on its account.
  const std::uint32_t measured = currFreeHeap;
  const bool refuse = measured != 0 && (size > measured || measured - size <= 1024);
  std::uint32_t failures;
  bool mayWait;
  {
    Kernel& k = K();
    if (!refuse) {
      if (void* p = k.heap.alloc(size)) {
        if (k.failures > 0) {
          --k.failures;
        }
        return p;
      }
    }
    failures = ++k.failures;
    ++k.totalFailures;
    mayWait = ctxOf(k) == Ctx::Thread && canSwitch(k);
  }
  vApplicationMallocFailedHook();
  if (failures > 100) {
    if (mayWait) {
      (void)osDelay(1000);
    }
    reboot();
  }
  return nullptr;
}

void vPortFree(void* pv) {
  if (pv == nullptr) {
    return;
  }
  Kernel& k = K();
  if (!k.heap.free(pv)) {
    fatal("vPortFree(%p): not a live heap block", pv);
  }
}

size_t xPortGetFreeHeapSize(void) {
  return K().heap.freeBytes();
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
  return K().heap.minEverFree();
}

}  // extern "C"
