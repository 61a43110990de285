// The reset sequence.
#include "main.h"

#include "Tavik-default-task.h"
#include "freertos.h"
#include "peripherals.h"

int main() {
  // Before anything touches the clock or the reset flags.
  getResetCause();
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_DMA_Init();
  MX_OCTOSPI1_Init();
  MX_RTC_Init();
  MX_CRC_Init();
  MX_TIM16_Init();
  MX_LPUART1_UART_Init();
  MX_IWDG_Init();
  pHeader = reinterpret_cast<const uint32_t*>(kAppHeaderAddress);

  osKernelInitialize();
  MX_FREERTOS_Init();
  osKernelStart();
  for (;;) {
  }
}
