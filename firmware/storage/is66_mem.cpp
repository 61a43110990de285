/*
 * Builds quad-line PSRAM commands and sends them through the shared OSPI routines, repeating
 * failed transfers. Both entry points go through withRetries, which checks the range before
 * anything reaches the bus. Each attempt takes and releases the bus inside the lfsQspiBd call, so
 * it is free during pauses. Transfers are not split here; psramCopy does that for its callers.
 */
#include "is66_mem.h"

#include "lfs-qspi-bd.h"

namespace {

constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kRange = 2;
constexpr int kAttempts = 10;
constexpr std::uint32_t kRetryPauseMs = 2;
constexpr std::uint8_t kQuadIoRead = 0xEB;
constexpr std::uint8_t kQuadWrite = 0x38;
constexpr std::uint8_t kSelectPsram = 1;

// The 64-bit sum cannot wrap. Ending exactly at the top is refused too: 0x3FFE00 + 512 fails, +
// 511 passes.
bool outOfRange(std::uint32_t address, std::uint32_t length) {
  return std::uint64_t{address} + length >= kIs66Size;
}

void quadCommand(OSPI_RegularCmdTypeDef* cmd, std::uint8_t instruction, std::uint32_t address,
                 std::uint32_t length, std::uint32_t dummy) {
  lfsQspiBd_initOspiCmd(cmd, instruction);
  cmd->AddressMode = HAL_OSPI_ADDRESS_4_LINES;
  cmd->AddressSize = HAL_OSPI_ADDRESS_24_BITS;
  cmd->Address = address;
  cmd->DataMode = HAL_OSPI_DATA_4_LINES;
  cmd->NbData = length;
  cmd->DummyCycles = dummy;
}

// One PSRAM transfer with up to kAttempts tries, pausing between them; a
// range check first, and nothing on the bus for a zero length.
template <class Transfer>
std::uint32_t withRetries(std::uint32_t address, std::uint32_t length, Transfer transfer) {
  if (outOfRange(address, length)) {
    return kRange;
  }
  if (length == 0) {
    return kOk;
  }
  std::uint32_t rc = kOk;
  // Ten tries have nine pauses between them. In an interrupt the pause returns at once, so the
  // tries follow directly.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    rc = transfer();
    if (rc == kOk) {
      break;
    }
    if (attempt < kAttempts) {
      lfsQspiBdPause(kRetryPauseMs);
    }
  }
  return rc;
}

}  // namespace

std::uint32_t IS66_ReadRaw(OSPI_HandleTypeDef* hospi, std::uint8_t* buffer, std::uint32_t length,
                           std::uint32_t address) {
  // The command is rebuilt for every attempt, so a retry starts from fresh fields.
  return withRetries(address, length, [&] {
    OSPI_RegularCmdTypeDef cmd;
    quadCommand(&cmd, kQuadIoRead, address, length, 6);
    return lfsQspiBd_OspiCmdReceive(hospi, &cmd, buffer, "IS66 quad read", kSelectPsram);
  });
}

std::uint32_t IS66_ProgramRaw(OSPI_HandleTypeDef* hospi, const std::uint8_t* buffer,
                              std::uint32_t length, std::uint32_t address) {
  return withRetries(address, length, [&] {
    OSPI_RegularCmdTypeDef cmd;
    quadCommand(&cmd, kQuadWrite, address, length, 0);
    return lfsQspiBd_OspiCmdTransmit(hospi, &cmd, buffer, "IS66 quad write", kSelectPsram);
  });
}
