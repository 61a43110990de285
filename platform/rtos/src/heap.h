// The kernel heap: first-fit over one static region, blocks with 16-byte
// headers, neighbours coalesced on free. The region is claimed from its
// start as needed; the unclaimed tail counts as free. Not thread-safe: the
// kernel calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtos_heap {

class Heap {
 public:
  static constexpr std::size_t kRegion = 346760;

  Heap() { reset(); }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // Everything free again.
  void reset();
  // Null when the region cannot hold `n` bytes or an injected failure is due.
  void* alloc(std::size_t n);
  // False when `p` is not a live block of this heap (nothing changes then).
  [[nodiscard]] bool free(void* p);
  // Free blocks plus the unclaimed tail.
  std::size_t freeBytes() const { return freeInList_ + (kRegion - brk_); }
  std::size_t minEverFree() const { return minEver_; }
  void failNext(unsigned n) { failNext_ = n; }

 private:
  struct Hdr {
    std::uint32_t size;      // whole block, multiple of 16; bit 0 = in use
    std::uint32_t prevSize;  // size of the block below, 0 for the first
    std::uint32_t next;      // free list link, or kUsedMagic
    std::uint32_t prev;      // free list link, or the size asked for
  };
  static constexpr std::uint32_t kNil = 0xFFFFFFFFu;
  static constexpr std::uint32_t kHdr = 16;
  static constexpr std::uint32_t kMinBlock = 32;
  static constexpr std::uint32_t kUsedMagic = 0x5EA1AB1Eu;

  Hdr load(std::uint32_t off) const;
  void store(std::uint32_t off, const Hdr& h);
  void link(std::uint32_t off);
  void unlink(const Hdr& h);
  void setPrevSize(std::uint32_t off, std::uint32_t prevSize);

  alignas(16) unsigned char arena_[kRegion];
  std::uint32_t brk_ = 0;       // end of the claimed part
  std::uint32_t topSize_ = 0;   // size of the block that ends at brk_
  std::uint32_t freeHead_ = kNil;
  std::size_t freeInList_ = 0;
  std::size_t minEver_ = kRegion;
  unsigned failNext_ = 0;
};

}  // namespace rtos_heap
