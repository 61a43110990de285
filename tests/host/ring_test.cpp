// ringUtilCopyBufFromRing: the whole content in order, across the wrap.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "host/ringUtil.h"

namespace {

constexpr uint32_t kSize = 8;

struct RingCase {
  uint32_t head;
  uint32_t count;
};

// Case {6, 5} wraps: the bytes come from slots 6, 7, 0, 1 and 2, and head ends at 11 % 8 = 3. {3,
// 5} stops exactly at the end, so head becomes 0. {5, 8} drains a full ring and leaves head at 5.
constexpr RingCase kCases[] = {{0, 0}, {0, 5}, {3, 5}, {6, 5}, {7, 1}, {5, 8}, {0, 8}};

TEST(RingCopy, CopiesCountBytesFromHeadAcrossTheWrap) {
  std::array<uint8_t, kSize> ring{};
  // Each slot holds a different letter, so a byte copied from the wrong slot cannot pass.
  for (uint32_t i = 0; i < kSize; ++i) ring[i] = static_cast<uint8_t>('a' + i);
  for (const RingCase& c : kCases) {
    std::array<uint8_t, kSize> out{};
    volatile uint32_t head = c.head;
    volatile uint32_t count = c.count;
    const uint32_t n = ringUtilCopyBufFromRing(out.data(), ring.data(), &head, &count, kSize);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(head, (c.head + c.count) % kSize);
    EXPECT_EQ(count, 0u);
    for (uint32_t i = 0; i < n; ++i)
      EXPECT_EQ(out[i], ring[(c.head + i) % kSize]) << "head " << c.head << " i " << i;
  }
}

}  // namespace
