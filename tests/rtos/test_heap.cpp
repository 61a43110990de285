// The kernel heap: the refusal and reboot rules of pvPortMalloc, the
// figures, kernel object charges and the allocator itself.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "heap.h"
#include "kernel_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#ifdef TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

// The supervisor's side of the heap rules, played by the test.
uint32_t currFreeHeap = 0;
namespace {
int g_reboots = 0;
rtos_sim::Time g_rebootAt = 0;
}  // namespace
extern "C" void reboot(void) {
  ++g_reboots;
  g_rebootAt = rtos_sim::now();
}

namespace {

constexpr std::size_t kRegion = 346760;

class Heap : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    currFreeHeap = 0;
    g_reboots = 0;
  }
  void TearDown() override {
    currFreeHeap = 0;
    KernelTest::TearDown();
  }
};

TEST_F(Heap, RefusesRequestsThatWouldLeaveTooLittleOfTheMeasuredHeap) {
  currFreeHeap = 10000;
  struct Case {
    std::size_t size;
    bool granted;
    std::uint32_t failuresAfter;
  };
  constexpr Case kCases[] = {
      {8976, false, 1},   // would leave exactly 1024
      {9999, false, 2},   // would leave 1
      {10000, false, 3},  // would leave nothing
      {10001, false, 4},  // more than measured
      {8975, true, 3},    // leaves 1025: granted, and one failure forgiven
      {100, true, 2},
  };
  for (const Case& c : kCases) {
    void* p = pvPortMalloc(c.size);
    EXPECT_EQ(p != nullptr, c.granted) << c.size;
    EXPECT_EQ(rtos_sim::heapStats().failures, c.failuresAfter) << c.size;
    vPortFree(p);
  }
  EXPECT_EQ(rtos_sim::heapStats().totalFailures, 4u);
  // Before the first measurement nothing is refused on its account.
  currFreeHeap = 0;
  void* big = pvPortMalloc(300000);
  EXPECT_NE(big, nullptr);
  vPortFree(big);
}

TEST_F(Heap, HundredAndFirstFailureInARowWaitsASecondThenRequestsReboot) {
  currFreeHeap = 2000;
  int rebootsAfter100 = -1;
  rtos_sim::Time after100 = 0, after101 = 0;
  spawn("hungry", osPriorityNormal, [&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(pvPortMalloc(1500), nullptr);
    }
    rebootsAfter100 = g_reboots;
    after100 = rtos_sim::now();
    EXPECT_EQ(pvPortMalloc(1500), nullptr);
    after101 = rtos_sim::now();
  });
  runMs(2000);
  EXPECT_EQ(rebootsAfter100, 0);
  EXPECT_EQ(after100, 0u);
  EXPECT_EQ(g_reboots, 1);
  EXPECT_EQ(g_rebootAt, 1000000u);
  EXPECT_EQ(after101, 1000000u);
  EXPECT_EQ(rtos_sim::heapStats().failures, 101u);
}

TEST_F(Heap, FiguresFollowAllocationsAndReturnToStartAfterFrees) {
  ASSERT_EQ(xPortGetFreeHeapSize(), kRegion);
  std::mt19937 rng(7);
  struct Block {
    unsigned char* p;
    std::size_t n;
    unsigned char fill;
  };
  std::vector<Block> blocks;
  std::size_t asked = 0;
  for (int i = 0; i < 300; ++i) {
    const std::size_t n = 1 + rng() % 700;
    auto* p = static_cast<unsigned char*>(pvPortMalloc(n));
    ASSERT_NE(p, nullptr);
    const auto fill = static_cast<unsigned char>(i);
    std::memset(p, fill, n);
    blocks.push_back({p, n, fill});
    asked += n;
    // Free about a third as we go, so that holes are reused and merged.
    if (rng() % 3 == 0) {
      const std::size_t k = rng() % blocks.size();
      vPortFree(blocks[k].p);
      asked -= blocks[k].n;
      blocks.erase(blocks.begin() + static_cast<long>(k));
    }
  }
  EXPECT_LE(xPortGetFreeHeapSize(), kRegion - asked);
  const std::size_t lowest = xPortGetMinimumEverFreeHeapSize();
  EXPECT_LE(lowest, xPortGetFreeHeapSize());
  std::shuffle(blocks.begin(), blocks.end(), rng);
  for (const Block& b : blocks) {
    for (std::size_t i = 0; i < b.n; ++i) {
      ASSERT_EQ(b.p[i], b.fill) << "blocks overlap";
    }
    vPortFree(b.p);
  }
  EXPECT_EQ(xPortGetFreeHeapSize(), kRegion);
  EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), lowest);
  const rtos_sim::HeapStats s = rtos_sim::heapStats();
  EXPECT_EQ(s.regionBytes, kRegion);
  EXPECT_EQ(s.freeBytes, kRegion);
  EXPECT_EQ(s.failures, 0u);
}

TEST_F(Heap, KernelObjectsChargeTheHeapAndCreationFailsWithoutIt) {
  struct Creator {
    const char* what;
    std::size_t atLeast;
    void* (*make)();
  };
  static const Creator kCreators[] = {
      {"thread", 2048 + 100,
       [] {
         osThreadAttr_t a{};
         a.stack_size = 2048;
         return static_cast<void*>(osThreadNew([](void*) { osDelay(osWaitForever); }, nullptr, &a));
       }},
      {"queue", 80 + 10 * 32,
       [] { return static_cast<void*>(osMessageQueueNew(10, 32, nullptr)); }},
      {"mutex", 80, [] { return static_cast<void*>(osMutexNew(nullptr)); }},
      {"semaphore", 80, [] { return static_cast<void*>(osSemaphoreNew(1, 0, nullptr)); }},
      {"event flags", 32, [] { return static_cast<void*>(osEventFlagsNew(nullptr)); }},
      {"timer", 40,
       [] { return static_cast<void*>(osTimerNew([](void*) {}, osTimerOnce, nullptr, nullptr)); }},
  };
  for (const Creator& c : kCreators) {
    const std::size_t before = xPortGetFreeHeapSize();
    rtos_sim::failNextAllocations(1);
    EXPECT_EQ(c.make(), nullptr) << c.what;
    EXPECT_EQ(xPortGetFreeHeapSize(), before) << c.what;
    void* obj = c.make();
    ASSERT_NE(obj, nullptr) << c.what;
    EXPECT_LE(xPortGetFreeHeapSize(), before - c.atLeast) << c.what;
  }
  // Their own charges do not count as failures of pvPortMalloc.
  EXPECT_EQ(rtos_sim::heapStats().failures, 0u);
  EXPECT_EQ(osMessageQueueNew(1000, 1000, nullptr), nullptr);  // larger than the region
  rtos_sim::failNextAllocations(1);
  EXPECT_EQ(pvPortMalloc(16), nullptr);
  EXPECT_EQ(rtos_sim::heapStats().failures, 1u);
}

TEST_F(Heap, FreeingWhatIsNotALiveBlockTripsTheCheck) {
  int local = 0;
  vPortFree(&local);
  void* p = pvPortMalloc(64);
  vPortFree(p);
  vPortFree(p);
  const std::vector<std::string> fatals = takeFatals();
  ASSERT_EQ(fatals.size(), 2u);
  EXPECT_NE(fatals[1].find("not a live heap block"), std::string::npos);
  EXPECT_EQ(xPortGetFreeHeapSize(), kRegion);
}

TEST_F(Heap, FreedAndUnaskedBytesArePoisonedUnderAddressSanitizer) {
#ifdef TEST_ASAN
  auto* p = static_cast<unsigned char*>(pvPortMalloc(20));
  EXPECT_FALSE(__asan_address_is_poisoned(p + 19));
  EXPECT_TRUE(__asan_address_is_poisoned(p + 20));  // past the request
  EXPECT_TRUE(__asan_address_is_poisoned(p - 1));   // block header
  vPortFree(p);
  EXPECT_TRUE(__asan_address_is_poisoned(p));
#else
  GTEST_SKIP() << "needs AddressSanitizer";
#endif
}

// The allocator on its own: first fit, splitting and merging.
TEST(HeapAllocator, MergesNeighboursSoThatFreedSpaceIsReusedWhole) {
  static rtos_heap::Heap heap;
  heap.reset();
  void* a = heap.alloc(1000);
  void* b = heap.alloc(1000);
  void* c = heap.alloc(1000);
  void* guard = heap.alloc(16);
  ASSERT_TRUE(a && b && c && guard);
  ASSERT_TRUE(heap.free(b));
  ASSERT_TRUE(heap.free(a));
  ASSERT_TRUE(heap.free(c));
  // a, b and c form one hole again: a block of their joint size fits at a.
  void* big = heap.alloc(3000);
  EXPECT_EQ(big, a);
  EXPECT_FALSE(heap.free(c));                            // freed before and now inside big
  EXPECT_FALSE(heap.free(static_cast<char*>(big) + 8));  // inside a block
  ASSERT_TRUE(heap.free(big));
  ASSERT_TRUE(heap.free(guard));
  EXPECT_EQ(heap.freeBytes(), kRegion);

  // Filling the region: allocations succeed until it is exhausted, and the
  // figure never goes below zero or above the region.
  std::vector<void*> all;
  while (void* p = heap.alloc(4000)) {
    all.push_back(p);
  }
  EXPECT_EQ(all.size(), kRegion / 4008);
  EXPECT_LT(heap.freeBytes(), 4008u);
  for (void* p : all) {
    ASSERT_TRUE(heap.free(p));
  }
  EXPECT_EQ(heap.freeBytes(), kRegion);
}

}  // namespace
