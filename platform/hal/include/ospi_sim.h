// The wire side of the OCTOSPI stand-in, for the board and the tests: memory
// models attach here, one per level of the memory select line. Firmware never
// includes this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32l4xx_hal.h"

namespace ospi_sim {

// A chip on the port. Each call sees the whole command record as the MCU
// issued it; a model decodes what it understands. Returning false is a bus
// failure: the HAL call reports HAL_ERROR with HAL_OSPI_ERROR_TIMEOUT.
class Device {
 public:
  virtual ~Device() = default;
  // A command without data phase (instruction, maybe address).
  virtual bool command(const OSPI_RegularCmdTypeDef& cmd) = 0;
  // The data phase of a read command: fill `data` with `len` bytes.
  virtual bool receive(const OSPI_RegularCmdTypeDef& cmd, std::uint8_t* data, std::size_t len) = 0;
  // The data phase of a write command.
  virtual bool transmit(const OSPI_RegularCmdTypeDef& cmd, const std::uint8_t* data,
                        std::size_t len) = 0;
};

// Puts `dev` on select level 0 (flash) or 1 (PSRAM); null leaves the level
// empty: the lines float high, so reads return 0xFF and writes go nowhere.
void attach(int selectLevel, Device* dev);
Device* attached(int selectLevel);

// How the port reads the memory select line. By default it reads the output
// latch of port F pin 5 (GPIOF->ODR); a test may substitute.
using SelectReader = int (*)();
void setSelectReader(SelectReader reader);

}  // namespace ospi_sim
