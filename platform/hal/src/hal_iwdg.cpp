// Independent watchdog of the HAL stand-in (LSI 32 kHz).
#include "hal_internal.h"

// Models the independent watchdog in simulated time. Writing the enable key to KR starts it and
// schedules a check at the expiry time; writing the reload key only moves lastRefresh. When the
// check fires, it resets the MCU if a full period has passed since that refresh, and otherwise
// schedules itself again. After starveWatchdog reloads are ignored, so a running watchdog expires.
IWDG_TypeDef hal_iwdg_regs;

namespace hal_impl {
namespace {

constexpr std::uint64_t kLsiHz = 32000;

struct Watchdog {
  bool running = false;
  Time period = 0;
  Time lastRefresh = 0;
  bool checkPending = false;
  bool starved = false;
  rtos_sim::EventId check = 0;
};
Watchdog wd;

// Gives microseconds. With pr 3 the divider is 32, so rlr 1000 yields 32 * 1000 * 1000000 / 32000
// = 1000000, one second. Multiplying before dividing keeps the fraction of a millisecond.
Time periodOf(std::uint32_t pr, std::uint32_t rlr) {
  const std::uint64_t div = 4ULL << (pr & 7U);
  return static_cast<Time>(div * (rlr & 0xFFFU) * 1000000ULL / kLsiHz);
}

void armCheck();

void onCheck() {
  // Cleared first, or armCheck below would see a check still pending and schedule nothing.
  wd.checkPending = false;
  if (!wd.running) return;
  // With a 1000 ms period and a refresh at 700 ms, the check at 1000 ms finds 300 ms elapsed and
  // the next one is set for 1700 ms.
  if (now() - wd.lastRefresh >= wd.period) resetMcu(hal_sim::ResetCause::Watchdog);
  armCheck();
}

// One pending check at the earliest expiry; refreshes only move the
// reference, so feeding the dog costs no event.
void armCheck() {
  if (wd.checkPending || !wd.running) return;
  wd.checkPending = true;
  wd.check = rtos_sim::scheduleIsr(wd.lastRefresh + wd.period, [] { onCheck(); });
}

}  // namespace

void iwdgReset() {
  wd = Watchdog{};
  hal_iwdg_regs.KR.raw = 0;
  hal_iwdg_regs.PR = 0;
  hal_iwdg_regs.RLR = 0xFFF;
  hal_iwdg_regs.SR = 0;
  hal_iwdg_regs.WINR = 0xFFF;
}

}  // namespace hal_impl

using namespace hal_impl;

namespace hal_reg {

template <>
WriteReg<kIwdgKr>& WriteReg<kIwdgKr>::operator=(uint32_t v) {
  raw = v & 0xFFFFU;
  if (raw == IWDG_KEY_ENABLE) {
    wd.period = periodOf(hal_iwdg_regs.PR, hal_iwdg_regs.RLR);
    // Enabling a running watchdog again does not count as a refresh.
    if (!wd.running) wd.lastRefresh = now();
    wd.running = true;
    armCheck();
  } else if (raw == IWDG_KEY_RELOAD && !wd.starved) {
    wd.period = periodOf(hal_iwdg_regs.PR, hal_iwdg_regs.RLR);
    wd.lastRefresh = now();
  }
  return *this;
}

}  // namespace hal_reg

extern "C" {

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg) {
  if (hiwdg == nullptr || hiwdg->Instance == nullptr) return HAL_ERROR;
  if (hiwdg->Init.Prescaler > IWDG_PRESCALER_256 || hiwdg->Init.Reload == 0 ||
      hiwdg->Init.Reload > 0xFFFU) {
    return HAL_ERROR;
  }
  hiwdg->Instance->KR = IWDG_KEY_ENABLE;
  hiwdg->Instance->KR = IWDG_KEY_WRITE_ACCESS_ENABLE;
  hiwdg->Instance->PR = hiwdg->Init.Prescaler;
  hiwdg->Instance->RLR = hiwdg->Init.Reload;
  hiwdg->Instance->WINR = hiwdg->Init.Window;
  // The reload has to come last, since it makes the new prescaler and reload value take effect in
  // wd.period.
  hiwdg->Instance->KR = IWDG_KEY_RELOAD;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg) {
  if (hiwdg == nullptr || hiwdg->Instance == nullptr) return HAL_ERROR;
  hiwdg->Instance->KR = IWDG_KEY_RELOAD;
  return HAL_OK;
}

}  // extern "C"

namespace hal_sim {
bool watchdogRunning() {
  return wd.running;
}
Time watchdogPeriod() {
  return wd.running ? wd.period : 0;
}
void starveWatchdog() {
  wd.starved = true;
}
}  // namespace hal_sim
