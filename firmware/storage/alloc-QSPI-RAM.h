// First-fit allocator for the PSRAM pool (PSRAM 0x100000-0x3FFFFF, 3 MiB).
//
// The PSRAM is not addressable by the processor, so only the bookkeeping lives
// here; the contents are reached through lfsQspiBd_memcpyFrom/To
// (lfs-qspi-bd.h) at the start address of a block. Regions are whole 512-byte
// granules, matching the 512-byte transfer pieces of those copy routines.
#pragma once

#include <cstdint>

// One region of the pool. The descriptors form one doubly linked list in
// ascending address order covering the whole pool without gaps; neighbouring
// free regions are always merged. A holder keeps the pointer it was given and
// reads `start` from it; it never changes the fields.
struct QspiRamBlock {
  std::uint32_t start;  // PSRAM address of the region
  std::uint32_t size;   // bytes, a multiple of 512
  std::uint8_t used;    // 1 = handed out, 0 = free
  QspiRamBlock* next;   // next region in address order, or null
  QspiRamBlock* prev;   // previous region in address order, or null
};

inline constexpr std::uint32_t kQspiRamPoolStart = 0x100000;
inline constexpr std::uint32_t kQspiRamPoolSize = 0x300000;
inline constexpr std::uint32_t kQspiRamGranule = 512;

// First descriptor of the list (start 0x100000), null until the first
// allocation.
extern QspiRamBlock* pQspiRamBlockStart;
// Free bytes in the pool; 0x300000 until the first allocation.
extern volatile std::uint32_t qspiRamBlockFreeSpace;

// Hands out a region of at least `size` bytes (rounded up to 512; a request of
// 0 gets one granule). Returns its descriptor, or null when no free region is
// large enough, the request exceeds the pool, or the kernel heap has no room
// for a descriptor; on null nothing has changed. Task context only; the first
// call creates the mutex, so two first calls must not race.
[[nodiscard]] QspiRamBlock* qspiRamBlockAlloc(std::uint32_t size);

// Takes a region back and merges it with free neighbours. Null, an already
// free descriptor and one not in the list are ignored. Task context only.
void qspiRamBlockFree(QspiRamBlock* block);

// Free bytes in the pool, read without the mutex (a single 32-bit word).
std::uint32_t qspiRamBlockGetFreeSpace();
