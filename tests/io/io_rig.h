// In-process rig of the I/O tasks: a fresh kernel and HAL per test, pin
// changes not ending the kernel's run, time advanced in milliseconds.
#pragma once

#include <gtest/gtest.h>

#include "cmsis_os2.h"
#include "hal_sim.h"
#include "io_fakes.h"
#include "main.h"
#include "rtos_sim.h"

class IoRig : public ::testing::Test {
 protected:
  void SetUp() override { boot(hal_sim::Config{}); }
  void boot(const hal_sim::Config& cfg) {
    rtos_sim::reset();
    std::string error;
    ASSERT_TRUE(hal_sim::boot(cfg, &error)) << error;
    hal_sim::setOutputStopsRun(false);
    io_fakes::reset();
    osKernelInitialize();
  }
  static void runMs(uint64_t ms) { rtos_sim::runFor(ms * rtos_sim::kUsPerTick); }
  static bool pin(int port, int pin) { return hal_sim::outputLevel(port, pin); }
};

inline constexpr int kPortB = 1, kPortE = 4, kPortF = 5, kPortG = 6;
