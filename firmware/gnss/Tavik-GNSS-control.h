// Receiver power and set-up, run by the receive task.
#pragma once

#include <cstdint>

#include "stm32l4xx_hal.h"

// GNSS enabled and the receivers up; the receivers' state has been decided
// once (up, or recorded as disabled).
extern volatile uint8_t bGnssEnabled;
extern volatile uint8_t bGnssInitalised;

// The UARTs given to gnssInit: primary, secondary (or null).
extern UART_HandleTypeDef* gnssPrimaryUart;
extern UART_HandleTypeDef* gnssSecondaryUart;

// Brings the receivers into the configured state: powered with reception
// running while GNSS is enabled, the GNSS supply off while it is disabled.
// Blocks the caller through the receivers' power-up delays.
void gnssLoadConfiguration();
// Switches the GNSS supply line off.
void gnssPowerOff();
