/*
 * Stands in for what the GNSS module calls outside itself, and drives the simulated kernel's clock
 * for the tests. One shared Fakes object holds the options that the cfgUtils getters return and
 * collects what the module puts out, such as log notes, host bytes and PSRAM contents. A test
 * calls freshGnss first, then sets options and starts the module, whose tasks are made by
 * taskMapCreate. Nothing runs by itself: runMs, receive and runOnTask move virtual time forward,
 * and the module's tasks run inside those calls.
 */
#include "fakes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ble/Tavik-BLE.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "core/task-map.h"
#include "hal_sim.h"
#include "lfs.h"
#include "lfs_rambd.h"
#include "host/user-serial.h"
#include "main.h"
#include "modem/Tavik-Iridium-9770.h"
#include "rtos_sim.h"
#include "storage/alloc-QSPI-RAM.h"
#include "storage/fileUtil.h"
#include "storage/lfs-qspi-bd.h"

lfs_t lfsDiskA;

namespace gnss_test {

void resetModule();

namespace {
// Built on first use and kept for the whole process; freshVolume wipes its contents between tests.
RamBd& volume() {
  static RamBd bd(RamBd::Geometry{.block_count = 64});
  return bd;
}
// Filling with 0xFF gives the look of erased flash, so no file of an earlier test survives. The
// lfs_t is zeroed as well, since its cached state belongs to the previous mount. Without a volume
// no test means anything, so a failure ends the process.
void freshVolume() {
  std::fill(volume().data().begin(), volume().data().end(), 0xFF);
  lfsDiskA = lfs_t{};
  if (lfs_format(&lfsDiskA, &volume().config()) != 0 ||
      lfs_mount(&lfsDiskA, &volume().config()) != 0) {
    std::fprintf(stderr, "cannot make the RAM volume\n");
    std::abort();
  }
}
}  // namespace

// Replaces a file that is already there. Empty bytes leave an empty file, and a failed open or a
// short write aborts, so a test never goes on with half its data.
void writeFile(const char* path, const std::string& bytes) {
  lfs_file_t f{};
  if (lfs_file_open(&lfsDiskA, &f, path, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC) != 0) std::abort();
  if (!bytes.empty() &&
      lfs_file_write(&lfsDiskA, &f, bytes.data(), static_cast<lfs_size_t>(bytes.size())) !=
          static_cast<lfs_ssize_t>(bytes.size()))
    std::abort();
  (void)lfs_file_close(&lfsDiskA, &f);
}

bool fileExists(const char* path) {
  lfs_info info{};
  return lfs_stat(&lfsDiskA, path, &info) == 0;
}

Fakes& fakes() {
  static Fakes f;
  return f;
}

// The kernel and the HAL are reset before osKernelInitialize, and the module's statics only after
// it. The Fakes object is assigned in place, so references to it stay valid, while its options
// return to their defaults and its PSRAM to zeros.
void freshGnss() {
  rtos_sim::reset();
  // A failed kernel check ends the whole test process, not just the running test.
  rtos_sim::setFatalHandler([](const char* msg) {
    std::fprintf(stderr, "kernel check failed: %s\n", msg);
    std::abort();
  });
  hal_sim::resetForTest();
  // The handles outlive the HAL's reset; their DMA links must not.
  huart3 = UART_HandleTypeDef{};
  huart5 = UART_HandleTypeDef{};
  osKernelInitialize();
  resetModule();
  fakes() = Fakes{};
  freshVolume();
}

void syncUpTime() {
  // Microseconds to ticks of one millisecond, then to whole seconds, rounded down: 2,500,000 us
  // are 2,500 ticks and give 2.
  upTimeSecs = rtos_sim::now() / rtos_sim::kUsPerTick / 1000;
}

// The end is fixed at entry, so runs that stop early do not stretch the total. Undisturbed,
// runMs(2500) stops at 1000, 2000 and 2500 ms and updates the up-time each time.
void runMs(uint64_t ms) {
  const rtos_sim::Time end = rtos_sim::now() + ms * rtos_sim::kUsPerTick;
  while (rtos_sim::now() < end) {
    syncUpTime();
    // Second by second, so that up-time keeps pace with what runs.
    const rtos_sim::Time step = rtos_sim::now() + 1000 * rtos_sim::kUsPerTick;
    // A run can return before its target when a UART sends; the next pass then takes a new step
    // from wherever the clock stands.
    rtos_sim::runUntil(step < end ? step : end);
  }
  syncUpTime();
}

// All bytes are queued with their arrival times before the clock moves, which makes them follow
// each other without a gap. With ten bits to a byte, one takes about 1.04 ms at 9600 baud and 87
// us at 115200.
void receive(int uart, const std::string& bytes) {
  hal_sim::LineSettings line;
  line.baud = uart == 3 ? 115200 : 9600;
  hal_sim::Time t = rtos_sim::now();
  for (char c : bytes) {
    t += hal_sim::frameTime(line);
    hal_sim::uartReceive(uart, t, static_cast<uint8_t>(c), line);
  }
  syncUpTime();
  while (rtos_sim::now() < t) rtos_sim::runUntil(t);
  // Gives the tasks time to handle the last byte, so a test can check results as soon as receive
  // returns.
  runMs(5);
}

namespace {
// Lives on the stack of runOnTask and reaches the task by pointer; done is how the task reports
// back.
struct TaskCall {
  const std::function<void()>* fn;
  bool done;
};
void taskBody(void* arg) {
  auto* call = static_cast<TaskCall*>(arg);
  (*call->fn)();
  // Has to come before osThreadExit, which does not return.
  call->done = true;
  osThreadExit();
}
}  // namespace

// The caller is no kernel task itself: it moves the clock and looks at done between runs. The
// result is false when the thread cannot be created as well as when the time runs out.
bool runOnTask(const std::function<void()>& fn, uint32_t limitMs) {
  TaskCall call{&fn, false};
  osThreadAttr_t attr{};
  attr.name = "testTask";
  attr.stack_size = 8192;
  attr.priority = osPriorityNormal;
  if (osThreadNew(taskBody, &call, &attr) == nullptr) return false;
  const rtos_sim::Time end = rtos_sim::now() + uint64_t{limitMs} * rtos_sim::kUsPerTick;
  while (!call.done && rtos_sim::now() < end) rtos_sim::runUntil(end);
  return call.done;
}

}  // namespace gnss_test

using gnss_test::fakes;

// This getter and those below read the options at each call, so a test can change one after boot
// and the module sees it the next time it asks.
uint8_t cfgutilsIsGnssEnabled() {
  return fakes().config.gnssEnabled;
}
uint8_t cfgUtilsGetDeviceStlFitted() {
  return fakes().config.stlFitted;
}
uint8_t cfgUtilsGetDeviceLocalM10() {
  return fakes().config.localM10;
}
uint32_t cfgUtilsGetGnssSviDuration() {
  return fakes().config.sviDuration;
}
uint8_t cfgUtilsGetNmeaSentencePjltstat() {
  return fakes().config.pjltstat;
}
uint8_t cfgUtilsGetNmeaSentencePjltsvi() {
  return fakes().config.pjltsvi;
}
// The index here and in the next five getters follows the order of Config::sentences: GNGGA,
// GNRMC, GPGGA, GPRMC, GPZDA, PJLTPOS.
uint8_t cfgUtilsGetNmeaSentenceGngga() {
  return fakes().config.sentences[0];
}
uint8_t cfgUtilsGetNmeaSentenceGnrmc() {
  return fakes().config.sentences[1];
}
uint8_t cfgUtilsGetNmeaSentenceGpgga() {
  return fakes().config.sentences[2];
}
uint8_t cfgUtilsGetNmeaSentenceGprmc() {
  return fakes().config.sentences[3];
}
uint8_t cfgUtilsGetNmeaSentenceGpzda() {
  return fakes().config.sentences[4];
}
uint8_t cfgUtilsGetNmeaSentencePjltpos() {
  return fakes().config.sentences[5];
}
// The key is ignored and only the index counts: 2 gives "0001", while 3 or a negative index gives
// null.
const char* cfgUtilsGetDeviceString(const char*, int32_t index) {
  static const char* const names[] = {"SIM", "0000", "0001"};
  return index >= 0 && index < 3 ? names[index] : nullptr;
}
// Indexes 0, 1 and 2 give 1, 2 and 3, so the parts read as version 1.2.3.
int32_t tavDefaultGetAppVer(uint8_t index) {
  return index == 0 ? 1 : index == 1 ? 2 : 3;
}
uint8_t cfgUtilsGetStlMode() {
  return fakes().config.stlMode;
}
uint8_t cfgUtilsGetStlKalmanFilter() {
  return fakes().config.stlKalman;
}
uint8_t cfgUtilsGetStlSens() {
  return fakes().config.stlSens;
}
uint8_t cfgUtilsGetStlPower() {
  return fakes().config.stlPower;
}
namespace {
// Custom and preset filters get the same values, in the order vtc, htc, vss, hss; with the
// defaults vtc is 1.0 and hss 4.0.
void kalmanOut(cfgUtilsKalman_t* out) {
  const auto& c = fakes().config;
  *out = {.valid = c.kalmanValid,
          .vtc = c.kalman[0],
          .htc = c.kalman[1],
          .vss = c.kalman[2],
          .hss = c.kalman[3]};
}
}  // namespace
void cfgUtilsGetCustomKalman(cfgUtilsKalman_t* out) {
  kalmanOut(out);
}
void cfgUtilsGetKalmanFilter(cfgUtilsKalman_t* out, const char*) {
  kalmanOut(out);
}
double cfgUtilsGetGnssEpeScale() {
  return fakes().config.epeScale;
}
uint32_t cfgUtilsGetGnssPosCompTimer() {
  return fakes().config.posCompTimer;
}
uint32_t cfgUtilsGetGnssUtcDiffLimit() {
  return fakes().config.utcDiffLimit;
}
uint32_t cfgUtilsGetGnssUtcDiffTimer() {
  return fakes().config.utcDiffTimer;
}
uint32_t cfgUtilsGetGnssPosValidityTimer() {
  return fakes().config.posValidityTimer;
}
uint8_t cfgUtilsGetNmeaSentenceAisvdo() {
  return fakes().config.aisvdo;
}
uint8_t cfgUtilsGetNmeaFwdEnabled() {
  return fakes().config.nmeaForward;
}
uint8_t cfgUtilsGetDeviceCanFitted() {
  return fakes().config.canFitted;
}
uint8_t cfgUtilsGetGnssErrorCircle() {
  return fakes().config.errorCircle;
}
uint8_t cfgUtilsGetGnssErrorLimitCircle() {
  return fakes().config.errorLimitCircle;
}
void cfgRegisterThreadToNotify(osThreadId_t) {}

uint64_t upTimeSecs = 0;

void userSerialForwardPacket(const uint8_t* bytes, uint32_t len) {
  fakes().hostOut.append(reinterpret_cast<const char*>(bytes), len);
}

std::uint8_t fileUtilAppLog(const char* text, std::size_t length) {
  fakes().appLog.emplace_back(text, length);
  return 1;
}

void iridSetUpdateFix() {
  fakes().fixNotices += 1;
}

void WatchdogReload() {
  fakes().watchdogReloads += 1;
}

// The injected failure comes before the range check and leaves the memory untouched. With
// psramFailNext at 2, two copies return 4 and the third goes through.
std::uint8_t lfsQspiBd_memcpyTo(std::uint32_t address, const void* src, std::uint32_t length) {
  if (fakes().psramFailNext > 0) {
    fakes().psramFailNext -= 1;
    return 4;
  }
  if (address + length > fakes().psram.size()) return 2;
  std::memcpy(fakes().psram.data() + address, src, length);
  return 0;
}

std::uint8_t lfsQspiBd_memcpyFrom(void* dest, std::uint32_t address, std::uint32_t length) {
  if (address + length > fakes().psram.size()) return 2;
  std::memcpy(dest, fakes().psram.data() + address, length);
  return 0;
}

// The other receivers the core's interrupt routing reaches.
void userSerialOutCmplt() {}
void userSerialRxStartReceive() {}
void bleOutCmplt() {}
void bleRxStartDMAReceive() {}
void bleRxDmaWrapped() {}
void iridRxTerminatingCharacterA() {}
void iridRxStartDMAHandlerA() {}

// The cull and NMEA 2000 tasks have a lower priority than the three receiving ones, so they run
// only while those wait. Any other task id gives null and starts nothing.
osThreadId_t taskMapCreate(TaskId id) {
  // The module's rows of the task map.
  osThreadAttr_t attr{};
  switch (id) {
    case TaskId::GnssRx:
      attr.name = "gnssRxTask";
      attr.stack_size = 4096;
      attr.priority = osPriorityNormal;
      return osThreadNew(gnssRxTask, nullptr, &attr);
    case TaskId::GnssCullCache:
      attr.name = "gnssCullCacheTask";
      attr.stack_size = 2048;
      attr.priority = osPriorityLow;
      return osThreadNew(gnssCullCacheTask, nullptr, &attr);
    case TaskId::GnssRxDmaPoll:
      attr.name = "gnssRxDmaPollTask";
      attr.stack_size = 2048;
      attr.priority = osPriorityNormal;
      return osThreadNew(gnssRxDmaPollTask, nullptr, &attr);
    case TaskId::GnssUbxRx:
      attr.name = "gnssUbxRxTask";
      attr.stack_size = 4096;
      attr.priority = osPriorityNormal;
      return osThreadNew(gnssUbxRxTask, nullptr, &attr);
    case TaskId::GnssNmea2000:
      attr.name = "gnssNmea2000Task";
      attr.stack_size = 4096;
      attr.priority = osPriorityLow;
      return osThreadNew(gnssNmea2000Task, nullptr, &attr);
    default:
      return nullptr;
  }
}
