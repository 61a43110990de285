// Command layer of the W25Q 16 MiB quad-SPI NOR flash (IC9): 4096 sectors of
// 4 KiB, 256-byte pages, 24-bit addresses. Volume A is 0x000000-0xBFFFFF, the
// raw USB disk 0xC00000-0xFFFFFF.
//
// Results: 0 success, 2 address or sector out of range, 4 bus failure (no bus
// semaphore, a failed OCTOSPI step, or a chip that stays busy far beyond its
// datasheet maximum). Every operation waits for BUSY to clear first, so an
// erase or program started by one caller is finished before the next command.
// May run in the USB interrupt (mass-storage callbacks); task-level callers
// mask that interrupt around each call.
#pragma once

#include <cstdint>

#include "stm32l4xx_hal.h"

inline constexpr std::uint32_t kW25qSize = 0x1000000;
inline constexpr std::uint32_t kW25qSectorSize = 4096;
inline constexpr std::uint32_t kW25qSectorCount = 4096;
inline constexpr std::uint32_t kW25qPageSize = 256;

// Status registers 1-3 as read.
struct W25Q_Status {
  std::uint8_t sr1;
  std::uint8_t sr2;
  std::uint8_t sr3;
};

// Instruction tables of the status registers; entry 0 is not used.
extern const std::uint8_t rdStatusInst[4];
extern const std::uint8_t wrStatusInst[4];
// What start-up requires: no block protection, quad enable, output drivers.
extern const std::uint8_t w25q_expectedStatus[4];

// Start-up: wakes the chip (0xAB), then writes each status register that
// differs from w25q_expectedStatus. 0, or the first failure's code.
std::uint32_t W25Q_Init(OSPI_HandleTypeDef* hospi);

// Quad read of `length` bytes at `address`.
std::uint32_t W25Q_ReadRaw(OSPI_HandleTypeDef* hospi, std::uint8_t* buffer, std::uint32_t length,
                           std::uint32_t address);

// One page program; the data must stay inside one 256-byte page (2 if not).
// Returns once the chip has finished programming.
std::uint32_t W25Q_ProgramRaw(OSPI_HandleTypeDef* hospi, const std::uint8_t* buffer,
                              std::uint32_t length, std::uint32_t address);

// Erases 4 KiB sector `sector` (an index 0-4095, not an address) and waits
// for the erase to finish.
std::uint32_t W25Q_EraseSector(OSPI_HandleTypeDef* hospi, std::uint32_t sector);

// Erases the whole chip; waits for it (tens of seconds).
std::uint32_t W25Q_EraseChip(OSPI_HandleTypeDef* hospi);

// Reads status registers 1, 2 and 3 in that order into `status` (may be null:
// then only the reads are made).
std::uint32_t W25Q_ReadStatusStruct(OSPI_HandleTypeDef* hospi, W25Q_Status* status);
