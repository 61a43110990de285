// DMA of the HAL stand-in: channel state for the peripheral drivers and the
// handle calls. Memory-to-memory transfers copy at once.
#include <array>
#include <cstdint>
#include <cstring>
#include <map>

#include "hal_internal.h"

DMA_Channel_TypeDef hal_dma_channel_regs[14];
DMA_TypeDef hal_dma_regs[2];

namespace hal_impl {
namespace {
// The channels' own states by index (every received character asks);
// any other address a handle may carry in the map.
constexpr std::size_t kChannels = sizeof hal_dma_channel_regs / sizeof hal_dma_channel_regs[0];
std::array<DmaState, kChannels> channelStates;
std::map<const DMA_Channel_TypeDef*, DmaState> otherStates;
}  // namespace

DmaState& dmaState(const DMA_Channel_TypeDef* channel) {
  const auto at = reinterpret_cast<std::uintptr_t>(channel);
  const auto first = reinterpret_cast<std::uintptr_t>(&hal_dma_channel_regs[0]);
  if (at >= first && at < first + sizeof hal_dma_channel_regs &&
      (at - first) % sizeof(DMA_Channel_TypeDef) == 0) {
    return channelStates[(at - first) / sizeof(DMA_Channel_TypeDef)];
  }
  return otherStates[channel];
}

void dmaReset() {
  channelStates.fill(DmaState{});
  otherStates.clear();
  for (auto& c : hal_dma_channel_regs) {
    c.CCR = 0;
    c.CNDTR.raw = 0;
    c.CPAR = 0;
    c.CMAR = 0;
  }
  hal_dma_regs[0] = DMA_TypeDef{};
  hal_dma_regs[1] = DMA_TypeDef{};
}

}  // namespace hal_impl

using namespace hal_impl;

namespace hal_reg {

template <>
ReadReg<kDmaCndtr>::operator uint32_t() {
  auto* c = reinterpret_cast<DMA_Channel_TypeDef*>(reinterpret_cast<char*>(this) -
                                                   offsetof(DMA_Channel_TypeDef, CNDTR));
  pollFromThread();
  DmaState& s = dmaState(c);
  raw = s.active ? s.remaining : raw;
  return raw;
}

template <>
ReadReg<kDmaCndtr>& ReadReg<kDmaCndtr>::operator=(uint32_t v) {
  auto* c = reinterpret_cast<DMA_Channel_TypeDef*>(reinterpret_cast<char*>(this) -
                                                   offsetof(DMA_Channel_TypeDef, CNDTR));
  raw = v & 0xFFFFU;
  DmaState& s = dmaState(c);
  if (!s.active) s.remaining = raw;
  return *this;
}

}  // namespace hal_reg

extern "C" {

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
  if (hdma == nullptr || hdma->Instance == nullptr) return HAL_ERROR;
  hdma->Instance->CCR = hdma->Init.Direction | hdma->Init.PeriphInc | hdma->Init.MemInc |
                        hdma->Init.PeriphDataAlignment | hdma->Init.MemDataAlignment |
                        hdma->Init.Mode | hdma->Init.Priority;
  hdma->ErrorCode = HAL_DMA_ERROR_NONE;
  hdma->State = HAL_DMA_STATE_READY;
  hdma->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_DeInit(DMA_HandleTypeDef* hdma) {
  if (hdma == nullptr || hdma->Instance == nullptr) return HAL_ERROR;
  dmaState(hdma->Instance) = DmaState{};
  hdma->Instance->CCR = 0;
  hdma->State = HAL_DMA_STATE_RESET;
  hdma->ErrorCode = HAL_DMA_ERROR_NONE;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_Start(DMA_HandleTypeDef* hdma, uint32_t, uint32_t, uint32_t) {
  // Only memory-to-memory would make sense without a peripheral driver, and
  // 32-bit addresses cannot carry host pointers: not supported.
  if (hdma) hdma->ErrorCode = HAL_DMA_ERROR_NOT_SUPPORTED;
  return HAL_ERROR;
}

HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, uint32_t a, uint32_t b, uint32_t n) {
  return HAL_DMA_Start(hdma, a, b, n);
}

HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef* hdma) {
  if (hdma == nullptr) return HAL_ERROR;
  if (hdma->Instance) dmaState(hdma->Instance).active = false;
  hdma->State = HAL_DMA_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_Abort_IT(DMA_HandleTypeDef* hdma) {
  HAL_StatusTypeDef st = HAL_DMA_Abort(hdma);
  if (st == HAL_OK && hdma->XferAbortCallback) hdma->XferAbortCallback(hdma);
  return st;
}

HAL_StatusTypeDef HAL_DMA_PollForTransfer(DMA_HandleTypeDef* hdma, HAL_DMA_LevelCompleteTypeDef,
                                          uint32_t) {
  if (hdma) hdma->ErrorCode = HAL_DMA_ERROR_NO_XFER;
  return HAL_ERROR;
}

void HAL_DMA_IRQHandler(DMA_HandleTypeDef*) {}

HAL_DMA_StateTypeDef HAL_DMA_GetState(DMA_HandleTypeDef* hdma) {
  return hdma->State;
}
uint32_t HAL_DMA_GetError(DMA_HandleTypeDef* hdma) {
  return hdma->ErrorCode;
}

}  // extern "C"
