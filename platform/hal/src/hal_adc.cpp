// ADC1 of the HAL stand-in: the regular sequence converted by polling or by
// DMA from the levels the board sets on each input.
#include <array>
#include <cmath>

#include "hal_internal.h"

ADC_TypeDef hal_adc_regs[1];

namespace hal_impl {
namespace {

struct Adc {
  std::array<std::uint16_t, 20> levels{};
  std::array<std::uint32_t, 16> sequence{};  // rank -> channel
  std::uint32_t sequenceLength = 0;
  std::uint32_t pollRank = 0;
  bool dmaRunning = false;
  bool stalled = false;
  rtos_sim::EventId dmaEvent = 0;
};
Adc adc;

std::uint16_t convert(std::uint32_t channel) {
  return channel < adc.levels.size() ? adc.levels[channel] : 0;
}

void adcDmaSequence(ADC_HandleTypeDef* h, std::uint32_t* data, std::uint32_t len) {
  adc.dmaEvent = 0;
  for (std::uint32_t k = 0; k < len; ++k) {
    const std::uint32_t n = adc.sequenceLength ? adc.sequenceLength : 1;
    data[k] = convert(adc.sequence[k % n]);
  }
  HAL_ADC_ConvCpltCallback(h);
  if (h->Init.ContinuousConvMode == ENABLE && adc.dmaRunning) {
    // About 100 us per scan at the configured sampling times.
    adc.dmaEvent =
        rtos_sim::scheduleIsr(now() + 100, [h, data, len] { adcDmaSequence(h, data, len); });
  } else {
    adc.dmaRunning = false;
  }
}

}  // namespace

// The levels are the board's inputs: they outlive an MCU reset.
void adcReset() {
  hal_adc_regs[0] = ADC_TypeDef{};
  if (adc.dmaRunning && adc.dmaEvent != 0) rtos_sim::cancelIsr(adc.dmaEvent);
  const auto levels = adc.levels;
  adc = Adc{};
  adc.levels = levels;
}

std::uint16_t tsCal1() {
  return *TEMPSENSOR_CAL1_ADDR;
}
std::uint16_t tsCal2() {
  return *TEMPSENSOR_CAL2_ADDR;
}

}  // namespace hal_impl

using namespace hal_impl;

extern "C" {

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc) {
  if (hadc == nullptr || hadc->Instance == nullptr) return HAL_ERROR;
  if (hadc->State == HAL_ADC_STATE_RESET) {
    hadc->Lock = HAL_UNLOCKED;
    HAL_ADC_MspInit(hadc);
  }
  adc.sequenceLength = hadc->Init.ScanConvMode == ADC_SCAN_DISABLE ? 1 : hadc->Init.NbrOfConversion;
  if (adc.sequenceLength == 0 || adc.sequenceLength > 16) return HAL_ERROR;
  hadc->ErrorCode = HAL_ADC_ERROR_NONE;
  hadc->State = HAL_ADC_STATE_READY;
  return HAL_OK;
}
HAL_StatusTypeDef HAL_ADC_DeInit(ADC_HandleTypeDef* hadc) {
  if (hadc == nullptr) return HAL_ERROR;
  HAL_ADC_Stop_DMA(hadc);
  HAL_ADC_MspDeInit(hadc);
  hadc->State = HAL_ADC_STATE_RESET;
  return HAL_OK;
}
__weak void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc) {
  (void)hadc;
}
__weak void HAL_ADC_MspDeInit(ADC_HandleTypeDef* hadc) {
  (void)hadc;
}
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* c) {
  if (hadc == nullptr || c == nullptr || c->Rank < 1 || c->Rank > 16 ||
      c->Channel >= adc.levels.size()) {
    return HAL_ERROR;
  }
  adc.sequence[c->Rank - 1] = c->Channel;
  return HAL_OK;
}
HAL_StatusTypeDef HAL_ADCEx_Calibration_Start(ADC_HandleTypeDef* hadc, uint32_t) {
  return hadc ? HAL_OK : HAL_ERROR;
}
HAL_StatusTypeDef HAL_ADCEx_MultiModeConfigChannel(ADC_HandleTypeDef* hadc,
                                                   ADC_MultiModeTypeDef* m) {
  return hadc && m ? HAL_OK : HAL_ERROR;
}
HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* hadc) {
  if (hadc == nullptr) return HAL_ERROR;
  adc.pollRank = 0;
  hadc->State = HAL_ADC_STATE_BUSY;
  return HAL_OK;
}
HAL_StatusTypeDef HAL_ADC_Stop(ADC_HandleTypeDef* hadc) {
  if (hadc == nullptr) return HAL_ERROR;
  hadc->State = HAL_ADC_STATE_READY;
  return HAL_OK;
}
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* hadc, uint32_t timeout) {
  if (hadc == nullptr || hadc->State != HAL_ADC_STATE_BUSY) return HAL_ERROR;
  if (adc.stalled) {
    const std::uint32_t start = HAL_GetTick();
    while (HAL_GetTick() - start < timeout) {
    }
    return HAL_TIMEOUT;
  }
  const std::uint32_t n = adc.sequenceLength ? adc.sequenceLength : 1;
  hadc->Instance->DR = convert(adc.sequence[adc.pollRank % n]);
  ++adc.pollRank;
  return HAL_OK;
}
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef* hadc) {
  return hadc ? hadc->Instance->DR : 0U;
}
HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef* hadc, uint32_t* pData, uint32_t Length) {
  if (hadc == nullptr || pData == nullptr || Length == 0) return HAL_ERROR;
  if (adc.dmaRunning) return HAL_BUSY;
  adc.dmaRunning = true;
  hadc->State = HAL_ADC_STATE_BUSY;
  if (adc.stalled) return HAL_OK;  // started, and never completes
  adc.dmaEvent = rtos_sim::scheduleIsr(
      now() + 100, [hadc, pData, Length] { adcDmaSequence(hadc, pData, Length); });
  return HAL_OK;
}
HAL_StatusTypeDef HAL_ADC_Stop_DMA(ADC_HandleTypeDef* hadc) {
  if (hadc == nullptr) return HAL_ERROR;
  if (adc.dmaRunning && adc.dmaEvent != 0) rtos_sim::cancelIsr(adc.dmaEvent);
  adc.dmaRunning = false;
  adc.dmaEvent = 0;
  hadc->State = HAL_ADC_STATE_READY;
  return HAL_OK;
}
__weak void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef* hadc) {
  (void)hadc;
}
__weak void HAL_ADC_ConvHalfCpltCallback(ADC_HandleTypeDef* hadc) {
  (void)hadc;
}
__weak void HAL_ADC_ErrorCallback(ADC_HandleTypeDef* hadc) {
  (void)hadc;
}
uint32_t HAL_ADC_GetState(ADC_HandleTypeDef* hadc) {
  return hadc->State;
}

}  // extern "C"

namespace hal_sim {

void setAdcLevel(int channel, std::uint16_t raw) {
  if (channel >= 0 && channel < static_cast<int>(adc.levels.size()))
    adc.levels[channel] = raw > 4095 ? 4095 : raw;
}

std::uint16_t adcLevel(int channel) {
  return channel >= 0 && channel < static_cast<int>(adc.levels.size()) ? adc.levels[channel] : 0;
}

std::uint16_t adcCountsOf(double volts) {
  const double counts = volts / kAdcVrefVolts * 4096.0;
  return static_cast<std::uint16_t>(std::lround(std::fmax(0.0, std::fmin(4095.0, counts))));
}

// The sensor's voltage follows the factory calibration (two readings taken
// at a 3.0 V reference, 30 C and 130 C apart); the board converts it against
// its own reference.
double mcuTemperatureVolts(double celsius) {
  const double cal = TEMPSENSOR_CAL_VREFANALOG / 1000.0 / 4095.0;
  const double v30 = hal_impl::tsCal1() * cal, v130 = hal_impl::tsCal2() * cal;
  return v30 + (celsius - TEMPSENSOR_CAL1_TEMP) * (v130 - v30) /
                   (TEMPSENSOR_CAL2_TEMP - TEMPSENSOR_CAL1_TEMP);
}

void setMcuTemperature(double celsius) {
  setAdcLevel(ADC_CHANNEL_TEMPSENSOR, adcCountsOf(mcuTemperatureVolts(celsius)));
}

void setAdcStalled(bool stalled) {
  adc.stalled = stalled;
}

}  // namespace hal_sim
