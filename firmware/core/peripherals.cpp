// Peripheral set-up of the reset sequence and the HAL's interrupt hooks.
#include "peripherals.h"

#include "Tavik-default-task.h"
#include "ble/Tavik-BLE.h"
#include "gnss/Tavik-GNSS.h"
#include "host/user-serial.h"
#include "main.h"
#include "modem/Tavik-Iridium-9770.h"

UART_HandleTypeDef huart1;
UART_HandleTypeDef huart2;
UART_HandleTypeDef huart3;
UART_HandleTypeDef huart4;
UART_HandleTypeDef huart5;
UART_HandleTypeDef hlpuart1;
OSPI_HandleTypeDef hospi1;
RTC_HandleTypeDef hrtc;
CRC_HandleTypeDef hcrc;
IWDG_HandleTypeDef hiwdg;
TIM_HandleTypeDef htim6;
TIM_HandleTypeDef htim7;
TIM_HandleTypeDef htim16;
I2C_HandleTypeDef hi2c1;
I2C_HandleTypeDef hi2c2;
I2C_HandleTypeDef hi2c3;
ADC_HandleTypeDef hadc1;

void Error_Handler(void) {
  __disable_irq();
  for (;;) {
  }
}

void SystemClock_Config() {}
void MX_GPIO_Init() {}
void MX_DMA_Init() {}
void MX_OCTOSPI1_Init() {}
void MX_RTC_Init() {}
void MX_CRC_Init() {}
void MX_TIM16_Init() {}
void MX_LPUART1_UART_Init() {}
void MX_IWDG_Init() {}

HAL_StatusTypeDef UART_RX_DMA_with_Character_It(UART_HandleTypeDef*, uint8_t*, uint16_t, uint8_t) {
  return HAL_OK;
}
