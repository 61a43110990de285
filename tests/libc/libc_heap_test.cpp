// malloc, calloc, realloc and free of a process that routes them to the
// kernel heap: the kernel's figures see every block, contents survive
// realloc, and blocks the host made before routing stay the host's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "FreeRTOS.h"
#include "libc_heap.h"
#include "rtos_sim.h"

namespace {

// Calls through volatile pointers so that the compiler keeps every call.
void* (*volatile cMalloc)(std::size_t) = std::malloc;
void* (*volatile cCalloc)(std::size_t, std::size_t) = std::calloc;
void* (*volatile cRealloc)(void*, std::size_t) = std::realloc;
void (*volatile cFree)(void*) = std::free;
char* (*volatile cStrdup)(const char*) = strdup;

// vasprintf allocates the buffer itself, so this reaches the allocator from inside the C library,
// not through the pointers above. The caller owns *out and must free it. The result is the length
// without the terminator; on failure it is -1 and *out must not be used.
int formatted(char** out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vasprintf(out, fmt, ap);
  va_end(ap);
  return n;
}

// A sum of free bytes: equal figures before and after show that nothing leaked, not that the free
// space is in one piece.
std::size_t kernelFree() { return xPortGetFreeHeapSize(); }

class LibcHeap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made and filled before routing, because this block has to come from the host. The hook runs
    // once, ahead of the suite's first test.
    hostBlock = cMalloc(100);
    std::memset(hostBlock, 0x5A, 100);
    libc_heap::routeToKernelHeap();
  }
  static void* hostBlock;
};
void* LibcHeap::hostBlock = nullptr;

TEST_F(LibcHeap, BlocksComeFromTheKernelHeapAndGoBack) {
  const std::size_t before = kernelFree();
  const libc_heap::Figures was = libc_heap::figures();
  void* a = cMalloc(1000);
  ASSERT_NE(a, nullptr);
  // The heap may take more than was asked for, so its drop has only a lower bound. The figures
  // below count requested bytes exactly: 1000 + 50 * 20 = 2000.
  EXPECT_GE(before - kernelFree(), 1000u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 8, 0u);
  void* z = cCalloc(50, 20);
  ASSERT_NE(z, nullptr);
  EXPECT_TRUE(std::all_of(static_cast<unsigned char*>(z), static_cast<unsigned char*>(z) + 1000,
                          [](unsigned char c) { return c == 0; }));
  const libc_heap::Figures held = libc_heap::figures();
  EXPECT_EQ(held.liveBytes - was.liveBytes, 2000u);
  EXPECT_EQ(held.liveBlocks - was.liveBlocks, 2u);
  EXPECT_GE(held.peakBytes, held.liveBytes);
  cFree(a);
  cFree(z);
  cFree(nullptr);
  EXPECT_EQ(kernelFree(), before);
  EXPECT_EQ(libc_heap::figures().liveBytes, was.liveBytes);
  EXPECT_EQ(libc_heap::figures().peakBytes, held.peakBytes);
}

TEST_F(LibcHeap, CopiedAndFormattedStringsComeFromTheKernelHeap) {
  const std::size_t before = kernelFree();
  char* key = cStrdup("channel");
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(key, "channel");
  char* text = nullptr;
  ASSERT_EQ(formatted(&text, "%s-%d", key, 40), 10);
  EXPECT_STREQ(text, "channel-40");
  EXPECT_GE(libc_heap::figures().liveBlocks, 2u);
  EXPECT_LT(kernelFree(), before);
  cFree(key);
  cFree(text);
  EXPECT_EQ(kernelFree(), before);
}

TEST_F(LibcHeap, ReallocKeepsTheContentsAndFreesTheOldBlock) {
  const std::size_t before = kernelFree();
  auto* p = static_cast<unsigned char*>(cRealloc(nullptr, 16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) p[i] = static_cast<unsigned char>(i);
  p = static_cast<unsigned char*>(cRealloc(p, 5000));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], i);
  p = static_cast<unsigned char*>(cRealloc(p, 4));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], i);
  // Size 0 frees the block and gives null, so no cFree follows; one would free it twice.
  EXPECT_EQ(cRealloc(p, 0), nullptr);
  EXPECT_EQ(kernelFree(), before);
}

TEST_F(LibcHeap, AHostBlockFromBeforeRoutingStaysWithTheHost) {
  const std::size_t before = kernelFree();
  auto* p = static_cast<unsigned char*>(cRealloc(hostBlock, 200));
  ASSERT_NE(p, nullptr);
  // Byte 99 is the last of the 100 filled at set-up; those past it are indeterminate. The
  // unchanged kernel figure then shows that the larger block is the host's as well.
  EXPECT_EQ(p[99], 0x5A);
  EXPECT_EQ(kernelFree(), before);
  cFree(p);
  EXPECT_EQ(kernelFree(), before);
  hostBlock = nullptr;
}

TEST_F(LibcHeap, ARequestTheHeapCannotHoldIsNull) {
  const std::size_t before = kernelFree();
  EXPECT_EQ(cMalloc(400000), nullptr);
  // The true product does not fit size_t. It wraps to SIZE_MAX - 3, where adding a header or
  // rounding up could wrap again to a small size.
  EXPECT_EQ(cCalloc(SIZE_MAX / 2, 4), nullptr);
  void* p = cMalloc(64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(cRealloc(p, 400000), nullptr);  // the old block stays valid
  cFree(p);
  EXPECT_EQ(kernelFree(), before);
}

TEST_F(LibcHeap, ThousandsOfLiveBlocksFreedInAnyOrder) {
  const std::size_t before = kernelFree();
  std::mt19937 rng(7);
  std::vector<std::pair<unsigned char*, std::size_t>> live;
  for (int round = 0; round < 4; ++round) {
    // The first round makes 6000 blocks, the later ones top up from 2000, and 2000 remain for the
    // last loop.
    while (live.size() < 6000) {
      const std::size_t n = 1 + rng() % 24;
      auto* p = static_cast<unsigned char*>(cMalloc(n));
      ASSERT_NE(p, nullptr) << live.size();
      // The fill value is the block's own size, 1 to 24, so a write from a block of another size
      // shows on reading back.
      std::memset(p, static_cast<int>(n), n);
      live.emplace_back(p, n);
    }
    std::shuffle(live.begin(), live.end(), rng);
    for (std::size_t i = 0; i < 4000; ++i) {
      auto [p, n] = live.back();
      live.pop_back();
      for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(p[j], n);
      cFree(p);
    }
  }
  for (auto [p, n] : live) {
    auto* q = static_cast<unsigned char*>(cRealloc(p, n + 8));
    ASSERT_NE(q, nullptr);
    for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(q[j], n);
    cFree(q);
  }
  // live still holds its storage here, so the equality also needs the vector's own memory to come
  // from outside the kernel heap.
  EXPECT_EQ(kernelFree(), before);
}

}  // namespace
