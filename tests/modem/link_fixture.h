// The modem link's tasks on the kernel stand-in with the scripted modem on
// UART4: running the virtual clock, running code on a kernel thread, and
// bringing the link up.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "cmsis_os2.h"
#include "core/peripherals.h"
#include "fake_modem.h"
#include "hal_sim.h"
#include "main.h"
#include "modem/Tavik-Iridium-9770.h"
#include "rtos_sim.h"

namespace modem_fakes {

constexpr uint64_t kSecMs = 1000;

class ModemLink : public ::testing::Test {
 public:
  static void runUntil(hal_sim::Time end) {
    while (rtos_sim::now() < end) rtos_sim::runUntil(end);
  }
  static void runMs(uint64_t ms) { runUntil(rtos_sim::now() + ms * rtos_sim::kUsPerTick); }
  // Runs `fn` in a kernel thread of its own (requests block their caller).
  static void inThread(std::function<void()> fn) {
    static std::function<void()> body;
    body = std::move(fn);
    osThreadAttr_t attr{};
    attr.name = "test";
    attr.stack_size = 4096;
    osThreadNew([](void*) { body(); }, nullptr, &attr);
  }

 protected:
  void SetUp() override {
    rtos_sim::reset();
    hal_sim::resetForTest();
    modem_fakes::resetCollaborators();
    modem_ = std::make_unique<FakeModem>();
    ASSERT_EQ(osKernelInitialize(), osOK);
    MX_CRC_Init();
  }
  void TearDown() override { modem_.reset(); }

  static uint64_t nowMs() { return rtos_sim::now() / rtos_sim::kUsPerTick; }

  // Runs `fn` on a kernel thread and the clock until it has returned.
  static void onTask(const std::function<void()>& fn) {
    struct Call {
      const std::function<void()>* fn;
      bool done;
    };
    Call call{&fn, false};
    osThreadAttr_t attr{};
    attr.name = "testTask";
    attr.stack_size = 8192;
    osThreadNew(
        [](void* arg) {
          auto* c = static_cast<Call*>(arg);
          (*c->fn)();
          c->done = true;
          osThreadExit();
        },
        &call, &attr);
    while (!call.done) rtos_sim::runFor(rtos_sim::kUsPerTick);
  }

  // Runs in 10 ms steps until `done` or `limitMs` have passed.
  static bool runUntilTrue(const std::function<bool()>& done, uint64_t limitMs) {
    const uint64_t end = nowMs() + limitMs;
    while (!done()) {
      if (nowMs() >= end) return false;
      runMs(10);
    }
    return true;
  }

  static int logCount(const std::string& text) {
    return static_cast<int>(std::count(collab.appLog.begin(), collab.appLog.end(), text));
  }

  // Powers the terminal's link up and waits until it is connected.
  void connect() {
    iridiumInit(&huart4, nullptr, 1);
    ASSERT_TRUE(runUntilTrue([] { return iridIsOnline() != 0; }, 20 * kSecMs));
  }

  std::unique_ptr<FakeModem> modem_;
};

}  // namespace modem_fakes
