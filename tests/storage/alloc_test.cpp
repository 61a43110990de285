// PSRAM block allocator: first fit over one address-ordered list, always
// splitting, merging free neighbours on free.
#include <algorithm>
#include <array>
#include <random>
#include <sstream>
#include <vector>

#include "alloc-QSPI-RAM.h"
#include "rtos_sim.h"
#include "storage_fixture.h"

namespace storage_test {
namespace {

// The list covers the pool without gaps, in address order, with 512-byte
// granules, no two free neighbours, and a free count that adds up.
std::string checkPool() {
  std::ostringstream err;
  std::uint32_t expectStart = kQspiRamPoolStart;
  std::uint32_t freeBytes = 0;
  const QspiRamBlock* prev = nullptr;
  for (const QspiRamBlock* d = pQspiRamBlockStart; d != nullptr; d = d->next) {
    if (d->prev != prev) err << "bad prev link at " << std::hex << d->start << "; ";
    if (d->start != expectStart) err << "gap/overlap at " << std::hex << d->start << "; ";
    if (d->size == 0 || d->size % kQspiRamGranule != 0) err << "bad size " << d->size << "; ";
    if (prev != nullptr && prev->used == 0 && d->used == 0) err << "unmerged free pair; ";
    if (d->used == 0) freeBytes += d->size;
    expectStart = d->start + d->size;
    prev = d;
  }
  if (pQspiRamBlockStart != nullptr && expectStart != kQspiRamPoolStart + kQspiRamPoolSize) {
    err << "list ends at " << std::hex << expectStart << "; ";
  }
  if (pQspiRamBlockStart != nullptr && freeBytes != qspiRamBlockGetFreeSpace()) {
    err << "free count " << qspiRamBlockGetFreeSpace() << " but free regions hold " << freeBytes;
  }
  return err.str();
}

std::size_t regions() {
  std::size_t n = 0;
  for (const QspiRamBlock* d = pQspiRamBlockStart; d != nullptr; d = d->next) ++n;
  return n;
}

class AllocTest : public StorageTest {
 protected:
  QspiRamBlock* alloc(std::uint32_t size) {
    QspiRamBlock* b = nullptr;
    EXPECT_TRUE(onTask([&] { b = qspiRamBlockAlloc(size); }));
    return b;
  }
  void release(QspiRamBlock* b) {
    EXPECT_TRUE(onTask([&] { qspiRamBlockFree(b); }));
  }
};

TEST_F(AllocTest, FirstAllocationTakesOneGranuleAtPoolStartAndLeavesTheRestFree) {
  EXPECT_EQ(pQspiRamBlockStart, nullptr);
  EXPECT_EQ(qspiRamBlockGetFreeSpace(), 0x300000u);
  QspiRamBlock* b = alloc(100);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, pQspiRamBlockStart);
  EXPECT_EQ(b->start, 0x100000u);
  EXPECT_EQ(b->size, 512u);
  EXPECT_EQ(b->used, 1);
  EXPECT_EQ(qspiRamBlockGetFreeSpace(), 0x300000u - 512);
  ASSERT_NE(b->next, nullptr);
  EXPECT_EQ(b->next->start, 0x100200u);
  EXPECT_EQ(b->next->size, 0x2FFE00u);
  EXPECT_EQ(b->next->used, 0);
  EXPECT_EQ(b->next->next, nullptr);
  EXPECT_EQ(checkPool(), "");
}

TEST_F(AllocTest, SizesRoundUpToWholeGranules) {
  constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 5> cases{
      {{1, 512}, {512, 512}, {513, 1024}, {0, 512}, {4097, 4608}}};
  std::uint32_t expectStart = 0x100000;
  for (auto [ask, got] : cases) {
    QspiRamBlock* b = alloc(ask);
    ASSERT_NE(b, nullptr) << ask;
    EXPECT_EQ(b->size, got) << ask;
    EXPECT_EQ(b->start, expectStart) << ask;
    expectStart += got;
  }
  EXPECT_EQ(checkPool(), "");
}

// Every order of freeing three neighbours merges back to one free region.
TEST_F(AllocTest, FreeingInAnyOrderMergesBackToOneRegion) {
  std::array<int, 3> order{0, 1, 2};
  do {
    freshStorage();
    std::array<QspiRamBlock*, 3> b{alloc(512), alloc(512), alloc(1024)};
    EXPECT_EQ(b[0]->start, 0x100000u);
    EXPECT_EQ(b[1]->start, 0x100200u);
    EXPECT_EQ(b[2]->start, 0x100400u);
    const std::size_t heapBefore = rtos_sim::heapStats().freeBytes;
    for (int i : order) {
      release(b[i]);
      EXPECT_EQ(checkPool(), "") << order[0] << order[1] << order[2];
    }
    EXPECT_EQ(regions(), 1u);
    EXPECT_EQ(pQspiRamBlockStart->start, 0x100000u);
    EXPECT_EQ(pQspiRamBlockStart->size, 0x300000u);
    EXPECT_EQ(qspiRamBlockGetFreeSpace(), 0x300000u);
    // Three descriptors went back to the kernel heap.
    EXPECT_GT(rtos_sim::heapStats().freeBytes, heapBefore);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(AllocTest, HoleOfExactlyTheRequestIsPassedOverButASmallerRequestFillsIt) {
  QspiRamBlock* a = alloc(1024);
  QspiRamBlock* hole = alloc(1024);
  QspiRamBlock* c = alloc(1024);
  ASSERT_TRUE(a && hole && c);
  release(hole);
  QspiRamBlock* d = alloc(1024);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->start, 0x100C00u);  // beyond c, not the 1024-byte hole at 0x100400
  QspiRamBlock* e = alloc(512);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->start, 0x100400u);  // first fit: the hole is strictly larger
  EXPECT_EQ(checkPool(), "");
}

TEST_F(AllocTest, RequestsNoRegionCanServeReturnNullAndChangeNothing) {
  QspiRamBlock* a = alloc(512);
  ASSERT_NE(a, nullptr);
  const std::uint32_t before = qspiRamBlockGetFreeSpace();
  // The whole remainder is passed over (a region must split), and sizes near
  // 2^32 must not wrap round to a small block.
  for (std::uint32_t ask : {0x2FFE00u, 0x300000u, 0x300001u, 0xFFFFFE01u, 0xFFFFFFFFu}) {
    EXPECT_EQ(alloc(ask), nullptr) << std::hex << ask;
    EXPECT_EQ(qspiRamBlockGetFreeSpace(), before);
    EXPECT_EQ(regions(), 2u);
  }
  EXPECT_NE(alloc(0x2FFE00u - 512), nullptr);
  EXPECT_EQ(checkPool(), "");
}

TEST_F(AllocTest, KernelHeapExhaustionReturnsNullWithListUnchanged) {
  // The heap refuses the next allocation made by the allocator itself.
  auto allocWithHeapFull = [this](std::uint32_t size) {
    QspiRamBlock* b = nullptr;
    EXPECT_TRUE(onTask([&] {
      rtos_sim::failNextAllocations(1);
      b = qspiRamBlockAlloc(size);
    }));
    return b;
  };
  EXPECT_EQ(allocWithHeapFull(512), nullptr);  // no mutex for the first call
  QspiRamBlock* a = alloc(512);
  ASSERT_NE(a, nullptr);
  const std::uint32_t before = qspiRamBlockGetFreeSpace();
  EXPECT_EQ(allocWithHeapFull(512), nullptr);  // no descriptor for the remainder
  EXPECT_EQ(qspiRamBlockGetFreeSpace(), before);
  EXPECT_EQ(regions(), 2u);
  EXPECT_EQ(a->next->used, 0);
  EXPECT_EQ(checkPool(), "");
}

TEST_F(AllocTest, NullAndSecondFreesAreIgnored) {
  release(nullptr);  // before any pool exists
  QspiRamBlock* a = alloc(512);
  QspiRamBlock* b = alloc(512);
  ASSERT_TRUE(a && b);
  release(nullptr);
  release(b);
  const std::uint32_t afterOne = qspiRamBlockGetFreeSpace();
  // b's descriptor was merged away and given back; a second free of it, or of
  // a descriptor never handed out, must not touch the count or the list.
  release(b);
  QspiRamBlock stranger{
      .start = 0x200000, .size = 4096, .used = 1, .next = nullptr, .prev = nullptr};
  release(&stranger);
  EXPECT_EQ(qspiRamBlockGetFreeSpace(), afterOne);
  EXPECT_EQ(checkPool(), "");
  release(a);
  EXPECT_EQ(qspiRamBlockGetFreeSpace(), 0x300000u);
  EXPECT_EQ(regions(), 1u);
}

// A long random mix of allocations and frees keeps every invariant, never
// hands out overlapping regions, and ends where it began.
TEST_F(AllocTest, RandomMixKeepsTheListSound) {
  std::mt19937 rng(2024);
  std::vector<QspiRamBlock*> held;
  ASSERT_TRUE(onTask([&] {
    for (int step = 0; step < 3000; ++step) {
      if (held.empty() || rng() % 3 != 0) {
        const std::uint32_t ask = 1 + rng() % (rng() % 4 == 0 ? 200000 : 3000);
        if (QspiRamBlock* b = qspiRamBlockAlloc(ask)) {
          ASSERT_GE(b->size, ask);
          held.push_back(b);
        }
      } else {
        const std::size_t i = rng() % held.size();
        qspiRamBlockFree(held[i]);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      }
      const std::string err = checkPool();
      ASSERT_EQ(err, "") << "step " << step;
    }
    std::sort(held.begin(), held.end(), [](auto* x, auto* y) { return x->start < y->start; });
    for (std::size_t i = 1; i < held.size(); ++i) {
      ASSERT_LE(held[i - 1]->start + held[i - 1]->size, held[i]->start);
    }
    for (QspiRamBlock* b : held) qspiRamBlockFree(b);
  }));
  EXPECT_EQ(regions(), 1u);
  EXPECT_EQ(qspiRamBlockGetFreeSpace(), 0x300000u);
}

}  // namespace
}  // namespace storage_test
