#include "heap.h"

#include <algorithm>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define RTOS_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RTOS_HEAP_ASAN 1
#endif
#endif

#ifdef RTOS_HEAP_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace rtos_heap {

// Headers stay poisoned so that a write past the end of a block is caught;
// only these two accessors open them, for the length of one copy.
Heap::Hdr Heap::load(std::uint32_t off) const {
  Hdr h;
  UNPOISON(arena_ + off, kHdr);
  std::memcpy(&h, arena_ + off, kHdr);
  POISON(arena_ + off, kHdr);
  return h;
}

void Heap::store(std::uint32_t off, const Hdr& h) {
  UNPOISON(arena_ + off, kHdr);
  std::memcpy(arena_ + off, &h, kHdr);
  POISON(arena_ + off, kHdr);
}

void Heap::reset() {
  brk_ = 0;
  topSize_ = 0;
  freeHead_ = kNil;
  freeInList_ = 0;
  minEver_ = kRegion;
  failNext_ = 0;
  POISON(arena_, kRegion);
}

// The free list is kept in address order so that first fit prefers low
// addresses and the top of the claimed part can be handed back.
void Heap::link(std::uint32_t off) {
  Hdr h = load(off);
  std::uint32_t before = kNil;
  std::uint32_t after = freeHead_;
  while (after != kNil && after < off) {
    before = after;
    after = load(after).next;
  }
  h.prev = before;
  h.next = after;
  store(off, h);
  if (before == kNil) {
    freeHead_ = off;
  } else {
    Hdr b = load(before);
    b.next = off;
    store(before, b);
  }
  if (after != kNil) {
    Hdr a = load(after);
    a.prev = off;
    store(after, a);
  }
}

void Heap::unlink(const Hdr& h) {
  if (h.prev == kNil) {
    freeHead_ = h.next;
  } else {
    Hdr b = load(h.prev);
    b.next = h.next;
    store(h.prev, b);
  }
  if (h.next != kNil) {
    Hdr a = load(h.next);
    a.prev = h.prev;
    store(h.next, a);
  }
}

void Heap::setPrevSize(std::uint32_t off, std::uint32_t prevSize) {
  if (off >= brk_) {
    return;
  }
  Hdr h = load(off);
  h.prevSize = prevSize;
  store(off, h);
}

void* Heap::alloc(std::size_t n) {
  if (failNext_ > 0) {
    --failNext_;
    return nullptr;
  }
  if (n > kRegion) {
    return nullptr;
  }
  const std::uint32_t need =
      std::max<std::uint32_t>(kMinBlock, static_cast<std::uint32_t>((n + 15) & ~std::size_t{15}) + kHdr);

  std::uint32_t off = freeHead_;
  Hdr h{};
  while (off != kNil) {
    h = load(off);
    if (h.size >= need) {
      break;
    }
    off = h.next;
  }
  if (off != kNil) {
    unlink(h);
    if (h.size - need >= kMinBlock) {
      const std::uint32_t rest = off + need;
      store(rest, Hdr{h.size - need, need, kNil, kNil});
      setPrevSize(rest + (h.size - need), h.size - need);
      link(rest);
      if (off + h.size == brk_) {
        topSize_ = h.size - need;
      }
      h.size = need;
    }
    freeInList_ -= h.size;
  } else {
    if (kRegion - brk_ < need) {
      return nullptr;
    }
    off = brk_;
    h.size = need;
    h.prevSize = topSize_;
    brk_ += need;
    topSize_ = need;
  }
  store(off, Hdr{h.size | 1u, h.prevSize, kUsedMagic, static_cast<std::uint32_t>(n)});
  void* p = arena_ + off + kHdr;
  UNPOISON(p, n);
  minEver_ = std::min(minEver_, freeBytes());
  return p;
}

bool Heap::free(void* p) {
  auto* cp = static_cast<unsigned char*>(p);
  if (cp < arena_ + kHdr || cp >= arena_ + kRegion) {
    return false;
  }
  std::uint32_t off = static_cast<std::uint32_t>(cp - arena_) - kHdr;
  if (off % 16 != 0 || off >= brk_) {
    return false;
  }
#ifdef RTOS_HEAP_ASAN
  // A real header is always poisoned; anything else is the inside of a
  // block, which must not be touched (or poisoned) by the check below.
  for (std::uint32_t i = 0; i < kHdr; ++i) {
    if (!__asan_address_is_poisoned(arena_ + off + i)) {
      return false;
    }
  }
#endif
  Hdr h = load(off);
  if ((h.size & 1u) == 0 || h.next != kUsedMagic) {
    return false;
  }
  std::uint32_t size = h.size & ~1u;
  if (off + size > brk_) {
    return false;
  }
  // The header loses its mark at once, so a second free of this pointer is
  // refused even after the block has merged into a neighbour.
  store(off, Hdr{size, h.prevSize, kNil, kNil});
  POISON(arena_ + off + kHdr, size - kHdr);
  freeInList_ += size;

  const std::uint32_t above = off + size;
  if (above < brk_) {
    const Hdr a = load(above);
    if ((a.size & 1u) == 0) {
      unlink(a);
      size += a.size;
    }
  }
  std::uint32_t prevSize = h.prevSize;
  if (prevSize != 0) {
    const std::uint32_t below = off - prevSize;
    const Hdr b = load(below);
    if ((b.size & 1u) == 0) {
      unlink(b);
      off = below;
      size += b.size;
      prevSize = b.prevSize;
    }
  }
  if (off + size == brk_) {
    // Back to the unclaimed tail; the block below is in use.
    brk_ = off;
    topSize_ = prevSize;
    freeInList_ -= size;
    return true;
  }
  store(off, Hdr{size, prevSize, kNil, kNil});
  link(off);
  setPrevSize(off + size, size);
  return true;
}

}  // namespace rtos_heap
