// Timers, I2C masters and ADC1 of the HAL stand-in.
#include <array>
#include <cmath>
#include <map>

#include "hal_internal.h"

TIM_TypeDef hal_tim_regs[17];
I2C_TypeDef hal_i2c_regs[4];
ADC_TypeDef hal_adc_regs[1];

namespace hal_impl {
namespace {

std::map<std::pair<int, std::uint8_t>, hal_sim::I2cDevice*> i2cDevices;

struct Adc {
  std::array<std::uint16_t, 20> levels{};
  std::array<std::uint32_t, 16> sequence{};  // rank -> channel
  std::uint32_t sequenceLength = 0;
  std::uint32_t pollRank = 0;
  bool dmaRunning = false;
  rtos_sim::EventId dmaEvent = 0;
};
Adc adc;

int busOf(const I2C_HandleTypeDef* h) {
  if (h == nullptr) return -1;
  std::ptrdiff_t i = h->Instance - hal_i2c_regs;
  return (i >= 0 && i < 4) ? static_cast<int>(i) + 1 : -1;
}

hal_sim::I2cDevice* deviceAt(const I2C_HandleTypeDef* h, std::uint16_t devAddress) {
  auto it = i2cDevices.find({busOf(h), static_cast<std::uint8_t>((devAddress >> 1) & 0x7FU)});
  return it == i2cDevices.end() ? nullptr : it->second;
}

HAL_StatusTypeDef nack(I2C_HandleTypeDef* h) {
  h->ErrorCode = HAL_I2C_ERROR_AF;
  h->State = HAL_I2C_STATE_READY;
  return HAL_ERROR;
}

HAL_StatusTypeDef i2cReady(I2C_HandleTypeDef* h) {
  if (busOf(h) < 0) return HAL_ERROR;
  if (h->State != HAL_I2C_STATE_READY) return HAL_BUSY;
  h->ErrorCode = HAL_I2C_ERROR_NONE;
  return HAL_OK;
}

std::uint16_t convert(std::uint32_t channel) {
  return channel < adc.levels.size() ? adc.levels[channel] : 0;
}

void adcDmaSequence(ADC_HandleTypeDef* h, std::uint32_t* data, std::uint32_t len) {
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

void miscReset() {
  for (auto& t : hal_tim_regs) t = TIM_TypeDef{};
  for (auto& r : hal_i2c_regs) r = I2C_TypeDef{};
  hal_adc_regs[0] = ADC_TypeDef{};
  if (adc.dmaRunning) rtos_sim::cancelIsr(adc.dmaEvent);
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

// ---- TIM ----
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
  if (htim == nullptr || htim->Instance == nullptr) return HAL_ERROR;
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    HAL_TIM_Base_MspInit(htim);
  }
  htim->Instance->PSC = htim->Init.Prescaler;
  htim->Instance->ARR = htim->Init.Period;
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}
HAL_StatusTypeDef HAL_TIM_Base_DeInit(TIM_HandleTypeDef* htim) {
  if (htim == nullptr) return HAL_ERROR;
  HAL_TIM_Base_MspDeInit(htim);
  htim->State = HAL_TIM_STATE_RESET;
  return HAL_OK;
}
__weak void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim) {
  (void)htim;
}
__weak void HAL_TIM_Base_MspDeInit(TIM_HandleTypeDef* htim) {
  (void)htim;
}
HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef* htim) {
  if (htim == nullptr) return HAL_ERROR;
  htim->Instance->CR1 |= 1U;
  return HAL_OK;
}
HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef* htim) {
  if (htim == nullptr) return HAL_ERROR;
  htim->Instance->CR1 &= ~1U;
  return HAL_OK;
}
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
  return HAL_TIM_Base_Start(htim);
}
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim) {
  return HAL_TIM_Base_Stop(htim);
}
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* c) {
  return htim && c ? HAL_OK : HAL_ERROR;
}
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* c) {
  return htim && c ? HAL_OK : HAL_ERROR;
}
HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(TIM_HandleTypeDef* htim,
                                                TIM_BreakDeadTimeConfigTypeDef* c) {
  return htim && c ? HAL_OK : HAL_ERROR;
}
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) {
  if (htim == nullptr || htim->Instance == nullptr) return HAL_ERROR;
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    HAL_TIM_PWM_MspInit(htim);
  }
  htim->Instance->PSC = htim->Init.Prescaler;
  htim->Instance->ARR = htim->Init.Period;
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}
HAL_StatusTypeDef HAL_TIM_PWM_DeInit(TIM_HandleTypeDef* htim) {
  if (htim == nullptr) return HAL_ERROR;
  htim->State = HAL_TIM_STATE_RESET;
  return HAL_OK;
}
__weak void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef* htim) {
  (void)htim;
}
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* c,
                                            uint32_t ch) {
  if (htim == nullptr || c == nullptr || ch > TIM_CHANNEL_4) return HAL_ERROR;
  __HAL_TIM_SET_COMPARE(htim, ch, c->Pulse);
  return HAL_OK;
}
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t ch) {
  if (htim == nullptr || ch > TIM_CHANNEL_4) return HAL_ERROR;
  htim->Instance->CCER |= 1U << ch;
  htim->Instance->CR1 |= 1U;
  return HAL_OK;
}
HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef* htim, uint32_t ch) {
  if (htim == nullptr || ch > TIM_CHANNEL_4) return HAL_ERROR;
  htim->Instance->CCER &= ~(1U << ch);
  return HAL_OK;
}
__weak void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim) {
  (void)htim;
}
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
  HAL_TIM_PeriodElapsedCallback(htim);
}
__weak void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
  (void)htim;
}

// ---- I2C ----
HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* hi2c) {
  if (busOf(hi2c) < 0) return HAL_ERROR;
  if (hi2c->State == HAL_I2C_STATE_RESET) {
    hi2c->Lock = HAL_UNLOCKED;
    HAL_I2C_MspInit(hi2c);
  }
  hi2c->Instance->TIMINGR = hi2c->Init.Timing;
  hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
  hi2c->State = HAL_I2C_STATE_READY;
  return HAL_OK;
}
HAL_StatusTypeDef HAL_I2C_DeInit(I2C_HandleTypeDef* hi2c) {
  if (busOf(hi2c) < 0) return HAL_ERROR;
  HAL_I2C_MspDeInit(hi2c);
  hi2c->State = HAL_I2C_STATE_RESET;
  return HAL_OK;
}
__weak void HAL_I2C_MspInit(I2C_HandleTypeDef* hi2c) {
  (void)hi2c;
}
__weak void HAL_I2C_MspDeInit(I2C_HandleTypeDef* hi2c) {
  (void)hi2c;
}
HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef* hi2c, uint32_t) {
  return busOf(hi2c) < 0 ? HAL_ERROR : HAL_OK;
}
HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef* hi2c, uint32_t f) {
  return busOf(hi2c) < 0 || f > 15 ? HAL_ERROR : HAL_OK;
}
HAL_StatusTypeDef HAL_I2C_Master_Transmit(I2C_HandleTypeDef* hi2c, uint16_t addr, uint8_t* data,
                                          uint16_t size, uint32_t) {
  if (HAL_StatusTypeDef st = i2cReady(hi2c); st != HAL_OK) return st;
  hal_sim::I2cDevice* dev = deviceAt(hi2c, addr);
  if (dev == nullptr || !dev->write(data, size)) return nack(hi2c);
  return HAL_OK;
}
HAL_StatusTypeDef HAL_I2C_Master_Receive(I2C_HandleTypeDef* hi2c, uint16_t addr, uint8_t* data,
                                         uint16_t size, uint32_t) {
  if (HAL_StatusTypeDef st = i2cReady(hi2c); st != HAL_OK) return st;
  hal_sim::I2cDevice* dev = deviceAt(hi2c, addr);
  if (dev == nullptr || !dev->read(data, size)) return nack(hi2c);
  return HAL_OK;
}
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef* hi2c, uint16_t addr, uint16_t mem,
                                    uint16_t memSize, uint8_t* data, uint16_t size, uint32_t) {
  if (HAL_StatusTypeDef st = i2cReady(hi2c); st != HAL_OK) return st;
  hal_sim::I2cDevice* dev = deviceAt(hi2c, addr);
  if (dev == nullptr) return nack(hi2c);
  std::uint8_t buf[2 + 256];
  std::size_t n = 0;
  if (memSize == I2C_MEMADD_SIZE_16BIT) buf[n++] = static_cast<std::uint8_t>(mem >> 8);
  buf[n++] = static_cast<std::uint8_t>(mem);
  if (size > 256) return HAL_ERROR;
  for (uint16_t k = 0; k < size; ++k) buf[n++] = data[k];
  return dev->write(buf, n) ? HAL_OK : nack(hi2c);
}
HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef* hi2c, uint16_t addr, uint16_t mem,
                                   uint16_t memSize, uint8_t* data, uint16_t size, uint32_t) {
  if (HAL_StatusTypeDef st = i2cReady(hi2c); st != HAL_OK) return st;
  hal_sim::I2cDevice* dev = deviceAt(hi2c, addr);
  if (dev == nullptr) return nack(hi2c);
  std::uint8_t reg[2];
  std::size_t n = 0;
  if (memSize == I2C_MEMADD_SIZE_16BIT) reg[n++] = static_cast<std::uint8_t>(mem >> 8);
  reg[n++] = static_cast<std::uint8_t>(mem);
  if (!dev->write(reg, n) || !dev->read(data, size)) return nack(hi2c);
  return HAL_OK;
}
HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef* hi2c, uint16_t addr, uint32_t,
                                        uint32_t) {
  if (HAL_StatusTypeDef st = i2cReady(hi2c); st != HAL_OK) return st;
  return deviceAt(hi2c, addr) ? HAL_OK : nack(hi2c);
}
HAL_I2C_StateTypeDef HAL_I2C_GetState(I2C_HandleTypeDef* hi2c) {
  return hi2c->State;
}
uint32_t HAL_I2C_GetError(I2C_HandleTypeDef* hi2c) {
  return hi2c->ErrorCode;
}

// ---- ADC ----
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
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* hadc, uint32_t) {
  if (hadc == nullptr || hadc->State != HAL_ADC_STATE_BUSY) return HAL_ERROR;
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
  adc.dmaEvent = rtos_sim::scheduleIsr(
      now() + 100, [hadc, pData, Length] { adcDmaSequence(hadc, pData, Length); });
  return HAL_OK;
}
HAL_StatusTypeDef HAL_ADC_Stop_DMA(ADC_HandleTypeDef* hadc) {
  if (hadc == nullptr) return HAL_ERROR;
  if (adc.dmaRunning) rtos_sim::cancelIsr(adc.dmaEvent);
  adc.dmaRunning = false;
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

void attachI2c(int bus, std::uint8_t address, I2cDevice* device) {
  if (device) {
    i2cDevices[{bus, static_cast<std::uint8_t>(address & 0x7FU)}] = device;
  } else {
    i2cDevices.erase({bus, static_cast<std::uint8_t>(address & 0x7FU)});
  }
}

void setAdcLevel(int channel, std::uint16_t raw) {
  if (channel >= 0 && channel < static_cast<int>(adc.levels.size()))
    adc.levels[channel] = raw & 0xFFFU;
}

void setMcuTemperature(double celsius) {
  const double c1 = hal_impl::tsCal1(), c2 = hal_impl::tsCal2();
  const double raw = c1 + (celsius - TEMPSENSOR_CAL1_TEMP) * (c2 - c1) /
                              (TEMPSENSOR_CAL2_TEMP - TEMPSENSOR_CAL1_TEMP);
  setAdcLevel(ADC_CHANNEL_TEMPSENSOR,
              static_cast<std::uint16_t>(std::lround(std::fmax(0.0, std::fmin(4095.0, raw)))));
}

}  // namespace hal_sim
