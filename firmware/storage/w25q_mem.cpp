#include "w25q_mem.h"

#include "lfs-qspi-bd.h"

const std::uint8_t rdStatusInst[4] = {0x00, 0x05, 0x35, 0x15};
const std::uint8_t wrStatusInst[4] = {0x00, 0x01, 0x31, 0x11};
const std::uint8_t w25q_expectedStatus[4] = {0x00, 0x00, 0x02, 0x60};

namespace {

constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kRange = 2;
constexpr std::uint32_t kBus = 4;
constexpr std::uint32_t kTimeoutMs = 5000;

constexpr std::uint8_t kWriteEnable = 0x06;
constexpr std::uint8_t kReleasePowerDown = 0xAB;
constexpr std::uint8_t kFastReadQuadIo = 0xEB;
constexpr std::uint8_t kQuadPageProgram = 0x32;
constexpr std::uint8_t kSectorErase = 0x20;
constexpr std::uint8_t kChipErase = 0xC7;
constexpr std::uint8_t kSelectFlash = 0;

// A chip that stays busy far past its datasheet maximum (page program 3 ms,
// status write 15 ms, sector erase 400 ms; chip erase 200 s) is taken as
// broken: a missing or stuck chip reads BUSY forever, and an unbounded poll
// would hang start-up with the watchdog still fed by the idle task.
constexpr std::uint32_t kBusyLimitUs = 5'000'000;
constexpr std::uint32_t kChipEraseLimitUs = 400'000'000;
// A task sleeps 1 ms between polls; an interrupt cannot, and polls back to
// back, each status read taking about a microsecond.
constexpr std::uint32_t kSleptPollUs = 1000;
constexpr std::uint32_t kTightPollUs = 1;

enum class Wait { kReady, kReadFailed, kStuck };

std::uint32_t readStatus(OSPI_HandleTypeDef* hospi, int reg, std::uint8_t* value) {
  OSPI_RegularCmdTypeDef cmd;
  lfsQspiBd_initOspiCmd(&cmd, rdStatusInst[reg]);
  cmd.DataMode = HAL_OSPI_DATA_1_LINE;
  cmd.NbData = 1;
  return lfsQspiBd_OspiCmdReceive(hospi, &cmd, value, "W25Q read status", kSelectFlash);
}

// Polls BUSY (status register 1 bit 0). A failed status read ends the wait
// and the operation goes on.
Wait waitWhileBusy(OSPI_HandleTypeDef* hospi, std::uint32_t limitUs = kBusyLimitUs) {
  std::uint32_t waitedUs = 0;
  for (;;) {
    std::uint8_t sr1 = 0;
    if (readStatus(hospi, 1, &sr1) != kOk) {
      return Wait::kReadFailed;
    }
    if ((sr1 & 0x01) == 0) {
      return Wait::kReady;
    }
    if (waitedUs >= limitUs) {
      return Wait::kStuck;
    }
    waitedUs += lfsQspiBdPause(1) ? kSleptPollUs : kTightPollUs;
  }
}

// Sends an instruction (and maybe a 24-bit address on one line) without data.
std::uint32_t instructionOnly(OSPI_HandleTypeDef* hospi, std::uint8_t instruction, bool withAddress,
                              std::uint32_t address, std::uint32_t pauseMs) {
  OSPI_RegularCmdTypeDef cmd;
  lfsQspiBd_initOspiCmd(&cmd, instruction);
  if (withAddress) {
    cmd.AddressMode = HAL_OSPI_ADDRESS_1_LINE;
    cmd.AddressSize = HAL_OSPI_ADDRESS_24_BITS;
    cmd.Address = address;
  }
  if (lfsQspiBdGetQspiBdSem() == 0) {
    return kBus;
  }
  lfsQspiBdSelect(kSelectFlash);
  const bool ok = HAL_OSPI_Command(hospi, &cmd, kTimeoutMs) == HAL_OK;
  if (pauseMs != 0) {
    lfsQspiBdPause(pauseMs);
  }
  lfsQspiBdReleaseQspiBdSem();
  return ok ? kOk : kBus;
}

std::uint32_t writeEnable(OSPI_HandleTypeDef* hospi) {
  return instructionOnly(hospi, kWriteEnable, false, 0, 1);
}

}  // namespace

std::uint32_t W25Q_ReadStatusStruct(OSPI_HandleTypeDef* hospi, W25Q_Status* status) {
  std::uint8_t v[3] = {};
  std::uint32_t rc = kOk;
  for (int reg = 1; reg <= 3; ++reg) {
    const std::uint32_t r = readStatus(hospi, reg, &v[reg - 1]);
    if (rc == kOk) {
      rc = r;
    }
  }
  if (status != nullptr) {
    *status = W25Q_Status{.sr1 = v[0], .sr2 = v[1], .sr3 = v[2]};
  }
  return rc;
}

std::uint32_t W25Q_Init(OSPI_HandleTypeDef* hospi) {
  OSPI_RegularCmdTypeDef cmd;
  lfsQspiBd_initOspiCmd(&cmd, kReleasePowerDown);
  cmd.AddressMode = HAL_OSPI_ADDRESS_1_LINE;
  cmd.AddressSize = HAL_OSPI_ADDRESS_24_BITS;
  cmd.Address = 0;
  cmd.DataMode = HAL_OSPI_DATA_1_LINE;
  cmd.NbData = 1;
  std::uint8_t id = 0;
  std::uint32_t rc =
      lfsQspiBd_OspiCmdReceive(hospi, &cmd, &id, "W25Q release power-down", kSelectFlash);
  if (rc != kOk) {
    return rc;
  }

  // Every register is attempted; the first failure is what start-up reports,
  // so that a chip left write-protected does not pass as healthy.
  std::uint32_t firstFailure = kOk;
  for (int reg = 1; reg <= 3; ++reg) {
    std::uint8_t value = 0;
    rc = readStatus(hospi, reg, &value);
    if (rc == kOk && value != w25q_expectedStatus[reg]) {
      rc = waitWhileBusy(hospi) == Wait::kStuck ? kBus : kOk;
      if (rc == kOk) {
        rc = writeEnable(hospi);
      }
      if (rc == kOk) {
        OSPI_RegularCmdTypeDef wr;
        lfsQspiBd_initOspiCmd(&wr, wrStatusInst[reg]);
        wr.DataMode = HAL_OSPI_DATA_1_LINE;
        wr.NbData = 1;
        const std::uint8_t expected = w25q_expectedStatus[reg];
        rc = lfsQspiBd_OspiCmdTransmit(hospi, &wr, &expected, "W25Q write status", kSelectFlash);
      }
    }
    if (firstFailure == kOk) {
      firstFailure = rc;
    }
  }
  if (firstFailure != kOk) {
    return firstFailure;
  }
  return W25Q_ReadStatusStruct(hospi, nullptr);
}

std::uint32_t W25Q_ReadRaw(OSPI_HandleTypeDef* hospi, std::uint8_t* buffer, std::uint32_t length,
                           std::uint32_t address) {
  if (std::uint64_t{address} + length > kW25qSize) {
    return kRange;
  }
  if (length == 0) {
    return kOk;
  }
  if (waitWhileBusy(hospi) == Wait::kStuck) {
    return kBus;
  }
  OSPI_RegularCmdTypeDef cmd;
  lfsQspiBd_initOspiCmd(&cmd, kFastReadQuadIo);
  cmd.AddressMode = HAL_OSPI_ADDRESS_4_LINES;
  cmd.AddressSize = HAL_OSPI_ADDRESS_24_BITS;
  cmd.Address = address;
  cmd.DataMode = HAL_OSPI_DATA_4_LINES;
  cmd.NbData = length;
  cmd.DummyCycles = 6;
  return lfsQspiBd_OspiCmdReceive(hospi, &cmd, buffer, "W25Q quad read", kSelectFlash);
}

std::uint32_t W25Q_ProgramRaw(OSPI_HandleTypeDef* hospi, const std::uint8_t* buffer,
                              std::uint32_t length, std::uint32_t address) {
  // Past the page end the chip wraps to the page start and overwrites data
  // already there.
  if (std::uint64_t{address} + length > kW25qSize ||
      (length != 0 && address / kW25qPageSize != (address + length - 1) / kW25qPageSize)) {
    return kRange;
  }
  if (length == 0) {
    return kOk;
  }
  if (waitWhileBusy(hospi) == Wait::kStuck) {
    return kBus;
  }
  if (writeEnable(hospi) != kOk) {
    return kBus;
  }
  OSPI_RegularCmdTypeDef cmd;
  lfsQspiBd_initOspiCmd(&cmd, kQuadPageProgram);
  cmd.AddressMode = HAL_OSPI_ADDRESS_1_LINE;
  cmd.AddressSize = HAL_OSPI_ADDRESS_24_BITS;
  cmd.Address = address;
  cmd.DataMode = HAL_OSPI_DATA_4_LINES;
  cmd.NbData = length;
  if (lfsQspiBd_OspiCmdTransmit(hospi, &cmd, buffer, "W25Q page program", kSelectFlash) != kOk) {
    return kBus;
  }
  return waitWhileBusy(hospi) == Wait::kStuck ? kBus : kOk;
}

std::uint32_t W25Q_EraseSector(OSPI_HandleTypeDef* hospi, std::uint32_t sector) {
  if (sector >= kW25qSectorCount) {
    return kRange;
  }
  if (waitWhileBusy(hospi) == Wait::kStuck) {
    return kBus;
  }
  if (writeEnable(hospi) != kOk) {
    return kBus;
  }
  if (instructionOnly(hospi, kSectorErase, true, sector * kW25qSectorSize, 0) != kOk) {
    return kBus;
  }
  return waitWhileBusy(hospi) == Wait::kStuck ? kBus : kOk;
}

std::uint32_t W25Q_EraseChip(OSPI_HandleTypeDef* hospi) {
  if (waitWhileBusy(hospi) == Wait::kStuck) {
    return kBus;
  }
  if (writeEnable(hospi) != kOk) {
    return kBus;
  }
  if (instructionOnly(hospi, kChipErase, false, 0, 0) != kOk) {
    return kBus;
  }
  return waitWhileBusy(hospi, kChipEraseLimitUs) == Wait::kStuck ? kBus : kOk;
}
