// The QSPI memories as littlefs sees them, and the PSRAM copy routines.
//
// Low-level half: the OCTOSPI command helpers shared by the W25Q flash and
// IS66 PSRAM drivers, with the bus semaphore that serialises every transfer on
// the port. Volume half: the two littlefs volumes (A on the flash, B on the
// PSRAM), their block-device and lock callbacks, and the start-up sequence.
//
// Lock order: lfsQspiLfsMutex (one littlefs call), then the bus semaphore
// (one transfer). Task-level callers mask the USB device interrupt around each
// driver call, because the USB mass-storage callbacks reach the flash from it.
#pragma once

#include <cstdint>

#include "stm32l4xx_hal.h"

// littlefs's own types; lfs.h defines them.
struct lfs;
typedef struct lfs lfs_t;
struct lfs_config;
struct json_object;

// ---- low-level half ----

// The OCTOSPI handle the drivers use; null until lfsQspiBdInit records it.
extern OSPI_HandleTypeDef* thisHospi;

// Clears a command record and sets its instruction, sent on one line. All
// other fields are zero: 8-bit instruction, no address, alternate bytes, data,
// dummy cycles, DTR or DQS; the caller sets what differs.
void lfsQspiBd_initOspiCmd(OSPI_RegularCmdTypeDef* cmd, std::uint8_t instruction);

// One transfer with a data phase: takes the bus semaphore (no limit), drives
// the memory select line to `select` (0 flash, 1 PSRAM), sends the command and
// then receives/transmits its data, each step with a 5000 ms time-out, and
// gives the semaphore back. 0 on success, 4 if the semaphore does not exist or
// a step failed. `opName` is for diagnostics only.
std::uint32_t lfsQspiBd_OspiCmdReceive(OSPI_HandleTypeDef* hospi, OSPI_RegularCmdTypeDef* cmd,
                                       std::uint8_t* buffer, const char* opName,
                                       std::uint8_t select);
std::uint32_t lfsQspiBd_OspiCmdTransmit(OSPI_HandleTypeDef* hospi, OSPI_RegularCmdTypeDef* cmd,
                                        const std::uint8_t* buffer, const char* opName,
                                        std::uint8_t select);

// Bus semaphore around an instruction-only command. The get waits without
// limit (in interrupt context it does not wait) and returns 1, or 0 if the
// semaphore does not exist.
std::uint32_t lfsQspiBdGetQspiBdSem();
void lfsQspiBdReleaseQspiBdSem();

// Pauses `ms` milliseconds in a task and returns true. In an interrupt (the
// USB mass-storage path) it returns false at once: sleeping is impossible
// there, and the HAL tick, at the lowest priority, does not advance inside a
// higher-priority handler, so a timed wait would never end.
bool lfsQspiBdPause(std::uint32_t ms);

// Drives the memory select line (port F pin 5): 0 flash, 1 PSRAM. Only while
// the bus semaphore is held.
void lfsQspiBdSelect(std::uint8_t select);

// Copies `length` bytes from PSRAM `address` into `dest` / from `src` into
// PSRAM, in pieces that never cross a 512-byte boundary, with the USB device
// interrupt masked for the whole copy. 1 on success (also for length 0), 0 if
// a piece failed; pieces already moved stay moved. Task context only.
[[nodiscard]] std::uint8_t lfsQspiBd_memcpyFrom(void* dest, std::uint32_t address,
                                                std::uint32_t length);
[[nodiscard]] std::uint8_t lfsQspiBd_memcpyTo(std::uint32_t address, const void* src,
                                              std::uint32_t length);

// ---- volume half ----

// Volume A: the flash 0x000000-0xBFFFFF, mounted by lfsQspiBdInit for good.
extern lfs_t lfsDiskA;
// Volume B: PSRAM 0x000000-0x0FFFFF, formatted afresh at each start; mounting
// it is the PSRAM's health test.
extern lfs_t lfsDiskB;
extern const struct lfs_config lfsConfigA;
extern const struct lfs_config lfsConfigB;

// The flash answered its start-up set-up / volume B formatted and mounted.
extern std::uint8_t bFlashOk;
extern std::uint8_t bRamOk;

// Block-device callbacks, called by littlefs only. -5 (LFS_ERR_IO) when no
// handle is recorded yet or the driver failed, else 0.
int lfsQspiBdRead(const struct lfs_config* c, std::uint32_t block, std::uint32_t off, void* buffer,
                  std::uint32_t size);
int lfsQspiBdProg(const struct lfs_config* c, std::uint32_t block, std::uint32_t off,
                  const void* buffer, std::uint32_t size);
int lfsQspiBdErase(const struct lfs_config* c, std::uint32_t block);
int lfsQspiBdReadRam(const struct lfs_config* c, std::uint32_t block, std::uint32_t off,
                     void* buffer, std::uint32_t size);
int lfsQspiBdProgRam(const struct lfs_config* c, std::uint32_t block, std::uint32_t off,
                     const void* buffer, std::uint32_t size);
int lfsQspiBdEraseRam(const struct lfs_config* c, std::uint32_t block);
int lfsQspiBdSync(const struct lfs_config* c);

// littlefs lock hooks over lfsQspiLfsMutex (one mutex for both volumes).
// Return 0; do nothing before lfsQspiBdInit.
int lfsQspiBdLock(const struct lfs_config* c);
int lfsQspiBdUnlock(const struct lfs_config* c);

// Start-up, once, in the supervisor task before any other file access:
// creates the locks, records `hospi`, sets up the flash, mounts volume A
// (wiping and formatting it when it is blank or damaged and `formatAllowed`;
// a mount that fails on the bus leads to the recovery reset instead), runs
// the recovery check, and formats and mounts volume B. Returns 0, -5 for a
// null handle, or volume B's mount error. May reset the system with the reason
// "lfsQspiBdRecover".
int lfsQspiBdInit(OSPI_HandleTypeDef* hospi, std::uint8_t formatAllowed);

// Recovery check of volume A: every regular file in the root must open; if
// one does not (or the root cannot be listed), the system is reset with the
// reason "lfsQspiBdRecover". Returns the result of closing the root.
int lfsQspiBdDirList();

// Adds "QSPI": {"IC9": bFlashOk, "IC10": bRamOk} to `report`.
void lfsQspiBdSelfTest(struct json_object* report);
