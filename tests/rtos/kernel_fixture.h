// Fixture for unit tests that run firmware code on the kernel stand-in:
// every test starts with a fresh kernel at virtual time 0, and time moves
// only through the run helpers.
//
//   class MyTest : public KernelTest {};
//   TEST_F(MyTest, X) {
//     spawn("worker", osPriorityNormal, [&] { ... osDelay(10); ... });
//     runMs(100);
//   }
//
// A kernel check that fails (bad handle, call from the wrong context) is
// recorded instead of aborting; the test fails unless it takes the messages
// with takeFatals().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "rtos_sim.h"

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtos_sim::reset();
    fatals().clear();
    rtos_sim::setFatalHandler(&KernelTest::recordFatal);
    ASSERT_EQ(osKernelInitialize(), osOK);
  }

  void TearDown() override {
    EXPECT_TRUE(fatals().empty()) << "unexpected kernel check: " << fatals().front();
    rtos_sim::setFatalHandler(nullptr);
  }

  // Runs the kernel for `ms` milliseconds of virtual time.
  static void runMs(std::uint64_t ms) { rtos_sim::runFor(ms * rtos_sim::kUsPerTick); }
  // Runs until virtual time `ms` (absolute, milliseconds).
  static void runUntilMs(std::uint64_t ms) { rtos_sim::runUntil(ms * rtos_sim::kUsPerTick); }
  static std::uint64_t nowMs() { return rtos_sim::now() / rtos_sim::kUsPerTick; }

  // Creates a thread running `body`; the body may capture test locals (a
  // thread still blocked when the test ends never runs again).
  static osThreadId_t spawn(const char* name, osPriority_t prio, std::function<void()> body,
                            std::uint32_t stackBytes = 2048) {
    auto& store = bodies();
    store.push_back(std::move(body));
    osThreadAttr_t attr{};
    attr.name = name;
    attr.priority = prio;
    attr.stack_size = stackBytes;
    return osThreadNew(&KernelTest::trampoline, &store.back(), &attr);
  }

  // Runs `fn` in interrupt context at virtual time `ms`.
  static void isrAtMs(std::uint64_t ms, std::function<void()> fn) {
    rtos_sim::scheduleIsr(ms * rtos_sim::kUsPerTick, std::move(fn));
  }

  static std::vector<std::string> takeFatals() {
    std::vector<std::string> out;
    out.swap(fatals());
    return out;
  }

 private:
  static void trampoline(void* p) { (*static_cast<std::function<void()>*>(p))(); }
  static void recordFatal(const char* msg) { fatals().emplace_back(msg); }
  static std::vector<std::string>& fatals() {
    static std::vector<std::string> v;
    return v;
  }
  // Kept for the whole process: parked threads still point into it.
  static std::deque<std::function<void()>>& bodies() {
    static auto* d = new std::deque<std::function<void()>>;
    return *d;
  }
};
