#include "lfs-qspi-bd.h"

#include <json-c/json.h>

#include <cstring>

#include "cmsis_os2.h"
#include "core/Tavik-default-task.h"
#include "is66_mem.h"
#include "lfs.h"
#include "usb/usb_device.h"
#include "w25q_mem.h"

OSPI_HandleTypeDef* thisHospi = nullptr;

lfs_t lfsDiskA;
lfs_t lfsDiskB;
std::uint8_t bFlashOk = 0;
std::uint8_t bRamOk = 0;

namespace {

constexpr std::uint32_t kOspiTimeoutMs = 5000;
constexpr std::uint32_t kDriverOk = 0;
constexpr std::uint32_t kDriverBus = 4;
constexpr std::uint32_t kPsramPiece = 512;
constexpr std::uint32_t kVolumeBBlockSize = 1024;
const char* const kRecoverReason = "lfsQspiBdRecover";
constexpr const char* kFormatDirs[] = {"/cfg", "/fw", "/test", "/device", "/upload"};

osSemaphoreId_t lfsQspiBdSem = nullptr;
osMutexId_t lfsQspiLfsMutex = nullptr;
// Interrupt-level holders that went on without the token (see acquireBus).
// Only the interrupt touches it, and no task runs while it is non-zero.
unsigned busBypassDepth = 0;

std::uint8_t lfsRdBufferA[256];
std::uint8_t lfsWrBufferA[256];
std::uint8_t lfsLookaheadBufferA[64];
std::uint8_t lfsRdBufferB[256];
std::uint8_t lfsWrBufferB[256];
std::uint8_t lfsLookaheadBufferB[64];

// LEDs on port E, active low (indicators own them once the modules run).
constexpr std::uint16_t kRedLedPin = GPIO_PIN_2;
constexpr std::uint16_t kRunLedPin = GPIO_PIN_3;

void setLeds(bool redOn, bool runOn) {
  HAL_GPIO_WritePin(GPIOE, kRedLedPin, redOn ? GPIO_PIN_RESET : GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOE, kRunLedPin, runOn ? GPIO_PIN_RESET : GPIO_PIN_SET);
}

// Takes the bus semaphore without limit. In the USB interrupt the wait is not
// possible: the task-level users mask that interrupt around each driver call,
// so the bus is free whenever it runs, and it goes on even without the token.
bool acquireBus() {
  if (lfsQspiBdSem == nullptr) {
    return false;
  }
  const osStatus_t st = osSemaphoreAcquire(lfsQspiBdSem, osWaitForever);
  if (st == osErrorParameter || st == osErrorISR) {
    if (osSemaphoreAcquire(lfsQspiBdSem, 0) != osOK) {
      ++busBypassDepth;
    }
    return true;
  }
  return st == osOK;
}

void releaseBus() {
  if (busBypassDepth > 0) {
    --busBypassDepth;
    return;
  }
  if (lfsQspiBdSem != nullptr) {
    osSemaphoreRelease(lfsQspiBdSem);
  }
}

class BusGuard {
 public:
  BusGuard() : held_(acquireBus()) {}
  ~BusGuard() {
    if (held_) {
      releaseBus();
    }
  }
  BusGuard(const BusGuard&) = delete;
  BusGuard& operator=(const BusGuard&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  bool held_;
};

// Tasks inside a masked driver call. The interrupt mask is one switch for
// all tasks, and a task's driver call sleeps (write-enable pause, BUSY
// polls) while others run theirs: the first to finish must not unmask it
// under the others. Changed only with the scheduler locked.
unsigned usbMaskHolders = 0;

// The USB mass-storage callbacks reach the flash from the USB interrupt; it
// stays masked for one driver call so that it never lands inside one.
class UsbMask {
 public:
  UsbMask() {
    const std::int32_t lock = osKernelLock();
    if (usbMaskHolders++ == 0) {
      MX_USB_DEVICE_DisableGlobalInt();
    }
    osKernelRestoreLock(lock);
  }
  ~UsbMask() {
    const std::int32_t lock = osKernelLock();
    if (--usbMaskHolders == 0) {
      MX_USB_DEVICE_EnableGlobalInt();
    }
    osKernelRestoreLock(lock);
  }
  UsbMask(const UsbMask&) = delete;
  UsbMask& operator=(const UsbMask&) = delete;
};

int toLfs(std::uint32_t driverCode) {
  WatchdogReload();
  return driverCode == kDriverOk ? LFS_ERR_OK : LFS_ERR_IO;
}

template <typename Piece>
std::uint8_t psramCopy(std::uint32_t address, std::uint32_t length, Piece piece) {
  UsbMask mask;
  std::uint32_t done = 0;
  while (done < length) {
    // The first piece ends on a 512-byte boundary so that every later one
    // starts on one and never crosses a PSRAM page.
    const std::uint32_t at = address + done;
    std::uint32_t n = kPsramPiece - at % kPsramPiece;
    if (n > length - done) {
      n = length - done;
    }
    if (piece(at, done, n) != kDriverOk) {
      return 0;
    }
    done += n;
  }
  WatchdogReload();
  return 1;
}

}  // namespace

// ---- low-level half ----

void lfsQspiBd_initOspiCmd(OSPI_RegularCmdTypeDef* cmd, std::uint8_t instruction) {
  std::memset(cmd, 0, sizeof *cmd);
  cmd->Instruction = instruction;
  cmd->InstructionMode = HAL_OSPI_INSTRUCTION_1_LINE;
}

bool lfsQspiBdPause(std::uint32_t ms) { return osDelay(ms) != osErrorISR; }

void lfsQspiBdSelect(std::uint8_t select) {
  HAL_GPIO_WritePin(GPIOF, GPIO_PIN_5, select != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

std::uint32_t lfsQspiBd_OspiCmdReceive(OSPI_HandleTypeDef* hospi, OSPI_RegularCmdTypeDef* cmd,
                                       std::uint8_t* buffer, const char* /*opName*/,
                                       std::uint8_t select) {
  BusGuard bus;
  if (!bus.held() || hospi == nullptr) {
    return kDriverBus;
  }
  lfsQspiBdSelect(select);
  if (HAL_OSPI_Command(hospi, cmd, kOspiTimeoutMs) != HAL_OK) {
    return kDriverBus;
  }
  if (HAL_OSPI_Receive(hospi, buffer, kOspiTimeoutMs) != HAL_OK) {
    return kDriverBus;
  }
  return kDriverOk;
}

std::uint32_t lfsQspiBd_OspiCmdTransmit(OSPI_HandleTypeDef* hospi, OSPI_RegularCmdTypeDef* cmd,
                                        const std::uint8_t* buffer, const char* /*opName*/,
                                        std::uint8_t select) {
  BusGuard bus;
  if (!bus.held() || hospi == nullptr) {
    return kDriverBus;
  }
  lfsQspiBdSelect(select);
  if (HAL_OSPI_Command(hospi, cmd, kOspiTimeoutMs) != HAL_OK) {
    return kDriverBus;
  }
  // The HAL's transmit takes a non-const pointer but only reads from it.
  if (HAL_OSPI_Transmit(hospi, const_cast<std::uint8_t*>(buffer), kOspiTimeoutMs) != HAL_OK) {
    return kDriverBus;
  }
  return kDriverOk;
}

std::uint32_t lfsQspiBdGetQspiBdSem() {
  return acquireBus() ? 1 : 0;
}

void lfsQspiBdReleaseQspiBdSem() {
  releaseBus();
}

std::uint8_t lfsQspiBd_memcpyFrom(void* dest, std::uint32_t address, std::uint32_t length) {
  auto* out = static_cast<std::uint8_t*>(dest);
  return psramCopy(address, length, [out](std::uint32_t at, std::uint32_t done, std::uint32_t n) {
    return IS66_ReadRaw(thisHospi, out + done, n, at);
  });
}

std::uint8_t lfsQspiBd_memcpyTo(std::uint32_t address, const void* src, std::uint32_t length) {
  const auto* in = static_cast<const std::uint8_t*>(src);
  return psramCopy(address, length, [in](std::uint32_t at, std::uint32_t done, std::uint32_t n) {
    return IS66_ProgramRaw(thisHospi, in + done, n, at);
  });
}

// ---- volume half ----

int lfsQspiBdRead(const struct lfs_config* c, std::uint32_t block, std::uint32_t off, void* buffer,
                  std::uint32_t size) {
  if (thisHospi == nullptr) {
    return LFS_ERR_IO;
  }
  std::uint32_t rc;
  {
    UsbMask mask;
    rc = W25Q_ReadRaw(thisHospi, static_cast<std::uint8_t*>(buffer), size,
                      block * c->block_size + off);
  }
  return toLfs(rc);
}

int lfsQspiBdProg(const struct lfs_config* c, std::uint32_t block, std::uint32_t off,
                  const void* buffer, std::uint32_t size) {
  if (thisHospi == nullptr) {
    return LFS_ERR_IO;
  }
  std::uint32_t rc;
  {
    UsbMask mask;
    rc = W25Q_ProgramRaw(thisHospi, static_cast<const std::uint8_t*>(buffer), size,
                         block * c->block_size + off);
  }
  return toLfs(rc);
}

int lfsQspiBdErase(const struct lfs_config* /*c*/, std::uint32_t block) {
  if (thisHospi == nullptr) {
    return LFS_ERR_IO;
  }
  std::uint32_t rc;
  {
    UsbMask mask;
    // A volume A block is one flash sector.
    rc = W25Q_EraseSector(thisHospi, block);
  }
  return toLfs(rc);
}

int lfsQspiBdReadRam(const struct lfs_config* /*c*/, std::uint32_t block, std::uint32_t off,
                     void* buffer, std::uint32_t size) {
  if (thisHospi == nullptr) {
    return LFS_ERR_IO;
  }
  std::uint32_t rc;
  {
    UsbMask mask;
    rc = IS66_ReadRaw(thisHospi, static_cast<std::uint8_t*>(buffer), size,
                      block * kVolumeBBlockSize + off);
  }
  return toLfs(rc);
}

int lfsQspiBdProgRam(const struct lfs_config* /*c*/, std::uint32_t block, std::uint32_t off,
                     const void* buffer, std::uint32_t size) {
  if (thisHospi == nullptr) {
    return LFS_ERR_IO;
  }
  std::uint32_t rc;
  {
    UsbMask mask;
    rc = IS66_ProgramRaw(thisHospi, static_cast<const std::uint8_t*>(buffer), size,
                         block * kVolumeBBlockSize + off);
  }
  return toLfs(rc);
}

int lfsQspiBdEraseRam(const struct lfs_config* /*c*/, std::uint32_t /*block*/) {
  WatchdogReload();
  return LFS_ERR_OK;
}

int lfsQspiBdSync(const struct lfs_config* /*c*/) {
  return LFS_ERR_OK;
}

int lfsQspiBdLock(const struct lfs_config* /*c*/) {
  if (lfsQspiLfsMutex != nullptr) {
    osMutexAcquire(lfsQspiLfsMutex, osWaitForever);
  }
  return 0;
}

int lfsQspiBdUnlock(const struct lfs_config* /*c*/) {
  if (lfsQspiLfsMutex != nullptr) {
    osMutexRelease(lfsQspiLfsMutex);
  }
  return 0;
}

const struct lfs_config lfsConfigA = {
    .context = nullptr,
    .read = lfsQspiBdRead,
    .prog = lfsQspiBdProg,
    .erase = lfsQspiBdErase,
    .sync = lfsQspiBdSync,
    .lock = lfsQspiBdLock,
    .unlock = lfsQspiBdUnlock,
    .read_size = 256,
    .prog_size = 256,
    .block_size = 4096,
    .block_count = 3072,
    .block_cycles = 75000,
    .cache_size = 256,
    .lookahead_size = 64,
    .compact_thresh = 0,
    .read_buffer = lfsRdBufferA,
    .prog_buffer = lfsWrBufferA,
    .lookahead_buffer = lfsLookaheadBufferA,
    .name_max = 0,
    .file_max = 0,
    .attr_max = 0,
    .metadata_max = 0,
    .inline_max = 0,
};

const struct lfs_config lfsConfigB = {
    .context = nullptr,
    .read = lfsQspiBdReadRam,
    .prog = lfsQspiBdProgRam,
    .erase = lfsQspiBdEraseRam,
    .sync = lfsQspiBdSync,
    .lock = lfsQspiBdLock,
    .unlock = lfsQspiBdUnlock,
    .read_size = 256,
    .prog_size = 256,
    .block_size = kVolumeBBlockSize,
    .block_count = 1024,
    .block_cycles = -1,
    .cache_size = 256,
    .lookahead_size = 64,
    .compact_thresh = 0,
    .read_buffer = lfsRdBufferB,
    .prog_buffer = lfsWrBufferB,
    .lookahead_buffer = lfsLookaheadBufferB,
    .name_max = 0,
    .file_max = 0,
    .attr_max = 0,
    .metadata_max = 0,
    .inline_max = 0,
};

int lfsQspiBdDirList() {
  lfs_dir_t dir;
  if (lfs_dir_open(&lfsDiskA, &dir, "/") < 0) {
    tavDefaultSystemReset(kRecoverReason);
  }
  struct lfs_info info;
  for (;;) {
    const int r = lfs_dir_read(&lfsDiskA, &dir, &info);
    if (r < 0) {
      tavDefaultSystemReset(kRecoverReason);
    }
    if (r == 0) {
      break;
    }
    if (info.type != LFS_TYPE_REG) {
      continue;  // directories are not descended into
    }
    char path[LFS_NAME_MAX + 2];
    path[0] = '/';
    std::strncpy(path + 1, info.name, sizeof path - 2);
    path[sizeof path - 1] = '\0';
    lfs_file_t file;
    const int openErr = lfs_file_open(&lfsDiskA, &file, path, LFS_O_RDONLY);
    if (openErr == LFS_ERR_CORRUPT) {
      // The file's record is damaged for good: a reset would find it the
      // same at every start. It stays, reported to whoever opens it.
      continue;
    }
    if (openErr < 0) {
      tavDefaultSystemReset(kRecoverReason);
    }
    lfs_file_close(&lfsDiskA, &file);
  }
  return lfs_dir_close(&lfsDiskA, &dir);
}

namespace {

// A cut during the formatting start leaves a volume that mounts holding only
// the first few of the format's directories, and no later start would make
// the others. A volume in service holds files besides them and is left as
// it is.
bool formatUnfinished() {
  lfs_dir_t dir;
  if (lfs_dir_open(&lfsDiskA, &dir, "/") < 0) {
    return false;
  }
  unsigned dirs = 0;
  bool onlyFormatDirs = true;
  struct lfs_info info;
  while (onlyFormatDirs && lfs_dir_read(&lfsDiskA, &dir, &info) > 0) {
    if (std::strcmp(info.name, ".") == 0 || std::strcmp(info.name, "..") == 0) {
      continue;
    }
    bool known = false;
    for (const char* d : kFormatDirs) {
      known = known || (info.type == LFS_TYPE_DIR && std::strcmp(info.name, d + 1) == 0);
    }
    onlyFormatDirs = known;
    dirs += known ? 1U : 0U;
  }
  lfs_dir_close(&lfsDiskA, &dir);
  return onlyFormatDirs && dirs < sizeof kFormatDirs / sizeof kFormatDirs[0];
}

}  // namespace

int lfsQspiBdInit(OSPI_HandleTypeDef* hospi, std::uint8_t formatAllowed) {
  static constexpr osMutexAttr_t kMutexAttr = {
      .name = "lfsQspiLfsMutex", .attr_bits = osMutexPrioInherit, .cb_mem = nullptr, .cb_size = 0};
  lfsQspiLfsMutex = osMutexNew(&kMutexAttr);
  lfsQspiBdSem = osSemaphoreNew(1, 0, nullptr);
  if (lfsQspiBdSem != nullptr) {
    osSemaphoreRelease(lfsQspiBdSem);
  }

  if (hospi == nullptr) {
    return LFS_ERR_IO;
  }
  thisHospi = hospi;

  if (W25Q_Init(hospi) == kDriverOk) {
    bFlashOk = 1;
  }

  // Only a volume found blank or damaged is rebuilt. A read that failed on
  // the bus, or a heap too short for the table of a large volume's metadata,
  // says nothing about the files, and a rebuild would wipe them all: the
  // size check below resets instead, and the next start mounts again.
  const int mountErr = lfs_mount(&lfsDiskA, &lfsConfigA);
  if (mountErr < 0 && mountErr != LFS_ERR_IO && mountErr != LFS_ERR_NOMEM && formatAllowed != 0) {
    setLeds(true, false);
    {
      UsbMask mask;
      W25Q_EraseChip(hospi);
    }
    lfs_format(&lfsDiskA, &lfsConfigA);
    lfs_mount(&lfsDiskA, &lfsConfigA);
    for (const char* dir : kFormatDirs) {
      lfs_mkdir(&lfsDiskA, dir);
    }
    setLeds(false, true);
  } else if (mountErr == 0 && formatUnfinished()) {
    for (const char* dir : kFormatDirs) {
      lfs_mkdir(&lfsDiskA, dir);  // the ones already made answer "exists"
    }
  }
  if (lfs_fs_size(&lfsDiskA) < 0) {
    tavDefaultSystemReset(kRecoverReason);
  }
  lfsQspiBdDirList();

  lfs_format(&lfsDiskB, &lfsConfigB);
  const int err = lfs_mount(&lfsDiskB, &lfsConfigB);
  if (err < 0) {
    return err;
  }
  bRamOk = 1;
  return 0;
}

void lfsQspiBdSelfTest(struct json_object* report) {
  json_object* qspi = json_object_new_object();
  if (qspi == nullptr) {
    return;
  }
  json_object_object_add(qspi, "IC9", json_object_new_boolean(bFlashOk != 0));
  json_object_object_add(qspi, "IC10", json_object_new_boolean(bRamOk != 0));
  json_object_object_add(report, "QSPI", qspi);
}
