// STM32L4 HAL stand-in: the API subset the firmware uses, in the shape of
// the STM32Cube HAL, implemented on the virtual board.
//
// Conventions kept from the Cube HAL: the firmware defines the handles
// (main.h) and the MX_*_Init functions; the HAL offers the types and the
// HAL_* calls; callbacks and interrupt vectors are weak in the HAL, so the
// firmware's definitions replace them (link the firmware as whole objects).
//
// The HAL tick reads the virtual clock (1 ms); HAL_GetTick, HAL_GPIO_ReadPin,
// the DMA counters and __NOP are poll points, so that a loop waiting on them
// lets virtual time pass.
#pragma once

#include "stm32l4xx_hal_adc.h"
#include "stm32l4xx_hal_cortex.h"
#include "stm32l4xx_hal_crc.h"
#include "stm32l4xx_hal_def.h"
#include "stm32l4xx_hal_dma.h"
#include "stm32l4xx_hal_flash.h"
#include "stm32l4xx_hal_gpio.h"
#include "stm32l4xx_hal_i2c.h"
#include "stm32l4xx_hal_iwdg.h"
#include "stm32l4xx_hal_pwr.h"
#include "stm32l4xx_hal_rcc.h"
#include "stm32l4xx_hal_rtc.h"
#include "stm32l4xx_hal_tim.h"
#include "stm32l4xx_hal_uart.h"
#if __has_include("stm32l4xx_hal_ospi.h")
#include "stm32l4xx_hal_ospi.h"
#endif

extern "C" {

#define TICK_INT_PRIORITY 15U

typedef enum {
  HAL_TICK_FREQ_10HZ = 100U,
  HAL_TICK_FREQ_100HZ = 10U,
  HAL_TICK_FREQ_1KHZ = 1U,
  HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ
} HAL_TickFreqTypeDef;

extern __IO uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;

// Starts the HAL time base (HAL_InitTick) and calls HAL_MspInit.
HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_DeInit(void);
void HAL_MspInit(void);
void HAL_MspDeInit(void);
// Weak: the firmware may define its own time base set-up (timer 6).
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
// Adds one to the tick (the time base interrupt's job on the MCU).
void HAL_IncTick(void);
// Milliseconds since HAL_Init, frozen while suspended. A poll point.
uint32_t HAL_GetTick(void);
uint32_t HAL_GetTickPrio(void);
HAL_StatusTypeDef HAL_SetTickFreq(HAL_TickFreqTypeDef Freq);
HAL_TickFreqTypeDef HAL_GetTickFreq(void);
// Busy-waits Delay ms (at least, as on the MCU: one more tick).
void HAL_Delay(uint32_t Delay);
void HAL_SuspendTick(void);
void HAL_ResumeTick(void);
uint32_t HAL_GetHalVersion(void);
uint32_t HAL_GetREVID(void);
uint32_t HAL_GetDEVID(void);
// The 96-bit unique device id (words at UID_BASE).
uint32_t HAL_GetUIDw0(void);
uint32_t HAL_GetUIDw1(void);
uint32_t HAL_GetUIDw2(void);

}  // extern "C"
