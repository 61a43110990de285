#include "alloc-QSPI-RAM.h"

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "core/freertos-locks.h"

QspiRamBlock* pQspiRamBlockStart = nullptr;
volatile std::uint32_t qspiRamBlockFreeSpace = kQspiRamPoolSize;

namespace {

osMutexId_t qspiRamBlockAllocMutex = nullptr;

constexpr osMutexAttr_t kMutexAttr = {
    .name = "qspiRamBlockAllocMutex",
    .attr_bits = osMutexPrioInherit,
    .cb_mem = nullptr,
    .cb_size = 0,
};

QspiRamBlock* newDescriptor(std::uint32_t start, std::uint32_t size) {
  auto* d = static_cast<QspiRamBlock*>(pvPortMalloc(sizeof(QspiRamBlock)));
  if (d != nullptr) {
    *d = QspiRamBlock{.start = start, .size = size, .used = 0, .next = nullptr, .prev = nullptr};
  }
  return d;
}

// Folds `later` (free, directly after `earlier`) into `earlier`.
void absorbNext(QspiRamBlock* earlier) {
  QspiRamBlock* later = earlier->next;
  earlier->size += later->size;
  earlier->next = later->next;
  if (later->next != nullptr) {
    later->next->prev = earlier;
  }
  vPortFree(later);
}

bool inList(const QspiRamBlock* block) {
  for (const QspiRamBlock* d = pQspiRamBlockStart; d != nullptr; d = d->next) {
    if (d == block) {
      return true;
    }
  }
  return false;
}

}  // namespace

QspiRamBlock* qspiRamBlockAlloc(std::uint32_t size) {
  if (pQspiRamBlockStart == nullptr) {
    if (qspiRamBlockAllocMutex == nullptr) {
      qspiRamBlockAllocMutex = osMutexNew(&kMutexAttr);
      if (qspiRamBlockAllocMutex == nullptr) {
        return nullptr;
      }
    }
    pQspiRamBlockStart = newDescriptor(kQspiRamPoolStart, kQspiRamPoolSize);
    if (pQspiRamBlockStart == nullptr) {
      return nullptr;
    }
  }

  // Rounding a size near 2^32 would wrap to a tiny region, and a caller would
  // then write its full length over its neighbours.
  if (size > kQspiRamPoolSize) {
    return nullptr;
  }
  // A zero-size region would share its start with the next region.
  const std::uint32_t rounded =
      size == 0 ? kQspiRamGranule
                : (size + kQspiRamGranule - 1) / kQspiRamGranule * kQspiRamGranule;

  MutexLock lock(qspiRamBlockAllocMutex);
  // Strictly larger: a region is always split, so a free remainder of at least
  // one granule follows every allocation.
  QspiRamBlock* chosen = pQspiRamBlockStart;
  while (chosen != nullptr && !(chosen->used == 0 && chosen->size > rounded)) {
    chosen = chosen->next;
  }
  if (chosen == nullptr) {
    return nullptr;
  }
  QspiRamBlock* rest = newDescriptor(chosen->start + rounded, chosen->size - rounded);
  if (rest == nullptr) {
    return nullptr;
  }
  rest->next = chosen->next;
  rest->prev = chosen;
  if (chosen->next != nullptr) {
    chosen->next->prev = rest;
  }
  chosen->next = rest;
  chosen->used = 1;
  chosen->size = rounded;
  qspiRamBlockFreeSpace = qspiRamBlockFreeSpace - rounded;
  return chosen;
}

void qspiRamBlockFree(QspiRamBlock* block) {
  if (block == nullptr || qspiRamBlockAllocMutex == nullptr) {
    return;
  }
  MutexLock lock(qspiRamBlockAllocMutex);
  // A second free of the same descriptor (or one never handed out) would
  // inflate the free count and, once merged, link freed memory into the list.
  // The pointer is compared before it is dereferenced.
  if (!inList(block) || block->used == 0) {
    return;
  }
  block->used = 0;
  qspiRamBlockFreeSpace = qspiRamBlockFreeSpace + block->size;

  QspiRamBlock* current = block;
  if (current->prev != nullptr && current->prev->used == 0) {
    current = current->prev;
    absorbNext(current);
  }
  if (current->next != nullptr && current->next->used == 0) {
    absorbNext(current);
  }
}

std::uint32_t qspiRamBlockGetFreeSpace() {
  return qspiRamBlockFreeSpace;
}
