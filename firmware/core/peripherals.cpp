// Peripheral set-up of the reset sequence and the HAL's interrupt hooks.
#include "peripherals.h"

#include "Tavik-default-task.h"
#include "ble/Tavik-BLE.h"
#include "gnss/Tavik-GNSS.h"
#include "host/user-serial.h"
#include "main.h"
#include "modem/Tavik-Iridium-9770.h"

// Static storage leaves each handle zeroed, which the HAL reads as its reset state, so the first
// init call on a handle also runs its MspInit hook.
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

// Does not return, so callers need no error path behind the call; with interrupts masked, no task
// switch or receive callback can run on half-configured hardware.
void Error_Handler(void) {
  __disable_irq();
  // The independent watchdog, once started, ends the spin with a reset.
  for (;;) {
    __NOP();
  }
}

void SystemClock_Config() {
  // Range 1 boost has to be in force before the core runs above 80 MHz, so the regulator is set
  // before the PLL becomes the system clock.
  if (HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1_BOOST) != HAL_OK)
    Error_Handler();
  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_LSE | RCC_OSCILLATORTYPE_LSI |
                       RCC_OSCILLATORTYPE_HSI48;
  osc.HSEState = RCC_HSE_ON;
  osc.LSEState = RCC_LSE_ON;
  osc.LSIState = RCC_LSI_ON;
  osc.HSI48State = RCC_HSI48_ON;
  // 25 MHz / 4 * 32 / 2 = 100 MHz.
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  osc.PLL.PLLM = 4;
  osc.PLL.PLLN = 32;
  osc.PLL.PLLP = RCC_PLLP_DIV2;
  osc.PLL.PLLQ = RCC_PLLQ_DIV2;
  // SYSCLK comes from the R output: 25 MHz / 4 puts 6.25 MHz into the multiplier, times 32 is 200
  // MHz, halved is 100 MHz.
  osc.PLL.PLLR = RCC_PLLR_DIV2;
  __HAL_RCC_LSEDRIVE_CONFIG(RCC_LSEDRIVE_LOW);
  if (HAL_RCC_OscConfig(&osc) != HAL_OK) Error_Handler();
  RCC_ClkInitTypeDef clk{};
  clk.ClockType =
      RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  // Both peripheral buses run at 100 / 16 = 6.25 MHz. Timers on a divided bus are clocked at twice
  // the bus rate, here 12.5 MHz, so timer periods depend on these dividers.
  clk.APB1CLKDivider = RCC_HCLK_DIV16;
  clk.APB2CLKDivider = RCC_HCLK_DIV16;
  if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_4) != HAL_OK) Error_Handler();
}

void MX_GPIO_Init() {
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOC_CLK_ENABLE();
  __HAL_RCC_GPIOE_CLK_ENABLE();
  __HAL_RCC_GPIOF_CLK_ENABLE();
  // Host line interface: RS232, transceiver off until the port is configured.
  HAL_GPIO_WritePin(GPIOA, HOST_RS4XX_SEL_Pin | HOST_AUX_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOF, HOST_HALF_DUPLEX_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOF, HOST_XCVR_OFF_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOE, RUN_LED_Pin, GPIO_PIN_SET);
  // The levels were written above, while the pins were not yet outputs, so each line starts at its
  // chosen level without a glitch.
  GPIO_InitTypeDef out{};
  out.Mode = GPIO_MODE_OUTPUT_PP;
  out.Pull = GPIO_NOPULL;
  out.Speed = GPIO_SPEED_FREQ_LOW;
  out.Pin = HOST_RS4XX_SEL_Pin | HOST_AUX_Pin;
  HAL_GPIO_Init(GPIOA, &out);
  out.Pin = HOST_HALF_DUPLEX_Pin | HOST_XCVR_OFF_Pin;
  HAL_GPIO_Init(GPIOF, &out);
  out.Pin = RUN_LED_Pin;
  HAL_GPIO_Init(GPIOE, &out);
  GPIO_InitTypeDef in{};
  in.Mode = GPIO_MODE_INPUT;
  in.Pull = GPIO_NOPULL;
  in.Pin = USB_VBUS_SENSE_Pin;
  HAL_GPIO_Init(GPIOA, &in);
  in.Pin = WAKE_Pin;
  HAL_GPIO_Init(GPIOC, &in);
  in.Pin = CFG_RESET_Pin;
  in.Pull = GPIO_PULLUP;
  HAL_GPIO_Init(GPIOE, &in);
  in.Pin = EXT_SUPPLY_SENSE_Pin;
  // The struct is reused from pin to pin, so the pull-up chosen for CFG_RESET_Pin must be taken
  // back here.
  in.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOF, &in);
}

void MX_DMA_Init() {
  __HAL_RCC_DMAMUX1_CLK_ENABLE();
  __HAL_RCC_DMA1_CLK_ENABLE();
  __HAL_RCC_DMA2_CLK_ENABLE();
}

void MX_OCTOSPI1_Init() {
  // The memories' own set-up runs in the volume start-up; here only the port.
  hospi1.Instance = OCTOSPI1;
  if (HAL_OSPI_Init(&hospi1) != HAL_OK) Error_Handler();
}

void MX_RTC_Init() {
  hrtc.Instance = RTC;
  hrtc.Init.HourFormat = RTC_HOURFORMAT_24;
  // (127 + 1) * (255 + 1) = 32768, so a 32.768 kHz clock yields one calendar tick per second.
  hrtc.Init.AsynchPrediv = 127;
  hrtc.Init.SynchPrediv = 255;
  hrtc.Init.OutPut = RTC_OUTPUT_DISABLE;
  hrtc.Init.OutPutRemap = RTC_OUTPUT_REMAP_NONE;
  hrtc.Init.OutPutPolarity = RTC_OUTPUT_POLARITY_HIGH;
  hrtc.Init.OutPutType = RTC_OUTPUT_TYPE_OPENDRAIN;
  if (HAL_RTC_Init(&hrtc) != HAL_OK) Error_Handler();
}

void MX_CRC_Init() {
  // CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, bytes.
  hcrc.Instance = CRC;
  // With both defaults disabled the unit takes the polynomial and start value given below. As a
  // check, the ASCII digits 123456789 must give 0x31C3.
  hcrc.Init.DefaultPolynomialUse = DEFAULT_POLYNOMIAL_DISABLE;
  hcrc.Init.DefaultInitValueUse = DEFAULT_INIT_VALUE_DISABLE;
  hcrc.Init.GeneratingPolynomial = 0x1021;
  hcrc.Init.CRCLength = CRC_POLYLENGTH_16B;
  hcrc.Init.InitValue = 0;
  hcrc.Init.InputDataInversionMode = CRC_INPUTDATA_INVERSION_NONE;
  hcrc.Init.OutputDataInversionMode = CRC_OUTPUTDATA_INVERSION_DISABLE;
  hcrc.InputDataFormat = CRC_INPUTDATA_FORMAT_BYTES;
  if (HAL_CRC_Init(&hcrc) != HAL_OK) Error_Handler();
}

void MX_TIM16_Init() {
  htim16.Instance = TIM16;
  htim16.Init.Prescaler = 0;
  htim16.Init.CounterMode = TIM_COUNTERMODE_UP;
  // Undivided at 12.5 MHz, the counter wraps after 65536 counts, about 5.24 ms. The base init does
  // not start it.
  htim16.Init.Period = 65535;
  htim16.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  htim16.Init.RepetitionCounter = 0;
  htim16.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
  if (HAL_TIM_Base_Init(&htim16) != HAL_OK) Error_Handler();
}

void MX_LPUART1_UART_Init() {
  hlpuart1.Instance = LPUART1;
  hlpuart1.Init.BaudRate = 115200;
  hlpuart1.Init.WordLength = UART_WORDLENGTH_8B;
  hlpuart1.Init.StopBits = UART_STOPBITS_1;
  hlpuart1.Init.Parity = UART_PARITY_NONE;
  hlpuart1.Init.Mode = UART_MODE_TX_RX;
  hlpuart1.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  if (HAL_UART_Init(&hlpuart1) != HAL_OK) Error_Handler();
}

// The independent watchdog cannot be stopped by software once started, so main calls this after
// the other peripherals; from here on a refresh is due within each period.
void MX_IWDG_Init() {
  // 128 x 1000 / 32 kHz = 4 s.
  hiwdg.Instance = IWDG;
  hiwdg.Init.Prescaler = IWDG_PRESCALER_128;
  hiwdg.Init.Window = IWDG_WINDOW_DISABLE;
  hiwdg.Init.Reload = 1000;
  if (HAL_IWDG_Init(&hiwdg) != HAL_OK) Error_Handler();
}

HAL_StatusTypeDef UART_RX_DMA_with_Character_It(UART_HandleTypeDef* huart, uint8_t* buf,
                                                uint16_t size, uint8_t match) {
  const HAL_StatusTypeDef status = HAL_UART_Receive_DMA(huart, buf, size);
  // The match character can only be written with the UART disabled.
  // (Register writes spelled out: the HAL's enable macros use compound
  // assignment on volatile registers.)
  huart->Instance->CR1 = huart->Instance->CR1 & ~USART_CR1_UE;
  // The match field is the top byte of CR2 and is emptied before the new value goes in: a line
  // feed, 0x0A, becomes 0x0A000000.
  huart->Instance->CR2 =
      (huart->Instance->CR2 & ~USART_CR2_ADD) | (static_cast<uint32_t>(match) << USART_CR2_ADD_Pos);
  // A match flag left from earlier text would fire the interrupt as soon as it is enabled, so it
  // is cleared first.
  __HAL_UART_CLEAR_FLAG(huart, UART_CLEAR_CMF);
  __HAL_UART_ENABLE_IT(huart, UART_IT_CM);
  huart->Instance->CR1 = huart->Instance->CR1 | USART_CR1_UE;
  return status;
}

namespace {

// The interrupt line of a UART, or none for LPUART1 (not interrupt driven).
bool uartIrq(const UART_HandleTypeDef* huart, IRQn_Type* irq) {
  const USART_TypeDef* u = huart->Instance;
  if (u == USART1) {
    *irq = USART1_IRQn;
  } else if (u == USART2) {
    *irq = USART2_IRQn;
  } else if (u == USART3) {
    *irq = USART3_IRQn;
  } else if (u == UART4) {
    *irq = UART4_IRQn;
  } else if (u == UART5) {
    *irq = UART5_IRQn;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Every UART runs its interrupt at priority 5.
void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  IRQn_Type irq;
  if (!uartIrq(huart, &irq)) return;
  // Handlers on these lines call the RTOS, for example to release the GNSS poll semaphore, so this
  // priority must not be more urgent than configMAX_SYSCALL_INTERRUPT_PRIORITY.
  HAL_NVIC_SetPriority(irq, 5, 0);
  HAL_NVIC_EnableIRQ(irq);
}

void HAL_UART_MspDeInit(UART_HandleTypeDef* huart) {
  IRQn_Type irq;
  if (uartIrq(huart, &irq)) HAL_NVIC_DisableIRQ(irq);
}

namespace {

// The character-match receivers: the match flag first, then the HAL.
void matchIrq(UART_HandleTypeDef* huart, void (*onMatch)()) {
  if (__HAL_UART_GET_FLAG(huart, UART_FLAG_CMF) && __HAL_UART_GET_IT_SOURCE(huart, UART_IT_CM)) {
    // Cleared before the callback so that a match arriving during it raises the interrupt again.
    // Left set, the flag would keep the interrupt asserted without end.
    __HAL_UART_CLEAR_FLAG(huart, UART_CLEAR_CMF);
    onMatch();
  }
  HAL_UART_IRQHandler(huart);
}

}  // namespace

void USART3_IRQHandler(void) {
  matchIrq(&huart3, gnssRxTerminatingCharacter);
}
void UART4_IRQHandler(void) {
  matchIrq(&huart4, iridRxTerminatingCharacterA);
}
void UART5_IRQHandler(void) {
  matchIrq(&huart5, gnssRxTerminatingCharacter);
}
void USART1_IRQHandler(void) {
  HAL_UART_IRQHandler(&huart1);
}
void USART2_IRQHandler(void) {
  HAL_UART_IRQHandler(&huart2);
}

void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart) {
  if (huart->Instance == USART2) {
    userSerialOutCmplt();
  } else if (huart->Instance == USART1) {
    bleOutCmplt();
  }
}

// With circular DMA this fires each time the buffer's end is reached while reception carries on;
// the GNSS callback uses it to count laps of the ring.
void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart) {
  if (huart->Instance == UART5 || huart->Instance == USART3) gnssRxDmaWrapped(huart);
  if (huart->Instance == USART1) bleRxDmaWrapped();
}

// The HAL aborts DMA reception on a line error before calling this, so each receiver has to be
// started again. The GNSS hook only marks its port and wakes the poll task, which restarts
// reception outside the interrupt.
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart) {
  if (huart->Instance == UART4) {
    iridRxStartDMAHandlerA();
  } else if (huart->Instance == UART5 || huart->Instance == USART3) {
    gnssRxUartError(huart);
  } else if (huart->Instance == USART1) {
    bleRxStartDMAReceive();
  } else if (huart->Instance == USART2) {
    userSerialRxStartReceive();
  }
}
