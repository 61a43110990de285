// The kernel heap: first-fit over one static region, blocks with 8-byte
// headers and 8-byte alignment as the target's C library allocator has,
// neighbours coalesced on free. The region is claimed from its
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
    std::uint32_t size;      // whole block, multiple of 8; bit 0 = in use
    std::uint32_t prevSize;  // size of the block below, 0 for the first
  };
  struct Links {  // first bytes of a free block
    std::uint32_t next;
    std::uint32_t prev;
  };
  static constexpr std::uint32_t kNil = 0xFFFFFFFFu;
  static constexpr std::uint32_t kHdr = sizeof(Hdr);
  static constexpr std::uint32_t kMinBlock = kHdr + sizeof(Links);

  template <class T>
  T load(std::uint32_t off) const;
  template <class T>
  void store(std::uint32_t off, const T& v);
  Hdr hdr(std::uint32_t off) const { return load<Hdr>(off); }
  Links links(std::uint32_t off) const { return load<Links>(off + kHdr); }
  void setLinks(std::uint32_t off, const Links& l) { store(off + kHdr, l); }
  void link(std::uint32_t off);
  void unlink(std::uint32_t off);
  void setPrevSize(std::uint32_t off, std::uint32_t prevSize);
  bool isLiveBlock(std::uint32_t off, const Hdr& h) const;

  alignas(8) unsigned char arena_[kRegion];
  std::uint32_t brk_ = 0;      // end of the claimed part
  std::uint32_t topSize_ = 0;  // size of the block that ends at brk_
  std::uint32_t freeHead_ = kNil;
  std::size_t freeInList_ = 0;
  std::size_t minEver_ = kRegion;
  unsigned failNext_ = 0;
};

}  // namespace rtos_heap
