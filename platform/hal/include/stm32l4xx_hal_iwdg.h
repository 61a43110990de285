// Independent watchdog of the HAL stand-in, clocked by the 32 kHz LSI: the
// period is prescaler x reload / 32000 s (128 x 1000 = 4 s of virtual time).
// Once started it cannot be stopped; if not refreshed within its period it
// resets the MCU with the watchdog reset flag.
#pragma once

#include "stm32l4xx_hal_def.h"

extern "C" {

typedef struct {
  uint32_t Prescaler;
  uint32_t Reload;
  uint32_t Window;
} IWDG_InitTypeDef;

typedef struct {
  IWDG_TypeDef* Instance;
  IWDG_InitTypeDef Init;
} IWDG_HandleTypeDef;

#define IWDG_PRESCALER_4 0x00000000U
#define IWDG_PRESCALER_8 0x00000001U
#define IWDG_PRESCALER_16 0x00000002U
#define IWDG_PRESCALER_32 0x00000003U
#define IWDG_PRESCALER_64 0x00000004U
#define IWDG_PRESCALER_128 0x00000005U
#define IWDG_PRESCALER_256 0x00000006U
#define IWDG_WINDOW_DISABLE 0x00000FFFU

#define IWDG_KEY_RELOAD 0x0000AAAAU
#define IWDG_KEY_ENABLE 0x0000CCCCU
#define IWDG_KEY_WRITE_ACCESS_ENABLE 0x00005555U

// Starts the watchdog; HAL_ERROR for a prescaler or reload (1-4095) out of
// range.
HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg);
HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg);

#define __HAL_IWDG_START(__HANDLE__) WRITE_REG((__HANDLE__)->Instance->KR, IWDG_KEY_ENABLE)
#define __HAL_IWDG_RELOAD_COUNTER(__HANDLE__) WRITE_REG((__HANDLE__)->Instance->KR, IWDG_KEY_RELOAD)

}  // extern "C"
