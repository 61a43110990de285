// HAL core of the stand-in: time base, interrupt controller and masking,
// Cortex intrinsics, system reset, the system memory page and the board's
// set-up entry.
#include <sys/mman.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hal_internal.h"

namespace hal_flash_impl {
bool mapFlash(const std::string& path, std::string* error);
}

extern "C" {
__IO uint32_t uwTick = 0;
uint32_t uwTickPrio = (1UL << 4);
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;
uint32_t SystemCoreClock = 4000000U;
void OTG_FS_IRQHandler(void);

// The USB core's vector; the device controller stand-in supplies the real one.
__weak void OTG_FS_IRQHandler(void) {}
}

namespace hal_impl {
namespace {

// ---- HAL tick ----
struct TickState {
  bool suspended = false;
  Time suspendedAt = 0;
  Time frozenUs = 0;        // time spent suspended, not counted
  std::uint32_t extra = 0;  // HAL_IncTick calls
};
TickState tick;

std::uint32_t tickNow() {
  Time t = tick.suspended ? tick.suspendedAt : now();
  return static_cast<std::uint32_t>((t - tick.frozenUs) / rtos_sim::kUsPerTick) + tick.extra;
}

// ---- interrupt controller ----
struct IrqState {
  bool enabled = true;
  bool pending = false;
  bool scheduled = false;
  LevelFn level = nullptr;
  Time repeatAt = 0;
  unsigned repeats = 0;
};
constexpr int kIrqCount = 128;
std::array<IrqState, kIrqCount> irqs;
bool primask = false;
bool stormReported = false;

using Vector = void (*)();
Vector vectorOf(IRQn_Type irq) {
  switch (irq) {
    case USART1_IRQn:
      return USART1_IRQHandler;
    case USART2_IRQn:
      return USART2_IRQHandler;
    case USART3_IRQn:
      return USART3_IRQHandler;
    case UART4_IRQn:
      return UART4_IRQHandler;
    case UART5_IRQn:
      return UART5_IRQHandler;
    case LPUART1_IRQn:
      return LPUART1_IRQHandler;
    case EXTI0_IRQn:
      return EXTI0_IRQHandler;
    case EXTI1_IRQn:
      return EXTI1_IRQHandler;
    case EXTI2_IRQn:
      return EXTI2_IRQHandler;
    case EXTI3_IRQn:
      return EXTI3_IRQHandler;
    case EXTI4_IRQn:
      return EXTI4_IRQHandler;
    case EXTI9_5_IRQn:
      return EXTI9_5_IRQHandler;
    case EXTI15_10_IRQn:
      return EXTI15_10_IRQHandler;
    case OTG_FS_IRQn:
      return OTG_FS_IRQHandler;
    default:
      return nullptr;
  }
}

void scheduleIrq(IRQn_Type irq);

void takeIrq(IRQn_Type irq) {
  IrqState& s = irqs[irq];
  s.scheduled = false;
  if (!s.pending || !s.enabled || primask) return;  // stays pending
  s.pending = false;
  if (Vector v = vectorOf(irq)) v();
  if (s.level && s.level(irq)) {
    // Still asserted: taken again, as a level interrupt is. A source nobody
    // clears would spin the MCU for good; stop after a bound and say so.
    if (s.repeatAt != now()) {
      s.repeatAt = now();
      s.repeats = 0;
    }
    if (++s.repeats <= 64) {
      s.pending = true;
      scheduleIrq(irq);
    } else if (!stormReported) {
      stormReported = true;
      std::fprintf(stderr, "hal: interrupt %d stays asserted and is never cleared\n",
                   static_cast<int>(irq));
    }
  }
}

void scheduleIrq(IRQn_Type irq) {
  IrqState& s = irqs[irq];
  if (s.scheduled || !s.enabled || primask) return;
  s.scheduled = true;
  rtos_sim::scheduleIsr(now(), [irq] { takeIrq(irq); });
}

void releasePending() {
  for (int i = 0; i < kIrqCount; ++i) {
    if (irqs[i].pending) scheduleIrq(static_cast<IRQn_Type>(i));
  }
}

bool validIrq(IRQn_Type irq) {
  // A caller may pass any number as an IRQn_Type; compare it as one.
  const int n = static_cast<int>(irq);
  return n >= 0 && n < kIrqCount;
}

Hooks theHooks;

// ---- system memory page (unique id, calibration) ----
constexpr std::uintptr_t kSysPage = SYSTEM_MEMORY_PAGE_BASE;
constexpr std::size_t kSysPageSize = 0x1000;
bool sysPageMapped = false;

bool mapSystemPage(const hal_sim::Config& cfg, std::string* error) {
  void* p = reinterpret_cast<void*>(kSysPage);
  if (sysPageMapped) {
    mprotect(p, kSysPageSize, PROT_READ | PROT_WRITE);
  } else {
    void* got = mmap(p, kSysPageSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != p) {
      if (got != MAP_FAILED) munmap(got, kSysPageSize);
      if (error) *error = "cannot map the system memory page at 0x1FFF7000";
      return false;
    }
    sysPageMapped = true;
  }
  auto* base = static_cast<std::uint8_t*>(p);
  std::memset(base, 0xFF, kSysPageSize);
  std::memcpy(base + (UID_BASE - kSysPage), cfg.uid, sizeof cfg.uid);
  std::memcpy(base + (0x1FFF75A8UL - kSysPage), &cfg.tsCal1, 2);
  std::memcpy(base + (0x1FFF75AAUL - kSysPage), &cfg.vrefintCal, 2);
  std::memcpy(base + (0x1FFF75CAUL - kSysPage), &cfg.tsCal2, 2);
  const std::uint16_t flashKb = 2048;
  std::memcpy(base + (FLASHSIZE_BASE - kSysPage), &flashKb, 2);
  mprotect(p, kSysPageSize, PROT_READ);
  return true;
}

void resetAll() {
  tickReset();
  resetIrqs();
  uartReset();
  gpioReset();
  dmaReset();
  iwdgReset();
  crcReset();
  miscReset();
}

}  // namespace

void pollFromThread() {
  rtos_sim::pollPoint();  // in an interrupt too: a busy-wait there lets time pass
}

void pendIrq(IRQn_Type irq) {
  if (!validIrq(irq)) return;
  irqs[irq].pending = true;
  scheduleIrq(irq);
}

void setIrqLevel(IRQn_Type irq, LevelFn level) {
  if (validIrq(irq)) irqs[irq].level = level;
}

bool irqMasked() {
  return primask;
}

void resetIrqs() {
  for (auto& s : irqs) {
    LevelFn keep = s.level;
    s = IrqState{};
    s.level = keep;
  }
  primask = false;
  stormReported = false;
}

Hooks& hooks() {
  return theHooks;
}

void outputDone() {
  if (theHooks.outputStopsRun) rtos_sim::requestStop();
}

void resetMcu(hal_sim::ResetCause cause) {
  if (theHooks.reset) theHooks.reset(cause);
  std::fprintf(stderr, "hal: MCU reset (%s) without a board to carry it out\n",
               hal_sim::resetCauseName(cause));
  std::abort();
}

void tickReset() {
  tick = TickState{};
  uwTick = 0;
  uwTickFreq = HAL_TICK_FREQ_DEFAULT;
  SystemCoreClock = 4000000U;
}

}  // namespace hal_impl

using namespace hal_impl;

// ---- HAL core ----
extern "C" {

HAL_StatusTypeDef HAL_Init(void) {
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) return HAL_ERROR;
  HAL_MspInit();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_DeInit(void) {
  HAL_MspDeInit();
  return HAL_OK;
}

__weak void HAL_MspInit(void) {}
__weak void HAL_MspDeInit(void) {}

__weak HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  uwTickPrio = TickPriority;
  return HAL_OK;
}

void HAL_IncTick(void) {
  ++tick.extra;
}

uint32_t HAL_GetTick(void) {
  pollFromThread();
  uwTick = tickNow();
  return uwTick;
}

uint32_t HAL_GetTickPrio(void) {
  return uwTickPrio;
}

HAL_StatusTypeDef HAL_SetTickFreq(HAL_TickFreqTypeDef Freq) {
  uwTickFreq = Freq;
  return HAL_OK;
}

HAL_TickFreqTypeDef HAL_GetTickFreq(void) {
  return uwTickFreq;
}

void HAL_Delay(uint32_t Delay) {
  const uint32_t start = HAL_GetTick();
  uint32_t wait = Delay;
  if (wait < HAL_MAX_DELAY) wait += 1;  // at least Delay whole ticks
  while (HAL_GetTick() - start < wait) {
  }
}

void HAL_SuspendTick(void) {
  if (tick.suspended) return;
  tick.suspended = true;
  tick.suspendedAt = now();
}

void HAL_ResumeTick(void) {
  if (!tick.suspended) return;
  tick.suspended = false;
  tick.frozenUs += now() - tick.suspendedAt;
}

uint32_t HAL_GetHalVersion(void) {
  return 0x010D0000U;
}
uint32_t HAL_GetREVID(void) {
  return 0x1001U;
}
uint32_t HAL_GetDEVID(void) {
  return 0x470U;
}  // STM32L4R5/L4S5
uint32_t HAL_GetUIDw0(void) {
  return *reinterpret_cast<const uint32_t*>(UID_BASE);
}
uint32_t HAL_GetUIDw1(void) {
  return *reinterpret_cast<const uint32_t*>(UID_BASE + 4U);
}
uint32_t HAL_GetUIDw2(void) {
  return *reinterpret_cast<const uint32_t*>(UID_BASE + 8U);
}

// ---- Cortex ----
void HAL_NVIC_SetPriorityGrouping(uint32_t) {}
void HAL_NVIC_SetPriority(IRQn_Type, uint32_t, uint32_t) {}
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  NVIC_EnableIRQ(IRQn);
}
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  NVIC_DisableIRQ(IRQn);
}
void HAL_NVIC_SystemReset(void) {
  NVIC_SystemReset();
}
uint32_t HAL_SYSTICK_Config(uint32_t) {
  return 0;
}
void HAL_SYSTICK_CLKSourceConfig(uint32_t) {}

void NVIC_SetPriority(IRQn_Type, uint32_t) {}
uint32_t NVIC_GetPriority(IRQn_Type) {
  return 0;
}
void NVIC_EnableIRQ(IRQn_Type IRQn) {
  if (!validIrq(IRQn)) return;
  irqs[IRQn].enabled = true;
  if (irqs[IRQn].pending) scheduleIrq(IRQn);
}
void NVIC_DisableIRQ(IRQn_Type IRQn) {
  if (validIrq(IRQn)) irqs[IRQn].enabled = false;
}
uint32_t NVIC_GetEnableIRQ(IRQn_Type IRQn) {
  return validIrq(IRQn) && irqs[IRQn].enabled ? 1U : 0U;
}
void NVIC_SetPendingIRQ(IRQn_Type IRQn) {
  pendIrq(IRQn);
}
void NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
  if (validIrq(IRQn)) irqs[IRQn].pending = false;
}
void NVIC_SetPriorityGrouping(uint32_t) {}

void NVIC_SystemReset(void) {
  resetMcu(hal_sim::ResetCause::Software);
}

void __disable_irq(void) {
  primask = true;
}
void __enable_irq(void) {
  if (!primask) return;
  primask = false;
  releasePending();
  pollFromThread();
}
uint32_t __get_PRIMASK(void) {
  return primask ? 1U : 0U;
}
void __set_PRIMASK(uint32_t priMask) {
  if (priMask & 1U) {
    __disable_irq();
  } else {
    __enable_irq();
  }
}
void __NOP(void) {
  pollFromThread();
}
void __WFI(void) {
  pollFromThread();
}
void __WFE(void) {
  pollFromThread();
}

void SystemInit(void) {}
void SystemCoreClockUpdate(void) {}

}  // extern "C"

// ---- board controls ----
namespace hal_sim {

const char* resetCauseName(ResetCause cause) {
  switch (cause) {
    case ResetCause::PowerOn:
      return "power-on";
    case ResetCause::Pin:
      return "pin";
    case ResetCause::Software:
      return "software";
    case ResetCause::Watchdog:
      return "watchdog";
    case ResetCause::LowPower:
      return "low-power";
  }
  return "unknown";
}

bool boot(const Config& config, std::string* error) {
  resetAll();
  setWorldTimeAtBoot(config.worldTimeAtBoot);
  if (!mapSystemPage(config, error)) return false;
  if (!hal_flash_impl::mapFlash(config.flashImagePath, error)) return false;
  if (!rtcLoad(config.rtcPath, error)) return false;
  if (!resetFlagsLoad(config.resetFlagsPath, config.cause, error)) return false;
  return true;
}

void resetForTest() {
  std::string error;
  if (!boot(Config{}, &error)) {
    std::fprintf(stderr, "hal: %s\n", error.c_str());
    std::abort();
  }
}

void setResetHandler(ResetHandler handler) {
  hooks().reset = std::move(handler);
}
void setStop2Handler(Stop2Handler handler) {
  hooks().stop2 = std::move(handler);
}
void setUartTxSink(UartTxSink sink) {
  hooks().uartTx = std::move(sink);
}
void setGpioSink(GpioSink sink) {
  hooks().gpio = std::move(sink);
}
void setOutputStopsRun(bool stops) {
  hooks().outputStopsRun = stops;
}

}  // namespace hal_sim
