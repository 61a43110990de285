// GPIO and EXTI of the HAL stand-in. The registers hold the MCU's side; the
// world's side is the level it drives on each pin.
#include <array>
#include <cstddef>

#include "hal_internal.h"

// Simulates GPIO ports and external interrupt lines on plain register structs. Writes to ODR, BSRR
// and BRR run overloaded operators that update the ODR latch and report output pins whose level
// moved to the board's gpio hook, while reading IDR computes levels on the spot. In the other
// direction setInputLevel stores the level driven from outside and, if the EXTI settings select
// that edge, latches it in PR1 and pends the interrupt. The vector then clears the bit and runs
// the callback. The HAL functions are thin layers over the same registers.
GPIO_TypeDef hal_gpio_regs[9];
EXTI_TypeDef hal_exti_regs;

namespace hal_impl {
namespace {

// One bit per pin. reportedValid is kept apart from reported so that a pin's first level is passed
// on even when it is low.
struct PortState {
  std::uint16_t driven = 0;    // world levels
  std::uint16_t reported = 0;  // last level reported per pin
  std::uint16_t reportedValid = 0;
};
std::array<PortState, hal_sim::kPortCount> ports;
std::array<int, 16> extiPort{};  // EXTI line -> port (SYSCFG EXTICR)

int portIndex(const GPIO_TypeDef* gpio) {
  std::ptrdiff_t i = gpio - hal_gpio_regs;
  return (i >= 0 && i < hal_sim::kPortCount) ? static_cast<int>(i) : -1;
}

// MODER holds two bits per pin, so pin 5 sits in bits 10 and 11.
unsigned modeOf(const GPIO_TypeDef& g, int pin) {
  return (g.MODER >> (2 * pin)) & 3U;
}
bool isOutput(const GPIO_TypeDef& g, int pin) {
  return modeOf(g, pin) == 1U;
}

std::uint16_t pinLevels(int port) {
  const GPIO_TypeDef& g = hal_gpio_regs[port];
  std::uint16_t v = 0;
  for (int pin = 0; pin < 16; ++pin) {
    // An output reads back its own latch whatever is driven on it from outside; in the other modes
    // the driven level shows.
    bool level = isOutput(g, pin) ? ((g.ODR.raw >> pin) & 1U) : ((ports[port].driven >> pin) & 1U);
    if (level) v |= static_cast<std::uint16_t>(1U << pin);
  }
  return v;
}

void report(int port, int pin, bool level, Time t) {
  PortState& p = ports[port];
  const auto bit = static_cast<std::uint16_t>(1U << pin);
  // Drops repeats, so callers may pass every output pin after each write and the hook still sees
  // only real changes.
  if ((p.reportedValid & bit) && (((p.reported & bit) != 0) == level)) return;
  p.reportedValid |= bit;
  if (level) {
    p.reported |= bit;
  } else {
    p.reported &= static_cast<std::uint16_t>(~bit);
  }
  if (hooks().gpio) hooks().gpio(port, pin, level, t);
  outputDone();
}

// After ODR or MODER changed: report every output pin whose level moved.
void reportOutputs(int port) {
  const GPIO_TypeDef& g = hal_gpio_regs[port];
  for (int pin = 0; pin < 16; ++pin) {
    if (isOutput(g, pin)) report(port, pin, (g.ODR.raw >> pin) & 1U, now());
  }
}

IRQn_Type extiIrq(int line) {
  if (line <= 4) return static_cast<IRQn_Type>(EXTI0_IRQn + line);
  if (line <= 9) return EXTI9_5_IRQn;
  return EXTI15_10_IRQn;
}

// An edge on a masked line, or in an unselected direction, leaves PR1 alone, so unmasking the line
// later does not deliver it.
void extiEdge(int port, int pin, bool rising) {
  if (extiPort[pin] != port) return;
  const std::uint32_t bit = 1U << pin;
  if (!(EXTI->IMR1 & bit)) return;
  const bool wanted = rising ? (EXTI->RTSR1 & bit) : (EXTI->FTSR1 & bit);
  if (!wanted) return;
  EXTI->PR1 |= bit;
  pendIrq(extiIrq(pin));
}

// Splits a shared vector into one call per pending line, lowest first, so the callback receives a
// single-bit mask.
void serviceExti(int first, int last) {
  for (int line = first; line <= last; ++line) {
    const auto mask = static_cast<uint16_t>(1U << line);
    if (EXTI->PR1 & mask) HAL_GPIO_EXTI_IRQHandler(mask);
  }
}

}  // namespace

void gpioReset() {
  for (auto& g : hal_gpio_regs) {
    g.MODER = 0xFFFFFFFFU;  // analog
    g.OTYPER = 0;
    g.OSPEEDR = 0;
    g.PUPDR = 0;
    g.IDR.raw = 0;
    g.ODR.raw = 0;
    g.BSRR.raw = 0;
    g.LCKR = 0;
    g.AFR[0] = g.AFR[1] = 0;
    g.BRR.raw = 0;
  }
  hal_exti_regs = EXTI_TypeDef{};
  for (auto& p : ports) {
    p.driven = 0;
    p.reported = 0;
    // Forgetting what was reported makes the first output level after a reset reach the hook
    // again.
    p.reportedValid = 0;
  }
  extiPort.fill(0);
}

void driveSpecialPin(int port, int pin, bool level, Time t) {
  if (port >= 0 && port < hal_sim::kPortCount) report(port, pin, level, t);
}

}  // namespace hal_impl

using namespace hal_impl;

// ---- register objects ----
namespace hal_reg {

// Finds the owning port by stepping back from this register's own address, so the object must be
// the BSRR member of a GPIO_TypeDef. The same holds for the other registers below.
template <>
WriteReg<kGpioBsrr>& WriteReg<kGpioBsrr>::operator=(uint32_t v) {
  raw = 0;
  auto* g =
      reinterpret_cast<GPIO_TypeDef*>(reinterpret_cast<char*>(this) - offsetof(GPIO_TypeDef, BSRR));
  const uint32_t set = v & 0xFFFFU;
  const uint32_t clr = (v >> 16) & 0xFFFFU;
  // Clearing before setting lets the set half win: 0x00010001 leaves pin 0 high.
  g->ODR.raw = (g->ODR.raw & ~clr) | set;
  int port = portIndex(g);
  if (port >= 0) reportOutputs(port);
  return *this;
}

template <>
WriteReg<kGpioBrr>& WriteReg<kGpioBrr>::operator=(uint32_t v) {
  raw = 0;
  auto* g =
      reinterpret_cast<GPIO_TypeDef*>(reinterpret_cast<char*>(this) - offsetof(GPIO_TypeDef, BRR));
  g->ODR.raw &= ~(v & 0xFFFFU);
  int port = portIndex(g);
  if (port >= 0) reportOutputs(port);
  return *this;
}

template <>
RwReg<kGpioOdr>& RwReg<kGpioOdr>::operator=(uint32_t v) {
  raw = v & 0xFFFFU;
  auto* g =
      reinterpret_cast<GPIO_TypeDef*>(reinterpret_cast<char*>(this) - offsetof(GPIO_TypeDef, ODR));
  int port = portIndex(g);
  if (port >= 0) reportOutputs(port);
  return *this;
}

template <>
ReadReg<kGpioIdr>::operator uint32_t() {
  auto* g =
      reinterpret_cast<GPIO_TypeDef*>(reinterpret_cast<char*>(this) - offsetof(GPIO_TypeDef, IDR));
  // Polls before the levels are taken, so a loop waiting on a pin sees a change made during the
  // poll.
  pollFromThread();
  int port = portIndex(g);
  raw = port >= 0 ? pinLevels(port) : 0U;
  return raw;
}

template <>
ReadReg<kGpioIdr>& ReadReg<kGpioIdr>::operator=(uint32_t) {
  return *this;  // read-only
}

}  // namespace hal_reg

extern "C" {

// Applies one configuration to each pin selected in init->Pin. Mode is a packed word: bits 0-1 go
// to MODER, bit 4 to OTYPER, and bit 28 turns on the EXTI part. For example 0x10110000 makes an
// input with its interrupt unmasked on the rising edge, and clears the event mask and falling edge
// left from an earlier setup.
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* init) {
  const int port = portIndex(GPIOx);
  if (port < 0 || init == nullptr) return;
  for (int pin = 0; pin < 16; ++pin) {
    if (!(init->Pin & (1U << pin))) continue;
    const uint32_t mode = init->Mode & 3U;
    GPIOx->MODER = (GPIOx->MODER & ~(3U << (2 * pin))) | (mode << (2 * pin));
    GPIOx->PUPDR = (GPIOx->PUPDR & ~(3U << (2 * pin))) | ((init->Pull & 3U) << (2 * pin));
    GPIOx->OTYPER = (GPIOx->OTYPER & ~(1U << pin)) | (((init->Mode >> 4) & 1U) << pin);
    if (mode == 2U) {
      // Four bits per pin, eight pins per word: pin 9 uses AFR[1] at shift 4.
      uint32_t& afr = const_cast<uint32_t&>(GPIOx->AFR[pin >> 3]);
      const int shift = 4 * (pin & 7);
      afr = (afr & ~(0xFU << shift)) | ((init->Alternate & 0xFU) << shift);
    }
    const uint32_t bit = 1U << pin;
    if (init->Mode & 0x10000000U) {  // EXTI mode
      extiPort[pin] = port;
      if (init->Mode & 0x00010000U) {
        EXTI->IMR1 |= bit;
      } else {
        EXTI->IMR1 &= ~bit;
      }
      if (init->Mode & 0x00020000U) {
        EXTI->EMR1 |= bit;
      } else {
        EXTI->EMR1 &= ~bit;
      }
      if (init->Mode & 0x00100000U) {
        EXTI->RTSR1 |= bit;
      } else {
        EXTI->RTSR1 &= ~bit;
      }
      if (init->Mode & 0x00200000U) {
        EXTI->FTSR1 |= bit;
      } else {
        EXTI->FTSR1 &= ~bit;
      }
    }
  }
  // A pin that has just become an output shows its latch now, including a level written before
  // this call.
  reportOutputs(port);
}

void HAL_GPIO_DeInit(GPIO_TypeDef* GPIOx, uint32_t GPIO_Pin) {
  const int port = portIndex(GPIOx);
  if (port < 0) return;
  for (int pin = 0; pin < 16; ++pin) {
    const uint32_t bit = 1U << pin;
    if (!(GPIO_Pin & bit)) continue;
    GPIOx->MODER |= (3U << (2 * pin));
    GPIOx->PUPDR &= ~(3U << (2 * pin));
    // Line settings are cleared only while the line is routed to this port; otherwise releasing a
    // pin would silence the same pin number on another port.
    if (extiPort[pin] == port) {
      EXTI->IMR1 &= ~bit;
      EXTI->EMR1 &= ~bit;
      EXTI->RTSR1 &= ~bit;
      EXTI->FTSR1 &= ~bit;
    }
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  if (PinState != GPIO_PIN_RESET) {
    GPIOx->BSRR = GPIO_Pin;
  } else {
    GPIOx->BRR = GPIO_Pin;
  }
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  const uint32_t odr = GPIOx->ODR;
  // High pins go to the clear half and low pins to the set half. With odr 0x0001 and GPIO_Pin
  // 0x0003 the word is 0x00010002: pin 0 falls, pin 1 rises.
  GPIOx->BSRR = ((odr & GPIO_Pin) << 16) | (~odr & GPIO_Pin);
}

HAL_StatusTypeDef HAL_GPIO_LockPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  GPIOx->LCKR |= GPIO_Pin;
  return HAL_OK;
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
  if (EXTI->PR1 & GPIO_Pin) {
    // Cleared before the callback, so an edge arriving while it runs is latched anew instead of
    // being wiped afterwards.
    EXTI->PR1 &= ~static_cast<uint32_t>(GPIO_Pin);
    HAL_GPIO_EXTI_Callback(GPIO_Pin);
  }
}

__weak void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  (void)GPIO_Pin;
}

__weak void EXTI0_IRQHandler(void) {
  serviceExti(0, 0);
}
__weak void EXTI1_IRQHandler(void) {
  serviceExti(1, 1);
}
__weak void EXTI2_IRQHandler(void) {
  serviceExti(2, 2);
}
__weak void EXTI3_IRQHandler(void) {
  serviceExti(3, 3);
}
__weak void EXTI4_IRQHandler(void) {
  serviceExti(4, 4);
}
__weak void EXTI9_5_IRQHandler(void) {
  serviceExti(5, 9);
}
__weak void EXTI15_10_IRQHandler(void) {
  serviceExti(10, 15);
}

}  // extern "C"

namespace hal_sim {

void setInputLevel(int port, int pin, bool level) {
  if (port < 0 || port >= kPortCount || pin < 0 || pin > 15) return;
  const auto bit = static_cast<std::uint16_t>(1U << pin);
  const bool was = (ports[port].driven & bit) != 0;
  if (level) {
    ports[port].driven |= bit;
  } else {
    ports[port].driven &= static_cast<std::uint16_t>(~bit);
  }
  // The new level is stored first, so a handler run by this edge reads it. Driving the same level
  // again raises no edge.
  if (was != level) extiEdge(port, pin, level);
}

bool inputLevel(int port, int pin) {
  if (port < 0 || port >= kPortCount || pin < 0 || pin > 15) return false;
  return (ports[port].driven >> pin) & 1U;
}

// Returns the latch in any mode; *output tells whether the pin really drives it. For an invalid
// port or pin *output is left untouched.
bool outputLevel(int port, int pin, bool* output) {
  if (port < 0 || port >= kPortCount || pin < 0 || pin > 15) return false;
  const GPIO_TypeDef& g = hal_gpio_regs[port];
  if (output) *output = isOutput(g, pin);
  return (g.ODR.raw >> pin) & 1U;
}

}  // namespace hal_sim
