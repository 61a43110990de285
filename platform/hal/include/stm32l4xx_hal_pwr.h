// Power control of the HAL stand-in.
#pragma once

#include "stm32l4xx_hal_def.h"

extern "C" {

#define PWR_MAINREGULATOR_ON 0x00000000U
#define PWR_LOWPOWERREGULATOR_ON 0x00004000U
#define PWR_SLEEPENTRY_WFI 0x01U
#define PWR_SLEEPENTRY_WFE 0x02U
#define PWR_STOPENTRY_WFI 0x01U
#define PWR_STOPENTRY_WFE 0x02U
#define PWR_REGULATOR_VOLTAGE_SCALE0 0x00000000U
#define PWR_REGULATOR_VOLTAGE_SCALE1 0x00000200U
#define PWR_REGULATOR_VOLTAGE_SCALE1_BOOST PWR_REGULATOR_VOLTAGE_SCALE0
#define PWR_REGULATOR_VOLTAGE_SCALE2 0x00000400U

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling);
void HAL_PWR_EnableBkUpAccess(void);
void HAL_PWR_DisableBkUpAccess(void);
void HAL_PWREx_EnableVddUSB(void);
void HAL_PWREx_DisableVddUSB(void);
void HAL_PWREx_EnableVddIO2(void);
// Sleep mode (wait for interrupt, clocks of the core stopped): on the virtual
// board the idle task's sleep returns at once; time passes in the kernel.
void HAL_PWR_EnterSLEEPMode(uint32_t Regulator, uint8_t SLEEPEntry);
// Stop 2: everything stops (kernel tick, HAL tick, timers; the watchdog is
// frozen in Stop by the option bytes) until the wake input, port C pin 13,
// rises; then returns, as the MCU resumes after the WFI. The RTC keeps time.
void HAL_PWREx_EnterSTOP2Mode(uint8_t STOPEntry);

}  // extern "C"
