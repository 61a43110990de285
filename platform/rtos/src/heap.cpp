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

// Headers and free-list links stay poisoned so that a write past the end of
// a block is caught; only these accessors open them, for one copy.
template <class T>
T Heap::load(std::uint32_t off) const {
  T v;
  UNPOISON(arena_ + off, sizeof(T));
  std::memcpy(&v, arena_ + off, sizeof(T));
  POISON(arena_ + off, sizeof(T));
  return v;
}

template <class T>
void Heap::store(std::uint32_t off, const T& v) {
  UNPOISON(arena_ + off, sizeof(T));
  std::memcpy(arena_ + off, &v, sizeof(T));
  POISON(arena_ + off, sizeof(T));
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
// addresses.
void Heap::link(std::uint32_t off) {
  std::uint32_t before = kNil;
  std::uint32_t after = freeHead_;
  while (after != kNil && after < off) {
    before = after;
    after = links(after).next;
  }
  setLinks(off, Links{after, before});
  if (before == kNil) {
    freeHead_ = off;
  } else {
    Links b = links(before);
    b.next = off;
    setLinks(before, b);
  }
  if (after != kNil) {
    Links a = links(after);
    a.prev = off;
    setLinks(after, a);
  }
}

void Heap::unlink(std::uint32_t off) {
  const Links l = links(off);
  if (l.prev == kNil) {
    freeHead_ = l.next;
  } else {
    Links b = links(l.prev);
    b.next = l.next;
    setLinks(l.prev, b);
  }
  if (l.next != kNil) {
    Links a = links(l.next);
    a.prev = l.prev;
    setLinks(l.next, a);
  }
}

void Heap::setPrevSize(std::uint32_t off, std::uint32_t prevSize) {
  if (off >= brk_) {
    return;
  }
  Hdr h = hdr(off);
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
  const std::uint32_t need = std::max<std::uint32_t>(
      kMinBlock, static_cast<std::uint32_t>((n + 7) & ~std::size_t{7}) + kHdr);

  std::uint32_t off = freeHead_;
  Hdr h{};
  while (off != kNil) {
    h = hdr(off);
    if (h.size >= need) {
      break;
    }
    off = links(off).next;
  }
  if (off != kNil) {
    unlink(off);
    if (h.size - need >= kMinBlock) {
      const std::uint32_t rest = off + need;
      store(rest, Hdr{h.size - need, need});
      setPrevSize(rest + (h.size - need), h.size - need);
      link(rest);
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
  store(off, Hdr{h.size | 1u, h.prevSize});
  void* p = arena_ + off + kHdr;
  UNPOISON(p, n);
  minEver_ = std::min(minEver_, freeBytes());
  return p;
}

// A live block: in use, inside the claimed part, and its neighbours agree
// on its size.
bool Heap::isLiveBlock(std::uint32_t off, const Hdr& h) const {
  if ((h.size & 1u) == 0) {
    return false;
  }
  const std::uint32_t size = h.size & ~1u;
  if (size < kMinBlock || size > brk_ - off || h.prevSize > off) {
    return false;
  }
  if (off + size == brk_ ? topSize_ != size : (hdr(off + size).prevSize != size)) {
    return false;
  }
  return h.prevSize == 0 ? off == 0 : (hdr(off - h.prevSize).size & ~1u) == h.prevSize;
}

bool Heap::free(void* p) {
  auto* cp = static_cast<unsigned char*>(p);
  if (cp < arena_ + kHdr || cp >= arena_ + kRegion) {
    return false;
  }
  std::uint32_t off = static_cast<std::uint32_t>(cp - arena_) - kHdr;
  if (off % 8 != 0 || off >= brk_) {
    return false;
  }
#ifdef RTOS_HEAP_ASAN
  // A real header is always poisoned; anything else is the inside of a
  // block, which must not be touched (or poisoned) by the checks below.
  for (std::uint32_t i = 0; i < kHdr; ++i) {
    if (!__asan_address_is_poisoned(arena_ + off + i)) {
      return false;
    }
  }
#endif
  const Hdr h = hdr(off);
  if (!isLiveBlock(off, h)) {
    return false;
  }
  std::uint32_t size = h.size & ~1u;
  // The header loses its in-use bit at once, so a second free of this
  // pointer is refused even after the block has merged into a neighbour.
  store(off, Hdr{size, h.prevSize});
  POISON(arena_ + off + kHdr, size - kHdr);
  freeInList_ += size;

  const std::uint32_t above = off + size;
  if (above < brk_) {
    const Hdr a = hdr(above);
    if ((a.size & 1u) == 0) {
      unlink(above);
      size += a.size;
    }
  }
  std::uint32_t prevSize = h.prevSize;
  if (prevSize != 0) {
    const std::uint32_t below = off - prevSize;
    const Hdr b = hdr(below);
    if ((b.size & 1u) == 0) {
      unlink(below);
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
  store(off, Hdr{size, prevSize});
  link(off);
  setPrevSize(off + size, size);
  return true;
}

}  // namespace rtos_heap
