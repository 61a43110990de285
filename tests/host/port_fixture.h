// The host serial port end to end in process: the HAL stand-in's USART2 with
// a host on its far side, the engine's tasks on the kernel stand-in.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmsis_os2.h"
#include "core/peripherals.h"
#include "fakes.h"
#include "hal_sim.h"
#include "host/user-serial.h"
#include "main.h"
#include "rtos_sim.h"

namespace host_port {

inline constexpr int kHostUart = 2;
inline constexpr int kPortA = 0;
inline constexpr int kPortF = 5;
inline const char* const kBanner =
    "Quenmar Orbita TernRELAY-PRO Version: 2.1.7 Serial Number: alpha.bravo.charlie\r";
inline const char* const kCgmi = "+CGMI: Quenmar Orbita\rOK\r";

class SerialPort : public ::testing::Test {
 protected:
  void SetUp() override {
    rtos_sim::reset();
    hal_sim::resetForTest();
    host_fakes::reset();
    out_.clear();
    seen_ = 0;
    outLines_.clear();
    pins_.clear();
    hal_sim::setUartTxSink(
        [this](int uart, hal_sim::Time, uint16_t value, const hal_sim::LineSettings& line) {
          if (uart != kHostUart) return;
          out_ += static_cast<char>(value);
          outLines_.push_back(line);
        });
    hal_sim::setGpioSink([this](int port, int pin, bool level, hal_sim::Time) {
      pins_[{port, pin}] = level;
    });
    userSerialRxSemaphore = nullptr;
    userSerialPortMode = kPortModeCommand;
    userSerialAtSource = kAtSourceSerial;
    hal_sim::setUartDePin(kHostUart, kPortA, 1);
    osKernelInitialize();
    MX_GPIO_Init();
  }

  void TearDown() override { userSerialDeinit(); }

  void start() {
    userSerialInit(&huart2);
    runMs(500);
  }

  // The UART stops a run at each character it puts out; keep going.
  static void runUntil(hal_sim::Time end) {
    while (rtos_sim::now() < end) rtos_sim::runUntil(end);
  }
  static void runMs(uint64_t ms) { runUntil(rtos_sim::now() + ms * rtos_sim::kUsPerTick); }

  // The host sends `text` back to back at its line settings.
  void hostSends(const std::string& text) {
    hal_sim::Time t = rtos_sim::now();
    for (char c : text) {
      t += hal_sim::frameTime(host_);
      hal_sim::uartReceive(kHostUart, t, static_cast<uint8_t>(c), host_);
    }
    runUntil(t);
  }

  // Output since the last call, after letting `ms` pass.
  std::string reply(uint64_t ms = 200) {
    runMs(ms);
    std::string r = out_.substr(seen_);
    seen_ = out_.size();
    return r;
  }

  bool pin(int port, int number) { return hal_sim::outputLevel(port, number); }

  // One USB chunk through the intake pair, from the USB interrupt.
  static void usbLine(const char* text) { usbChunk(text); }
  static void usbChunk(const std::string& bytes) {
    static std::string chunk;
    chunk = bytes;
    rtos_sim::scheduleIsr(rtos_sim::now(), [] {
      uint32_t n = 0;
      uint8_t* dest = userSerialGetGetReceiveBuffer(static_cast<uint32_t>(chunk.size()), &n);
      if (dest == nullptr) return;
      std::memcpy(dest, chunk.data(), n);
      userSerialCdcReceived(n);
    });
    runMs(5);
  }

  static size_t liveThreads(const char* name) {
    rtos_sim::ThreadInfo threads[32];
    const size_t n = rtos_sim::listThreads(threads, 32);
    size_t live = 0;
    for (size_t i = 0; i < n; ++i) {
      if (std::string(threads[i].name) == name && std::string(threads[i].state) != "terminated")
        ++live;
    }
    return live;
  }

  hal_sim::LineSettings host_;
  std::string out_;
  size_t seen_ = 0;
  std::vector<hal_sim::LineSettings> outLines_;
  std::map<std::pair<int, int>, bool> pins_;
};

}  // namespace host_port
