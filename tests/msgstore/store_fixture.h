// Test helpers for the message store in-process: running on a task, the
// header checks and the fixture whose every test ends with a leak check.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msgstore/msgUtil.h"
#include "store_checks.h"
#include "store_doubles.h"

namespace msgstore_test {

// Runs `fn` on a firmware task and drives the virtual clock until it returns
// (or `limitMs` of virtual time have passed: then the test fails).
void onTask(const std::function<void()>& fn, std::uint32_t limitMs = 60000);

// Lets the virtual clock run (the store's housekeeping task included).
void advanceMs(std::uint64_t ms);

// A started store whose every test must end with consistent headers and with
// the kernel heap and the pool back at their figures from before the test.
class Store : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::size_t heapBase_ = 0;
  std::uint32_t poolBase_ = 0;
};

}  // namespace msgstore_test
