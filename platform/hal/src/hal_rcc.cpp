// Clocks, reset flags and power modes of the HAL stand-in.
#include <cstdio>
#include <fstream>

#include "hal_internal.h"

// Models the clock tree, the reset flags and the entry to low-power modes. The clock setters
// record a source frequency and dividers in one Clocks value, and the getters derive HCLK and both
// APB clocks from it on each call. The reset flags live in the top byte of CSR and are mirrored to
// a file if a path is given, so they add up over restarts. At boot, resetFlagsLoad has to run
// first: it resets the registers and sets the path that later flag clears write to.
RCC_TypeDef hal_rcc_regs;
PWR_TypeDef hal_pwr_regs;

namespace hal_impl {
namespace {

constexpr std::uint32_t kResetFlagMask = 0xFF000000U;

struct Clocks {
  std::uint32_t sysclk = 4000000U;  // MSI after reset
  std::uint32_t ahbDiv = 1;
  std::uint32_t apb1Div = 1;
  std::uint32_t apb2Div = 1;
  std::uint32_t pllOut = 0;
};
Clocks clocks;
std::string flagsPath;

// Rewrites the whole file with the flag word in host byte order. A failed write passes silently
// here; resetFlagsLoad checks afterwards that the file can be opened.
void persistFlags() {
  if (flagsPath.empty()) return;
  std::ofstream f(flagsPath, std::ios::binary | std::ios::trunc);
  const std::uint32_t v = hal_rcc_regs.CSR.raw & kResetFlagMask;
  f.write(reinterpret_cast<const char*>(&v), sizeof v);
}

std::uint32_t apbDiv(std::uint32_t code) {
  switch (code) {
    case RCC_HCLK_DIV2:
      return 2;
    case RCC_HCLK_DIV4:
      return 4;
    case RCC_HCLK_DIV8:
      return 8;
    case RCC_HCLK_DIV16:
      return 16;
    default:
      return 1;
  }
}

}  // namespace

bool resetFlagsLoad(const std::string& path, hal_sim::ResetCause cause, std::string* error) {
  clocks = Clocks{};
  hal_rcc_regs.CR = hal_rcc_regs.ICSCR = hal_rcc_regs.CFGR = hal_rcc_regs.PLLCFGR =
      hal_rcc_regs.BDCR = 0;
  hal_pwr_regs = PWR_TypeDef{};
  flagsPath = path;
  std::uint32_t flags = 0;
  if (!path.empty()) {
    std::ifstream f(path, std::ios::binary);
    if (f) f.read(reinterpret_cast<char*>(&flags), sizeof flags);
  }
  using hal_sim::ResetCause;
  switch (cause) {
    case ResetCause::PowerOn:
      // A power-on replaces what the file held, while the other causes are ORed in. A software
      // reset after a power-on whose flags were not cleared thus reports BOR, PIN and SFT
      // together.
      flags = RCC_CSR_BORRSTF | RCC_CSR_PINRSTF;
      break;
    case ResetCause::Pin:
      flags |= RCC_CSR_PINRSTF;
      break;
    case ResetCause::Software:
      flags |= RCC_CSR_SFTRSTF | RCC_CSR_PINRSTF;
      break;
    case ResetCause::Watchdog:
      flags |= RCC_CSR_IWDGRSTF | RCC_CSR_PINRSTF;
      break;
    case ResetCause::LowPower:
      flags |= RCC_CSR_LPWRRSTF | RCC_CSR_PINRSTF;
      break;
  }
  // Goes through raw, because assigning to CSR would keep the old flags and ignore these.
  hal_rcc_regs.CSR.raw = flags & kResetFlagMask;
  persistFlags();
  if (!path.empty()) {
    std::ifstream check(path, std::ios::binary);
    if (!check) {
      if (error) *error = "cannot write the reset flags to " + path;
      return false;
    }
  }
  return true;
}

}  // namespace hal_impl

using namespace hal_impl;

namespace hal_reg {

template <>
RwReg<kRccCsr>& RwReg<kRccCsr>::operator=(uint32_t v) {
  // Reset flags are read-only; RMVF clears them all.
  const uint32_t flags = raw & kResetFlagMask;
  raw = (v & ~kResetFlagMask & ~RCC_CSR_RMVF) | flags;
  // The file is rewritten too, or the cleared flags would come back at the next resetFlagsLoad.
  // RMVF itself is masked out of raw.
  if (v & RCC_CSR_RMVF) {
    raw &= ~kResetFlagMask;
    persistFlags();
  }
  return *this;
}

}  // namespace hal_reg

extern "C" {

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
  if (osc == nullptr) return HAL_ERROR;
  if (osc->PLL.PLLState == RCC_PLL_ON) {
    const std::uint32_t src = osc->PLL.PLLSource == RCC_PLLSOURCE_HSE   ? 25000000U
                              : osc->PLL.PLLSource == RCC_PLLSOURCE_HSI ? 16000000U
                                                                        : 4000000U;
    if (osc->PLL.PLLM == 0 || osc->PLL.PLLR == 0) return HAL_ERROR;
    // The 64-bit product keeps a large PLLN from overflowing. MSI with M 1, N 40 and R 2 gives
    // 4000000 / 1 * 40 / 2 = 80000000 Hz.
    clocks.pllOut = static_cast<std::uint32_t>(static_cast<std::uint64_t>(src) / osc->PLL.PLLM *
                                               osc->PLL.PLLN / osc->PLL.PLLR);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t) {
  if (clk == nullptr) return HAL_ERROR;
  if (clk->ClockType & RCC_CLOCKTYPE_SYSCLK) {
    switch (clk->SYSCLKSource) {
      case RCC_SYSCLKSOURCE_PLLCLK:
        // pllOut is 0 until HAL_RCC_OscConfig has set up the PLL, so choosing it earlier fails
        // before any clock setting changes.
        if (clocks.pllOut == 0) return HAL_ERROR;
        clocks.sysclk = clocks.pllOut;
        break;
      case RCC_SYSCLKSOURCE_HSE:
        clocks.sysclk = 25000000U;
        break;
      case RCC_SYSCLKSOURCE_HSI:
        clocks.sysclk = 16000000U;
        break;
      default:
        clocks.sysclk = 4000000U;
        break;
    }
  }
  if (clk->ClockType & RCC_CLOCKTYPE_HCLK)
    clocks.ahbDiv = clk->AHBCLKDivider == RCC_SYSCLK_DIV2 ? 2 : 1;
  if (clk->ClockType & RCC_CLOCKTYPE_PCLK1) clocks.apb1Div = apbDiv(clk->APB1CLKDivider);
  if (clk->ClockType & RCC_CLOCKTYPE_PCLK2) clocks.apb2Div = apbDiv(clk->APB2CLKDivider);
  // SystemCoreClock holds HCLK, so it is computed after the new source and dividers are stored.
  SystemCoreClock = HAL_RCC_GetHCLKFreq();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* p) {
  return p ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_RCC_DeInit(void) {
  // This also drops pllOut: the PLL needs a new HAL_RCC_OscConfig before it can be selected again.
  clocks = Clocks{};
  SystemCoreClock = clocks.sysclk;
  return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
  return clocks.sysclk;
}
uint32_t HAL_RCC_GetHCLKFreq(void) {
  return clocks.sysclk / clocks.ahbDiv;
}
uint32_t HAL_RCC_GetPCLK1Freq(void) {
  // An 80 MHz SYSCLK with AHB divider 2 and APB1 divider 4 gives 80 / 2 / 4 = 10 MHz.
  return HAL_RCC_GetHCLKFreq() / clocks.apb1Div;
}
uint32_t HAL_RCC_GetPCLK2Freq(void) {
  return HAL_RCC_GetHCLKFreq() / clocks.apb2Div;
}

// ---- power ----
HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t) {
  return HAL_OK;
}
void HAL_PWR_EnableBkUpAccess(void) {}
void HAL_PWR_DisableBkUpAccess(void) {}
void HAL_PWREx_EnableVddUSB(void) {}
void HAL_PWREx_DisableVddUSB(void) {}
void HAL_PWREx_EnableVddIO2(void) {}
void HAL_PWR_EnterSLEEPMode(uint32_t, uint8_t) {}

void HAL_PWREx_EnterSTOP2Mode(uint8_t) {
  if (hooks().stop2) {
    hooks().stop2();
  } else {
    std::fprintf(stderr, "hal: Stop 2 without a board: returns at once\n");
  }
}

}  // extern "C"

namespace hal_sim {
std::uint32_t resetFlags() {
  return hal_rcc_regs.CSR.raw & kResetFlagMask;
}
}  // namespace hal_sim
