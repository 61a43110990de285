/*
 * Runs the storage drivers on a simulated kernel with two chip models. Tests call freshStorage()
 * first, then build a Memories to put the chips on ports 0 and 1, and reach the volumes through
 * initVolumes() or a body given to onTask(). The doubles at the end record calls in gDoubles,
 * where onTask() also looks for a reset. inChild() runs a body in its own process, so its changes
 * to these statics never reach the parent.
 */
#include "storage_rig.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cmsis_os2.h"
#include "lfs-qspi-bd.h"
#include "lfs.h"
#include "ospi_sim.h"
#include "rtos_sim.h"

// Resets of the statics each storage module keeps (storage_under_test_*.cpp).
void resetAllocatorStatics();
void resetBlockDeviceStatics();
void resetFileUtilStatics();

namespace storage_test {

namespace {
Doubles gDoubles;
OSPI_HandleTypeDef gOspi;

struct TaskCtx {
  std::function<void()> fn;
  bool done = false;
};
// The thread entry is a lambda without captures, so the body reaches it through this one global;
// only one onTask() can run at a time.
TaskCtx gTask;
}  // namespace

Doubles& doubles() {
  return gDoubles;
}
OSPI_HandleTypeDef& ospi() {
  return gOspi;
}

void freshStorage() {
  rtos_sim::reset();
  rtos_sim::setFatalHandler([](const char* msg) { gDoubles.kernelChecks.emplace_back(msg); });
  osKernelInitialize();
  resetAllocatorStatics();
  resetBlockDeviceStatics();
  resetFileUtilStatics();
  // Kernel checks raised so far, including during the resets above, are carried over the
  // replacement of gDoubles.
  const std::vector<std::string> checks = std::move(gDoubles.kernelChecks);
  gDoubles = Doubles{};
  gDoubles.kernelChecks = checks;
  std::memset(&gOspi, 0, sizeof gOspi);
  gOspi.Instance = OCTOSPI1;
  gOspi.Init.DeviceSize = 24;
  gOspi.Init.ClockPrescaler = 1;
  gOspi.Init.ChipSelectHighTime = 2;
  gOspi.Init.SampleShifting = HAL_OSPI_SAMPLE_SHIFTING_HALFCYCLE;
  gOspi.Init.FifoThreshold = 1;
  gOspi.Init.DelayBlockBypass = HAL_OSPI_DELAY_BLOCK_BYPASSED;
  HAL_OSPI_Init(&gOspi);
  HAL_GPIO_WritePin(GPIOF, GPIO_PIN_5, GPIO_PIN_RESET);  // rests on the flash
}

bool onTask(const std::function<void()>& fn, std::uint64_t limitMs) {
  gTask.fn = fn;
  gTask.done = false;
  osThreadAttr_t attr{};
  attr.name = "storageTest";
  attr.stack_size = 32 * 1024;
  attr.priority = osPriorityNormal;
  osThreadId_t id = osThreadNew(
      [](void*) {
        gTask.fn();
        gTask.done = true;
        rtos_sim::requestStop();
        osThreadExit();
      },
      nullptr, &attr);
  if (id == nullptr) {
    return false;
  }
  const rtos_sim::Time limit = rtos_sim::now() + limitMs * 1000;
  const std::uint64_t resetsBefore = gDoubles.resets;
  // The run can stop early, so the loop checks again. A reset ends the task without setting done;
  // comparing with the earlier count ignores resets from before this call.
  while (!gTask.done && gDoubles.resets == resetsBefore && rtos_sim::now() < limit) {
    rtos_sim::runUntil(limit);
  }
  return gTask.done;
}

sim::W25qModel::Timing fastTiming() {
  sim::W25qModel::Timing t;
  t.chipEraseUs = 2'000'000;
  return t;
}

Memories::Memories(const std::string& imagePath)
    : flash(imagePath.empty() ? std::make_unique<sim::W25qModel>()
                              : std::make_unique<sim::W25qModel>(imagePath)),
      psram(std::make_unique<sim::Is66Model>()) {
  flash->setTiming(fastTiming());
  ospi_sim::attach(0, flash.get());
  ospi_sim::attach(1, psram.get());
}

// Runs before the members are destroyed, so the ports never point at a freed model.
Memories::~Memories() {
  ospi_sim::attach(0, nullptr);
  ospi_sim::attach(1, nullptr);
}

void Memories::removePsram() {
  ospi_sim::attach(1, nullptr);
  psram.reset();
}

int initVolumes(std::uint8_t formatAllowed) {
  // Stays 1 if the task is reset or runs out of time, so that counts as a failure too.
  int rc = 1;
  onTask([&] { rc = lfsQspiBdInit(&ospi(), formatAllowed); });
  return rc;
}

bool writeFile(const char* path, const std::string& content) {
  lfs_file_t f;
  if (lfs_file_open(&lfsDiskA, &f, path, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC) < 0) {
    return false;
  }
  const auto n = static_cast<lfs_ssize_t>(content.size());
  const bool ok =
      content.empty() || lfs_file_write(&lfsDiskA, &f, content.data(), content.size()) == n;
  // The close comes first so that it happens even after a short write; it can fail itself, as it
  // flushes buffered data.
  return lfs_file_close(&lfsDiskA, &f) >= 0 && ok;
}

bool readFile(const char* path, std::string* content) {
  lfs_file_t f;
  if (lfs_file_open(&lfsDiskA, &f, path, LFS_O_RDONLY) < 0) {
    return false;
  }
  content->clear();
  char buf[1024];
  lfs_ssize_t n;
  while ((n = lfs_file_read(&lfsDiskA, &f, buf, sizeof buf)) > 0) {
    content->append(buf, static_cast<std::size_t>(n));
  }
  // A final n of 0 is the end of the file, a negative one a read error.
  return lfs_file_close(&lfsDiskA, &f) >= 0 && n == 0;
}

int inChild(const std::function<int()>& body) {
  // Flushed before the fork, or both processes would print the same buffered output.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int rc = body();
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal gives 100 plus its number, so an abort (6) returns 106.
  return 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace storage_test

// ---- doubles of the neighbours ----

void WatchdogReload() {
  ++storage_test::gDoubles.watchdogReloads;
}

void MX_USB_DEVICE_DisableGlobalInt() {
  ++storage_test::gDoubles.usbMaskDepth;
  ++storage_test::gDoubles.usbMaskCalls;
  storage_test::gDoubles.usbMasked = true;
}
void MX_USB_DEVICE_EnableGlobalInt() {
  --storage_test::gDoubles.usbMaskDepth;
  // The flag does not nest: after two disables and one enable, the depth is 1 but usbMasked is
  // false.
  storage_test::gDoubles.usbMasked = false;
}

std::uint64_t gnssRtcGetUtc() {
  return storage_test::gDoubles.utc;
}

// The real one logs, takes the modules down and resets the MCU: here the
// calling task simply ends, as it would with the reset.
void tavDefaultSystemReset(const char* reason) {
  storage_test::gDoubles.resetReason = reason;
  // Counted before osThreadExit(), which does not return.
  ++storage_test::gDoubles.resets;
  rtos_sim::requestStop();
  osThreadExit();
}
