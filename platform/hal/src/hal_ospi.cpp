// OCTOSPI stand-in: regular commands in indirect mode, routed by the memory
// select line to the chip model attached at that level.
#include <array>
#include <cstring>

#include "ospi_sim.h"
#include "stm32l4xx_hal.h"

// Passes OCTOSPI commands to chip models, one for each level of the memory select line.
// HAL_OSPI_Command samples that line; a command without data goes to the chip at once, while one
// with data is stored in the handle, which then waits in CMD_CFG for Transmit, Receive or
// AutoPolling. These use the stored select level, so moving the line between command and data does
// not redirect the transfer. With no chip attached, commands and writes succeed and reads return
// 0xFF.
struct OCTOSPI_TypeDef_s {
  int index;
};

namespace {

OCTOSPI_TypeDef_s octospi1{1};
OCTOSPI_TypeDef_s octospi2{2};

// Indexed by select level. The pointers are not owned, and null means no chip at that level.
std::array<ospi_sim::Device*, 2> devices{};

// The output latch, not the pin: the line is an output the MCU drives.
int readSelectFromGpio() {
  return (static_cast<uint32_t>(GPIOF->ODR) & GPIO_PIN_5) != 0 ? 1 : 0;
}

// Stays non-null, because setSelectReader swaps a null for the default; HAL_OSPI_Command calls it
// without a check.
ospi_sim::SelectReader selectReader = readSelectFromGpio;

bool hasData(const OSPI_RegularCmdTypeDef& cmd) {
  return cmd.DataMode != HAL_OSPI_DATA_NONE;
}

// Returning to READY drops the failed transfer, so the caller can issue a new command without an
// abort.
HAL_StatusTypeDef fail(OSPI_HandleTypeDef* hospi, uint32_t error) {
  hospi->ErrorCode |= error;
  hospi->State = HAL_OSPI_STATE_READY;
  return HAL_ERROR;
}

bool ready(const OSPI_HandleTypeDef* hospi) {
  return hospi != nullptr && hospi->State == HAL_OSPI_STATE_READY;
}

}  // namespace

OCTOSPI_TypeDef* const OCTOSPI1 = &octospi1;
OCTOSPI_TypeDef* const OCTOSPI2 = &octospi2;

namespace ospi_sim {

void attach(int selectLevel, Device* dev) {
  // Folding any non-zero level to 1 keeps the index in range, so at() does not throw. A null dev
  // detaches the chip.
  devices.at(selectLevel != 0 ? 1 : 0) = dev;
}
Device* attached(int selectLevel) {
  return devices.at(selectLevel != 0 ? 1 : 0);
}
void setSelectReader(SelectReader reader) {
  selectReader = reader != nullptr ? reader : readSelectFromGpio;
}

}  // namespace ospi_sim

extern "C" {

HAL_StatusTypeDef HAL_OSPI_Init(OSPI_HandleTypeDef* hospi) {
  if (hospi == nullptr || hospi->Instance == nullptr) {
    return HAL_ERROR;
  }
  // Works from any state, so it also discards a command still waiting for its data phase.
  hospi->ErrorCode = HAL_OSPI_ERROR_NONE;
  hospi->State = HAL_OSPI_STATE_READY;
  std::memset(&hospi->PendingCmd, 0, sizeof hospi->PendingCmd);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_OSPI_DeInit(OSPI_HandleTypeDef* hospi) {
  if (hospi == nullptr) {
    return HAL_ERROR;
  }
  hospi->State = HAL_OSPI_STATE_RESET;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_OSPI_Command(OSPI_HandleTypeDef* hospi, OSPI_RegularCmdTypeDef* cmd,
                                   uint32_t /*Timeout*/) {
  if (hospi == nullptr || cmd == nullptr) {
    return HAL_ERROR;
  }
  // A command configured but never followed by its data phase leaves the
  // peripheral waiting; the real HAL then refuses the next command as busy.
  if (hospi->State == HAL_OSPI_STATE_CMD_CFG) {
    hospi->ErrorCode |= HAL_OSPI_ERROR_INVALID_SEQUENCE;
    return HAL_BUSY;
  }
  // Catches a handle that was not initialised or is inside a transfer. The error is added to those
  // already recorded, as ErrorCode is wiped only once a command passes these checks.
  if (!ready(hospi)) {
    hospi->ErrorCode |= HAL_OSPI_ERROR_INVALID_SEQUENCE;
    return HAL_ERROR;
  }
  // With no instruction, address or data there would be nothing to put on the bus.
  if (cmd->InstructionMode == HAL_OSPI_INSTRUCTION_NONE &&
      cmd->AddressMode == HAL_OSPI_ADDRESS_NONE && !hasData(*cmd)) {
    hospi->ErrorCode |= HAL_OSPI_ERROR_INVALID_PARAM;
    return HAL_ERROR;
  }
  hospi->ErrorCode = HAL_OSPI_ERROR_NONE;
  const uint32_t select = static_cast<uint32_t>(selectReader());
  if (hasData(*cmd)) {
    if (cmd->NbData == 0) {
      hospi->ErrorCode |= HAL_OSPI_ERROR_INVALID_PARAM;
      return HAL_ERROR;
    }
    // Copied by value, so the caller may reuse its command struct before the data phase.
    hospi->PendingCmd = *cmd;
    hospi->PendingSelect = select;
    hospi->XferSize = cmd->NbData;
    hospi->XferCount = cmd->NbData;
    hospi->State = HAL_OSPI_STATE_CMD_CFG;
    return HAL_OK;
  }
  ospi_sim::Device* dev = ospi_sim::attached(static_cast<int>(select));
  // A chip model that refuses the command shows up as a time-out.
  if (dev != nullptr && !dev->command(*cmd)) {
    return fail(hospi, HAL_OSPI_ERROR_TIMEOUT);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_OSPI_Transmit(OSPI_HandleTypeDef* hospi, uint8_t* pData,
                                    uint32_t /*Timeout*/) {
  if (hospi == nullptr || pData == nullptr) {
    return HAL_ERROR;
  }
  if (hospi->State != HAL_OSPI_STATE_CMD_CFG) {
    hospi->ErrorCode |= HAL_OSPI_ERROR_INVALID_SEQUENCE;
    return HAL_ERROR;
  }
  // The length comes from the command's NbData, not from an argument, so pData must hold at least
  // that many bytes.
  hospi->State = HAL_OSPI_STATE_BUSY_TX;
  ospi_sim::Device* dev = ospi_sim::attached(static_cast<int>(hospi->PendingSelect));
  if (dev != nullptr && !dev->transmit(hospi->PendingCmd, pData, hospi->XferSize)) {
    return fail(hospi, HAL_OSPI_ERROR_TIMEOUT);
  }
  // Zeroed only on success; after a failure XferCount still holds the full length.
  hospi->XferCount = 0;
  hospi->State = HAL_OSPI_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_OSPI_Receive(OSPI_HandleTypeDef* hospi, uint8_t* pData,
                                   uint32_t /*Timeout*/) {
  if (hospi == nullptr || pData == nullptr) {
    return HAL_ERROR;
  }
  if (hospi->State != HAL_OSPI_STATE_CMD_CFG) {
    hospi->ErrorCode |= HAL_OSPI_ERROR_INVALID_SEQUENCE;
    return HAL_ERROR;
  }
  hospi->State = HAL_OSPI_STATE_BUSY_RX;
  ospi_sim::Device* dev = ospi_sim::attached(static_cast<int>(hospi->PendingSelect));
  if (dev == nullptr) {
    std::memset(pData, 0xFF, hospi->XferSize);
  } else if (!dev->receive(hospi->PendingCmd, pData, hospi->XferSize)) {
    return fail(hospi, HAL_OSPI_ERROR_TIMEOUT);
  }
  hospi->XferCount = 0;
  hospi->State = HAL_OSPI_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_OSPI_AutoPolling(OSPI_HandleTypeDef* hospi, OSPI_AutoPollingTypeDef* cfg,
                                       uint32_t Timeout) {
  // Needs a prior command with a data phase. The limit of four bytes comes from packing the status
  // into one 32-bit value.
  if (hospi == nullptr || cfg == nullptr || hospi->State != HAL_OSPI_STATE_CMD_CFG ||
      hospi->XferSize == 0 || hospi->XferSize > 4) {
    return HAL_ERROR;
  }
  // The same command is repeated in each round. The state stays CMD_CFG meanwhile, so another
  // command on this handle is answered with HAL_BUSY.
  const OSPI_RegularCmdTypeDef cmd = hospi->PendingCmd;
  const uint32_t select = hospi->PendingSelect;
  const uint32_t start = HAL_GetTick();
  for (;;) {
    std::array<uint8_t, 4> raw{};
    ospi_sim::Device* dev = ospi_sim::attached(static_cast<int>(select));
    if (dev == nullptr) {
      raw.fill(0xFF);
    } else if (!dev->receive(cmd, raw.data(), cmd.NbData)) {
      return fail(hospi, HAL_OSPI_ERROR_TIMEOUT);
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < cmd.NbData; ++i) {
      // The first byte received is the lowest: 0x02, 0x80 becomes 0x8002.
      value |= static_cast<uint32_t>(raw[i]) << (8 * i);
    }
    // OR mode needs one masked bit of Match to be set, the other mode needs all masked bits equal
    // to Match. With Mask 0x03 and Match 0x02, a value of 0x03 passes in OR mode only. Waiting for
    // a bit to clear (Match 0) therefore works only in the other mode.
    const bool match = cfg->MatchMode == HAL_OSPI_MATCH_MODE_OR
                           ? (value & cfg->Mask & cfg->Match) != 0
                           : (value & cfg->Mask) == cfg->Match;
    if (match) {
      hospi->State = HAL_OSPI_STATE_READY;
      return HAL_OK;
    }
    // Tested after the read, so a Timeout of 0 still polls the chip once.
    if (HAL_GetTick() - start >= Timeout) {
      return fail(hospi, HAL_OSPI_ERROR_TIMEOUT);
    }
    HAL_Delay(1);
  }
}

HAL_StatusTypeDef HAL_OSPI_Abort(OSPI_HandleTypeDef* hospi) {
  if (hospi == nullptr) {
    return HAL_ERROR;
  }
  // Frees a handle stuck waiting for its data phase. One in RESET stays there, since it still has
  // to go through HAL_OSPI_Init.
  if (hospi->State != HAL_OSPI_STATE_RESET) {
    hospi->State = HAL_OSPI_STATE_READY;
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_OSPIM_Config(OSPI_HandleTypeDef* hospi, OSPIM_CfgTypeDef* cfg,
                                   uint32_t /*Timeout*/) {
  return hospi == nullptr || cfg == nullptr ? HAL_ERROR : HAL_OK;
}

uint32_t HAL_OSPI_GetError(const OSPI_HandleTypeDef* hospi) {
  return hospi->ErrorCode;
}
uint32_t HAL_OSPI_GetState(const OSPI_HandleTypeDef* hospi) {
  return hospi->State;
}

}  // extern "C"
