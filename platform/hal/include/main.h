// The firmware's shared peripheral handles and pin names, as in a Cube
// project. The handles are defined by the firmware (core); MX_*_Init set them
// up.
#pragma once

#include "stm32l4xx_hal.h"

extern UART_HandleTypeDef huart1;  // BLE module
extern UART_HandleTypeDef huart2;  // host serial port
extern UART_HandleTypeDef huart3;  // STL receiver
extern UART_HandleTypeDef huart4;  // Iridium modem
extern UART_HandleTypeDef huart5;  // M10 receiver
extern UART_HandleTypeDef hlpuart1;
#if __has_include("stm32l4xx_hal_ospi.h")
extern OSPI_HandleTypeDef hospi1;
#endif
extern RTC_HandleTypeDef hrtc;
extern CRC_HandleTypeDef hcrc;
extern IWDG_HandleTypeDef hiwdg;
extern TIM_HandleTypeDef htim6;
extern TIM_HandleTypeDef htim7;
extern TIM_HandleTypeDef htim16;
extern I2C_HandleTypeDef hi2c1;
extern I2C_HandleTypeDef hi2c2;
extern I2C_HandleTypeDef hi2c3;
extern ADC_HandleTypeDef hadc1;

// Interrupts off, then spin until a reset (the watchdog's, once it runs).
extern "C" void Error_Handler(void);

// ---- pins (port, pin) ----
#define HOST_DE_Pin GPIO_PIN_1  // USART2 RTS used as driver enable
#define HOST_DE_GPIO_Port GPIOA
#define HOST_RS4XX_SEL_Pin GPIO_PIN_6  // high: RS4XX line interface
#define HOST_RS4XX_SEL_GPIO_Port GPIOA
#define HOST_AUX_Pin GPIO_PIN_5
#define HOST_AUX_GPIO_Port GPIOA
#define USB_VBUS_SENSE_Pin GPIO_PIN_9  // high while USB supplies power
#define USB_VBUS_SENSE_GPIO_Port GPIOA
#define WAKE_Pin GPIO_PIN_13  // deep-sleep wake input
#define WAKE_GPIO_Port GPIOC
#define RUN_LED_Pin GPIO_PIN_3  // lit while low
#define RUN_LED_GPIO_Port GPIOE
#define CFG_RESET_Pin GPIO_PIN_5  // low at start: factory user configuration
#define CFG_RESET_GPIO_Port GPIOE
#define MEM_SEL_Pin GPIO_PIN_5  // OCTOSPI memory select: low flash, high PSRAM
#define MEM_SEL_GPIO_Port GPIOF
#define EXT_SUPPLY_SENSE_Pin GPIO_PIN_12  // high while the external supply is present
#define EXT_SUPPLY_SENSE_GPIO_Port GPIOF
#define HOST_HALF_DUPLEX_Pin GPIO_PIN_14  // high: half duplex
#define HOST_HALF_DUPLEX_GPIO_Port GPIOF
#define HOST_XCVR_OFF_Pin GPIO_PIN_15  // high: host transceiver off
#define HOST_XCVR_OFF_GPIO_Port GPIOF
