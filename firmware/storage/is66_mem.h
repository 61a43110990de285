// Command layer of the IS66 4 MiB quad-SPI PSRAM (IC10). No busy state; each
// transfer is tried up to 10 times, 2 ms apart.
//
// Results: 0 success, 2 when address + length is not below 4 MiB, 4 bus
// failure (the last attempt's code). Other subsystems use the PSRAM only
// through lfsQspiBd_memcpyFrom/To (lfs-qspi-bd.h).
#pragma once

#include <cstdint>

#include "stm32l4xx_hal.h"

inline constexpr std::uint32_t kIs66Size = 0x400000;

std::uint32_t IS66_ReadRaw(OSPI_HandleTypeDef* hospi, std::uint8_t* buffer, std::uint32_t length,
                           std::uint32_t address);
std::uint32_t IS66_ProgramRaw(OSPI_HandleTypeDef* hospi, const std::uint8_t* buffer,
                              std::uint32_t length, std::uint32_t address);
