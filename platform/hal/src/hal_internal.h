// Shared state and plumbing of the HAL stand-in's drivers.
#pragma once

#include <cstdint>

#include "hal_sim.h"
#include "rtos_sim.h"
#include "stm32l4xx_hal.h"

namespace hal_impl {

using Time = rtos_sim::Time;

inline Time now() {
  return rtos_sim::now();
}
// A poll point for loops in thread context; interrupts never poll.
void pollFromThread();

// ---- interrupt controller ----
// Marks the interrupt pending and takes it (its vector runs in interrupt
// context at the current instant) once it is enabled and not masked.
void pendIrq(IRQn_Type irq);
// A level-sensitive source: after its vector has run, the interrupt is taken
// again while `level` says the source still asserts it.
using LevelFn = bool (*)(IRQn_Type irq);
void setIrqLevel(IRQn_Type irq, LevelFn level);
bool irqMasked();
void resetIrqs();

// ---- board hooks ----
struct Hooks {
  hal_sim::ResetHandler reset;
  hal_sim::Stop2Handler stop2;
  hal_sim::UartTxSink uartTx;
  hal_sim::GpioSink gpio;
  bool outputStopsRun = true;
};
// Output left the MCU (a character, a pin level): end the run at the end of
// this instant unless the board decides that itself.
void outputDone();
Hooks& hooks();
[[noreturn]] void resetMcu(hal_sim::ResetCause cause);

// ---- per-driver reset (called by hal_sim::boot / resetForTest) ----
void uartReset();
void gpioReset();
void dmaReset();
void iwdgReset();
void crcReset();
void tickReset();
void miscReset();  // timers; calls the two below
void i2cReset();
void adcReset();

// RTC and reset flags persistence.
bool rtcLoad(const std::string& path, std::string* error);
bool resetFlagsLoad(const std::string& path, hal_sim::ResetCause cause, std::string* error);
void setWorldTimeAtBoot(Time t);

// ---- GPIO for the other drivers ----
// Reports a pin the MCU drives outside the GPIO registers (UART driver
// enable) at time t.
void driveSpecialPin(int port, int pin, bool level, Time t);

// ---- DMA channel state ----
struct DmaState {
  bool active = false;
  bool circular = false;
  std::uint32_t size = 0;
  std::uint32_t remaining = 0;
};
DmaState& dmaState(const DMA_Channel_TypeDef* channel);

// ---- ADC: temperature sensor calibration from the system page ----
std::uint16_t tsCal1();
std::uint16_t tsCal2();

}  // namespace hal_impl
