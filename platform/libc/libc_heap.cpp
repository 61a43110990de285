// Wrapped C-library allocator of the board process (see libc_heap.h).
// Blocks come from pvPortMalloc, so they follow its rules (refusal near a
// low heap, failure count) and show in its figures. The kernel heap keeps
// no size a caller can read, so the requested size of each live block is
// kept here, in host memory that the kernel heap does not pay for.
#include "libc_heap.h"

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "FreeRTOS.h"
#include "rtos_sim.h"

extern "C" {
void* __real_malloc(std::size_t n);
void* __real_calloc(std::size_t n, std::size_t size);
void* __real_realloc(void* p, std::size_t n);
void __real_free(void* p);
char* __real_strdup(const char* s);
int __real_vasprintf(char** out, const char* fmt, std::va_list ap);
int __real___vasprintf_chk(char** out, int flag, const char* fmt, std::va_list ap);
}

namespace libc_heap {

namespace {

std::atomic<bool> routed{false};

// Open-addressed table of live kernel-heap blocks: address -> size. The heap
// cannot hold more blocks than its region has 16-byte minimum blocks.
class Sizes {
 public:
  static constexpr std::size_t kSlots = 1u << 15;

  bool put(const void* p, std::size_t n) {
    std::size_t i = slot(p);
    for (std::size_t probes = 0; probes < kSlots; ++probes, i = (i + 1) & (kSlots - 1)) {
      if (keys_[i] == nullptr || keys_[i] == p) {
        keys_[i] = p;
        sizes_[i] = n;
        return true;
      }
    }
    return false;
  }
  // False when `p` is not a block of this table.
  bool find(const void* p, std::size_t& n) const {
    const std::size_t i = index(p);
    if (i == kSlots) return false;
    n = sizes_[i];
    return true;
  }
  // Removes `p`; the entries after it in its run move back so that lookups
  // need no tombstones.
  bool erase(const void* p) {
    std::size_t hole = index(p);
    if (hole == kSlots) return false;
    keys_[hole] = nullptr;
    for (std::size_t j = (hole + 1) & (kSlots - 1); keys_[j] != nullptr; j = (j + 1) & (kSlots - 1)) {
      const std::size_t home = slot(keys_[j]);
      // The entry may fill the hole unless its home lies cyclically in (hole, j].
      const bool homeBetween = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (!homeBetween) {
        keys_[hole] = keys_[j];
        sizes_[hole] = sizes_[j];
        keys_[j] = nullptr;
        hole = j;
      }
    }
    return true;
  }

 private:
  static std::size_t slot(const void* p) {
    const auto v = reinterpret_cast<std::uintptr_t>(p) >> 3;
    return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> 49) & (kSlots - 1);
  }
  std::size_t index(const void* p) const {
    if (p == nullptr) return kSlots;
    std::size_t i = slot(p);
    for (std::size_t probes = 0; probes < kSlots && keys_[i] != nullptr;
         ++probes, i = (i + 1) & (kSlots - 1)) {
      if (keys_[i] == p) return i;
    }
    return kSlots;
  }

  const void* keys_[kSlots] = {};
  std::size_t sizes_[kSlots] = {};
};

std::mutex mu;
Sizes sizes;
Figures totals{};  // under mu

void* kernelAlloc(std::size_t n) {
  void* p = pvPortMalloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  bool kept;
  {
    std::lock_guard<std::mutex> lk(mu);
    kept = sizes.put(p, n);
    if (kept) {
      totals.liveBytes += n;
      ++totals.liveBlocks;
      if (totals.liveBytes > totals.peakBytes) totals.peakBytes = totals.liveBytes;
      if (totals.liveBlocks > totals.peakBlocks) totals.peakBlocks = totals.liveBlocks;
    }
  }
  if (!kept) {
    vPortFree(p);
    return nullptr;
  }
  return p;
}

// True when `p` was a kernel-heap block (now freed).
bool kernelFree(void* p) {
  {
    std::lock_guard<std::mutex> lk(mu);
    std::size_t n = 0;
    if (!sizes.find(p, n)) return false;
    // Under the same lock: no other thread can free it in between.
    (void)sizes.erase(p);
    totals.liveBytes -= n;
    --totals.liveBlocks;
  }
  vPortFree(p);
  return true;
}

int kernelVasprintf(char** out, const char* fmt, std::va_list ap) {
  std::va_list count;
  va_copy(count, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, count);
  va_end(count);
  if (n < 0) return -1;
  auto* p = static_cast<char*>(kernelAlloc(static_cast<std::size_t>(n) + 1));
  if (p == nullptr) return -1;
  std::vsnprintf(p, static_cast<std::size_t>(n) + 1, fmt, ap);
  *out = p;
  return n;
}

bool kernelSize(void* p, std::size_t& n) {
  std::lock_guard<std::mutex> lk(mu);
  return sizes.find(p, n);
}

void report(const std::string& path) {
  std::string last;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const rtos_sim::HeapStats k = rtos_sim::heapStats();
    const Figures c = figures();
    char text[320];
    std::snprintf(text, sizeof text,
                  "region %zu\nfree %zu\nminEverFree %zu\nhighWater %zu\n"
                  "libcLiveBytes %zu\nlibcPeakBytes %zu\nlibcLiveBlocks %zu\nlibcPeakBlocks %zu\n",
                  k.regionBytes, k.freeBytes, k.minEverFree, k.regionBytes - k.minEverFree,
                  c.liveBytes, c.peakBytes, c.liveBlocks, c.peakBlocks);
    if (last == text) continue;
    last = text;
    const std::string tmp = path + ".tmp";
    if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fputs(text, f);
      std::fclose(f);
      std::rename(tmp.c_str(), path.c_str());
    }
  }
}

}  // namespace

Figures figures() {
  std::lock_guard<std::mutex> lk(mu);
  return totals;
}

void routeToKernelHeap() {
  routed.store(true);
  if (const char* path = std::getenv("ORBITA_HEAP_REPORT"); path != nullptr && *path != 0) {
    std::thread(report, std::string(path)).detach();
  }
}

}  // namespace libc_heap

extern "C" {

void* __wrap_malloc(std::size_t n) {
  return libc_heap::routed.load() ? libc_heap::kernelAlloc(n) : __real_malloc(n);
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
  if (!libc_heap::routed.load()) return __real_calloc(count, size);
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = libc_heap::kernelAlloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void __wrap_free(void* p) {
  // Before routing there are no kernel-heap blocks to look for.
  if (p != nullptr && !(libc_heap::routed.load() && libc_heap::kernelFree(p))) __real_free(p);
}

// json-c copies object keys with strdup and formats with vasprintf, which
// the MCU's C library serves from the same heap.
char* __wrap_strdup(const char* s) {
  if (!libc_heap::routed.load()) return __real_strdup(s);
  const std::size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(libc_heap::kernelAlloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

int __wrap_vasprintf(char** out, const char* fmt, std::va_list ap) {
  return libc_heap::routed.load() ? libc_heap::kernelVasprintf(out, fmt, ap)
                                  : __real_vasprintf(out, fmt, ap);
}

int __wrap___vasprintf_chk(char** out, int flag, const char* fmt, std::va_list ap) {
  return libc_heap::routed.load() ? libc_heap::kernelVasprintf(out, fmt, ap)
                                  : __real___vasprintf_chk(out, flag, fmt, ap);
}

void* __wrap_realloc(void* p, std::size_t n) {
  std::size_t old = 0;
  if (p == nullptr) return __wrap_malloc(n);
  if (!libc_heap::routed.load() || !libc_heap::kernelSize(p, old)) {
    // A host block (made before routing) stays with the host allocator.
    return __real_realloc(p, n);
  }
  if (n == 0) {
    (void)libc_heap::kernelFree(p);
    return nullptr;
  }
  void* q = libc_heap::kernelAlloc(n);
  if (q == nullptr) return nullptr;  // the old block stays valid
  std::memcpy(q, p, old < n ? old : n);
  (void)libc_heap::kernelFree(p);
  return q;
}

}  // extern "C"
