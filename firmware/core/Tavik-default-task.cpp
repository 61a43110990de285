// The supervisor: start-up steps before the modules, then the once-a-second
// watch over reboot requests, deep sleep, heap and temperature.
#include "Tavik-default-task.h"

#include <cstdarg>
#include <cstdio>

#include "FreeRTOS.h"
#include "ble/Tavik-BLE.h"
#include "config/Tavik-cfgUtils.h"
#include "freertos.h"
#include "gnss/Tavik-GNSS.h"
#include "host/flashUtil.h"
#include "host/user-serial.h"
#include "indicators/Tavik-led-task.h"
#include "io/Brio-integIO.h"
#include "io/Tavik-I2C-Sensors.h"
#include "lfs.h"
#include "main.h"
#include "mgmt/Tavik-CDM.h"
#include "modem/Tavik-Iridium-9770.h"
#include "storage/fileUtil.h"
#include "storage/lfs-qspi-bd.h"
#include "usb/usb_device.h"

extern "C" {
uint32_t currFreeHeap = 0;
}
uint8_t resetCause = kResetUnknown;
uint8_t eResetType = kResetTypeNone;
uint8_t eSleepMode = 0;
uint8_t bSleepState = 0;
uint8_t bLastSleepState = 0;
uint8_t bStarveWatchdog = 0;
uint64_t upTimeSecs = 0;

namespace {

constexpr uint32_t kPeriodMs = 1000;
constexpr uint32_t kLowHeapBytes = 8192;
constexpr uint32_t kSupplyLossTicks = 9;  // more than 900 ms
constexpr float kPcbTempHigh = 70.0f;
constexpr float kPcbTempClear = 65.0f;
constexpr float kMcuTempHigh = 100.0f;
constexpr float kMcuTempClear = 95.0f;

// Room for the longest reason name: a cut log line would name the wrong caller.
char appLog[96];

osTimerId_t upTimerHandle = nullptr;
uint8_t tickDivider = 0;
uint8_t supplyLossCount = 0;
uint8_t bPcbTempHigh = 0;
uint8_t bMcuTempHigh = 0;

struct ResetName {
  uint8_t code;
  const char* name;
};
constexpr ResetName kResetNames[] = {
    {kResetLowPower, "LOW_POWER_RESET"},
    {kResetWatchdog, "WATCHDOG RESET"},
    {kResetSoftware, "SOFTWARE RESET"},
    {kResetPowerOn, "POWER-ON_RESET (POR) / POWER-DOWN_RESET (PDR)"},
    {kResetPin, "EXTERNAL_RESET_PIN_RESET"},
    {kResetBrownOut, "BROWNOUT_RESET (BOR)"},
};

void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(appLog, sizeof appLog, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof appLog) n = sizeof appLog - 1;
  fileUtilAppLog(appLog, static_cast<size_t>(n));
}

bool supplyPresent() {
  return HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_12) == GPIO_PIN_SET ||
         HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_9) == GPIO_PIN_SET;
}

[[noreturn]] void resetNow() {
  NVIC_SystemReset();
}

// Configuration reset input: low at power-up brings back the factory user
// settings, acknowledged by five blinks of the run LED.
void configurationResetInput() {
  if (HAL_GPIO_ReadPin(GPIOE, GPIO_PIN_5) != GPIO_PIN_RESET) return;
  lfs_remove(&lfsDiskA, "/user.cfg");
  for (int i = 0; i < 5; ++i) {
    HAL_GPIO_WritePin(GPIOE, GPIO_PIN_3, GPIO_PIN_RESET);  // lit
    osDelay(1000);
    HAL_GPIO_WritePin(GPIOE, GPIO_PIN_3, GPIO_PIN_SET);
    osDelay(1000);
  }
  HAL_GPIO_WritePin(GPIOE, GPIO_PIN_3, GPIO_PIN_RESET);
}

[[noreturn]] void enterStop2() {
  tavDefaultModulesDown();
  MX_USB_DEVICE_DeInit();
  HAL_CRC_DeInit(&hcrc);
  HAL_I2C_DeInit(&hi2c1);
  HAL_OSPI_DeInit(&hospi1);
  HAL_TIM_Base_DeInit(&htim7);
  HAL_SuspendTick();
  HAL_PWREx_EnterSTOP2Mode(PWR_STOPENTRY_WFI);
  // Waking from Stop 2 restarts the terminal from the beginning.
  resetNow();
}

void sleepControl() {
  if (eSleepMode != 2) {
    if (!bTasksUp) tasksUp();
    bLastSleepState = 0;
    return;
  }
  bSleepState = HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_13) == GPIO_PIN_SET ? 1 : 0;
  if (bSleepState) {
    if (!bLastSleepState && !bTasksUp) tasksUp();
    bLastSleepState = 1;
  } else if (bLastSleepState) {
    enterStop2();
  }
  // Low and never woken: the modules stay down, no Stop 2.
}

}  // namespace

void tavDefaultTemperatureClear() {
  bPcbTempHigh = 0;
  bMcuTempHigh = 0;
}

void tavDefaultTemperatureCheck() {
  const float pcb = i2cSensorsGetTemperature();
  if (!bPcbTempHigh && pcb > kPcbTempHigh) {
    logLine("PCB Temperature high: %4.1f", static_cast<double>(pcb));
    bPcbTempHigh = 1;
  } else if (bPcbTempHigh && pcb < kPcbTempClear) {
    bPcbTempHigh = 0;
  }
  const float mcu = brioIo_getMcuTemp();
  if (!bMcuTempHigh && mcu > kMcuTempHigh) {
    logLine("MCU Temperature high: %4.1f", static_cast<double>(mcu));
    bMcuTempHigh = 1;
  } else if (bMcuTempHigh && mcu < kMcuTempClear) {
    bMcuTempHigh = 0;
  }
}

extern "C" void reboot(void) {
  eResetType = kResetTypeReboot;
}

void WatchdogReload() {
  if (!bStarveWatchdog) HAL_IWDG_Refresh(&hiwdg);
}

void tavDefaultStarveWatchdog() {
  bStarveWatchdog = 1;
}

extern "C" void vApplicationIdleHook(void) {
  WatchdogReload();
  HAL_SuspendTick();
  HAL_PWR_EnterSLEEPMode(PWR_MAINREGULATOR_ON, PWR_SLEEPENTRY_WFI);
  HAL_ResumeTick();
}

void getResetCause() {
  // Every reset drives the reset pin low, so the pin flag comes with each
  // cause, and a power-on sets the brown-out flag beside it (RM0432,
  // RCC_CSR). The pin flag alone is a press of the reset input.
  if (__HAL_RCC_GET_FLAG(RCC_FLAG_LPWRRST)) {
    resetCause = kResetLowPower;
  } else if (__HAL_RCC_GET_FLAG(RCC_FLAG_IWDGRST)) {
    resetCause = kResetWatchdog;
  } else if (__HAL_RCC_GET_FLAG(RCC_FLAG_SFTRST)) {
    resetCause = kResetSoftware;
  } else if (__HAL_RCC_GET_FLAG(RCC_FLAG_BORRST)) {
    resetCause = kResetPowerOn;
  } else if (__HAL_RCC_GET_FLAG(RCC_FLAG_PINRST)) {
    resetCause = kResetPin;
  } else {
    resetCause = kResetUnknown;
  }
  // The flags are sticky across resets; clearing them makes the next start
  // report its own cause instead of an older, higher-ranked one.
  __HAL_RCC_CLEAR_RESET_FLAGS();
}

const char* getResetCauseName() {
  for (const ResetName& r : kResetNames) {
    if (r.code == resetCause) return r.name;
  }
  return "UNKNOWN";
}

void upTimer(void*) {
  if (++tickDivider >= 10) {
    tickDivider = 0;
    ++upTimeSecs;
    if (userSerialTokenValid > 0) {
      userSerialTokenValid = userSerialTokenValid - 1;
    } else {
      userSerialToken = 0;
    }
  }
  if (supplyPresent()) {
    supplyLossCount = 0;
  } else if (++supplyLossCount > kSupplyLossTicks) {
    supplyLossCount = kSupplyLossTicks + 1;
    eResetType = kResetTypeSupplyLost;
  }
}

uint32_t upTimeSecDiff(uint32_t t) {
  const uint32_t now = static_cast<uint32_t>(upTimeSecs);
  return now > t ? now - t : t - now;
}

uint8_t sleepModeSet(uint8_t mode) {
  if (mode > 2) return 0;
  eSleepMode = mode;
  return 1;
}

int32_t blGetFwVersion(uint8_t index) {
  if (index > 2 || blVersion == nullptr) return 0;
  return static_cast<int32_t>(blVersion[index]);
}

int32_t tavDefaultGetAppVer(uint8_t index) {
  if (index > 2 || pHeader == nullptr) return 0;
  const uint32_t word = pHeader[6 + index];
  return word == 0xFFFFFFFFu ? 99 : static_cast<int32_t>(word);
}

void tavDefaultModulesDown() {
  indicatorsDeinit();
  gnssDeinit();
  brioIntegIoDeinit();
  userSerialDeinit();
  bleDeinit();
  // pwrMonDeinit: the power monitor has nothing to stop.
  i2cSensorsDeinit();
  iridiumDeinit();
  cdmDeinit();
  bTasksUp = 0;
}

void tavDefaultSystemReset(const char* reason) {
  logLine("Reboot requested from: %s", reason != nullptr ? reason : "(null)");
  tavDefaultModulesDown();
  resetNow();
}

void tavDefaultTask() {
  // 1-2: up-time clock, watchdog feeding, first heap figure.
  tickDivider = 0;
  supplyLossCount = 0;
  upTimerHandle = osTimerNew(upTimer, osTimerPeriodic, nullptr, nullptr);
  osTimerStart(upTimerHandle, 100);
  bStarveWatchdog = 0;
  currFreeHeap = xPortGetFreeHeapSize();
  // 3-4: volumes, then a pending bootloader image.
  lfsQspiBdInit(&hospi1, 1);
  flashUtilInstallPendingBootloader();
  // 5-6: configuration reset input, configuration files.
  configurationResetInput();
  cfgUtilsLoadUserCfg();
  cfgUtilsLoadDeviceCfg();
  cfgUtilsLoadKalmanCfg();
  // 7-8: host port line mode, restart reason.
  userSerialSetMode(cfgUtilsGetUserSerialMode());
  logLine("Restart reason: %s", getResetCauseName());
  // 9: USB.
  if (cfgUtilsGetUsbEnabled()) {
    HAL_ResumeTick();
    MX_USB_OTG_FS_PCD_Init();
    MX_USB_DEVICE_Init();
    HAL_SuspendTick();
  }
  // 10: sleep mode, then the watch.
  eSleepMode = cfgUtilsGetUserSleepMode() == 2 ? 2 : 0;
  tavDefaultTemperatureClear();
  for (;;) {
    if (eResetType != kResetTypeNone) tavDefaultSystemReset(__func__);
    sleepControl();
    osDelay(kPeriodMs);
    currFreeHeap = xPortGetFreeHeapSize();
    if (currFreeHeap < kLowHeapBytes) {
      osDelay(kPeriodMs);
      eResetType = kResetTypeReboot;
    }
    tavDefaultTemperatureCheck();
  }
}
