// Timers of the HAL stand-in (the I2C masters and ADC1 are in hal_i2c.cpp
// and hal_adc.cpp).
#include "hal_internal.h"

// Keeps the timers as register storage: the HAL calls copy prescaler, period and compare values
// into the registers and track the handle's state, but nothing here counts or raises interrupts by
// itself. The period callback runs when something calls HAL_TIM_IRQHandler. Init must come before
// start, as it fills the registers and moves the handle from RESET to READY.
TIM_TypeDef hal_tim_regs[17];

namespace hal_impl {

// Also resets the I2C masters and the ADC, so the boot code needs only this one call for all
// three.
void miscReset() {
  for (auto& t : hal_tim_regs) t = TIM_TypeDef{};
  i2cReset();
  adcReset();
}

}  // namespace hal_impl

extern "C" {

// ---- TIM ----
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
  if (htim == nullptr || htim->Instance == nullptr) return HAL_ERROR;
  // The MSP hook runs only from RESET; a second init on a ready handle just rewrites PSC and ARR.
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
  // Back to RESET, so the next init runs the MSP hook again.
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
// Same effect as the plain start: only the counter enable bit in CR1 is set, and DIER is left
// alone.
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
  return HAL_TIM_Base_Start(htim);
}
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim) {
  return HAL_TIM_Base_Stop(htim);
}
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* c) {
  // Only the pointers are checked; the settings are not stored. The two configuration calls below
  // work the same way.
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
  // The pulse width is the one setting taken from c; it lands in the channel's compare register.
  __HAL_TIM_SET_COMPARE(htim, ch, c->Pulse);
  return HAL_OK;
}
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t ch) {
  if (htim == nullptr || ch > TIM_CHANNEL_4) return HAL_ERROR;
  // Channel constants step by four, matching the four CCER bits per channel: TIM_CHANNEL_2 is 4
  // and sets bit 4, that channel's output enable.
  htim->Instance->CCER |= 1U << ch;
  htim->Instance->CR1 |= 1U;
  return HAL_OK;
}
HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef* htim, uint32_t ch) {
  if (htim == nullptr || ch > TIM_CHANNEL_4) return HAL_ERROR;
  // The counter keeps running, since other channels of the same timer may still need it.
  htim->Instance->CCER &= ~(1U << ch);
  return HAL_OK;
}
__weak void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim) {
  (void)htim;
}
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
  // No update flag is tested, so each call counts as one elapsed period.
  HAL_TIM_PeriodElapsedCallback(htim);
}
__weak void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
  (void)htim;
}

}  // extern "C"
