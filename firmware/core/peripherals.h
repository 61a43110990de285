// Peripheral set-up of the reset sequence and the interrupt hooks. The
// handles themselves are declared in main.h.
#pragma once

#include <cstdint>

#include "stm32l4xx_hal.h"

// 100 MHz from the 25 MHz crystal; a failure halts in Error_Handler.
void SystemClock_Config();
void MX_GPIO_Init();
void MX_DMA_Init();
void MX_OCTOSPI1_Init();
void MX_RTC_Init();
void MX_CRC_Init();
void MX_TIM16_Init();
void MX_LPUART1_UART_Init();
void MX_IWDG_Init();

// Starts circular DMA reception into `buf` with the character-match
// interrupt on `match`.
HAL_StatusTypeDef UART_RX_DMA_with_Character_It(UART_HandleTypeDef* huart, uint8_t* buf,
                                                uint16_t size, uint8_t match);
