/*
 * Stands in for the modules, configuration, storage and USB that the core calls, so that it links
 * and runs in one process. Calls that start, stop, load or write something append their name and
 * arguments to one shared list, which makes the order across modules checkable. Readers answer
 * from the shared `state`, which a test sets before it lets the core run. Logged text is kept a
 * second time on its own, and the GNSS report also notes its tick. All of this is global, so
 * reset() has to run before each case.
 */
#include "fakes.h"

#include <json-c/json.h>

#include "ble/Tavik-BLE.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/task-map.h"
#include "gnss/Tavik-GNSS.h"
#include "host/flashUtil.h"
#include "host/user-serial.h"
#include "indicators/Tavik-led-task.h"
#include "io/Brio-integIO.h"
#include "io/Tavik-Disc-Io.h"
#include "io/Tavik-I2C-Sensors.h"
#include "lfs.h"
#include "main.h"
#include "mgmt/Tavik-CDM.h"
#include "modem/Tavik-Iridium-9770.h"
#include "storage/fileUtil.h"
#include "storage/lfs-qspi-bd.h"
#include "usb/Brio-USB-Status.h"
#include "usb/usb_device.h"

namespace core_fakes {
// Tests add entries of their own, such as "reset" and "stop2", to place those events among the
// calls.
std::vector<std::string> calls;
std::vector<std::string> logLines;
std::vector<uint32_t> reportTicks;
State state;

void reset() {
  calls.clear();
  logLines.clear();
  reportTicks.clear();
  // Assigning a fresh State restores its defaults, including the temperatures of 25 and 30 degrees
  // and the three names. The user serial token variables are not part of it and keep their values.
  state = State{};
}

std::vector<std::string> callsStartingWith(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the string. A short prefix may cover several functions: "gnssReport"
    // matches both the init and the process calls.
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}
}  // namespace core_fakes

using core_fakes::calls;
using core_fakes::state;

namespace {
// Handles are told apart by address. Null is a legitimate argument, meaning that no second port is
// given, and reads "none"; an unknown handle reads "?", so a wrong port shows up in the
// comparison.
const char* uartName(UART_HandleTypeDef* h) {
  if (h == nullptr) return "none";
  if (h == &huart1) return "huart1";
  if (h == &huart2) return "huart2";
  if (h == &huart3) return "huart3";
  if (h == &huart4) return "huart4";
  if (h == &huart5) return "huart5";
  return "?";
}
}  // namespace

// Interrupt hooks the core's peripheral file routes.
void gnssRxTerminatingCharacter() {}
// These hooks record nothing, so an interrupt cannot put an extra entry into the exact call lists
// the tests compare.
void gnssRxUartError(UART_HandleTypeDef*) {}
void gnssRxDmaWrapped(UART_HandleTypeDef*) {}
void iridRxTerminatingCharacterA() {}
void iridRxStartDMAHandlerA() {}
void bleOutCmplt() {}
void bleRxStartDMAReceive() {}
void bleRxDmaWrapped() {}
void userSerialOutCmplt() {}
void userSerialRxStartReceive() {}

// Modules.
void indicatorsInit() {
  calls.push_back("indicatorsInit");
}
void indicatorsDeinit() {
  calls.push_back("indicatorsDeinit");
}
void brioUsbStatusInit() {
  calls.push_back("brioUsbStatusInit");
}
void userSerialInit(UART_HandleTypeDef* u) {
  calls.push_back(std::string("userSerialInit ") + uartName(u));
}
void userSerialDeinit() {
  calls.push_back("userSerialDeinit");
}
// The mode is recorded as a number, so "userSerialSetMode 2" shows both when the call came and
// what the configuration supplied.
uint8_t userSerialSetMode(uint8_t mode) {
  calls.push_back("userSerialSetMode " + std::to_string(mode));
  return 1;
}
// Defined here because the core's up-time timer ages them: the valid count falls once a second and
// the token is cleared after it has run out.
volatile uint32_t userSerialToken = 0;
volatile uint32_t userSerialTokenValid = 0;
void brioIntegIoInit() {
  calls.push_back("brioIntegIoInit");
}
void brioIntegIoDeinit() {
  calls.push_back("brioIntegIoDeinit");
}
// json_object_object_add takes over the reference to the new object, so it is released together
// with the report. The objects stay empty, which keeps the report's text fixed.
void brioIntegIoSelfTest(json_object* r) {
  json_object_object_add(r, "GPIO", json_object_new_object());
}
float brioIo_getMcuTemp() {
  return state.mcuTemp;
}
void i2cSensorsInit(I2C_HandleTypeDef* bus) {
  calls.push_back(bus == &hi2c2 ? "i2cSensorsInit hi2c2" : "i2cSensorsInit ?");
}
void i2cSensorsDeinit() {
  calls.push_back("i2cSensorsDeinit");
}
void i2cSensorsSelfTest(json_object* r) {
  json_object_object_add(r, "Sensors", json_object_new_object());
}
// Read from `state` at every call, so a test can change the temperature between two checks.
float i2cSensorsGetTemperature() {
  return state.pcbTemp;
}
void bleInit(UART_HandleTypeDef* u) {
  calls.push_back(std::string("bleInit ") + uartName(u));
}
void bleDeinit() {
  calls.push_back("bleDeinit");
}
void bleSelfTest(json_object* r) {
  json_object_object_add(r, "BLE", json_object_new_object());
}
void iridiumInit(UART_HandleTypeDef* u, UART_HandleTypeDef* second, uint8_t mode) {
  calls.push_back(std::string("iridiumInit ") + uartName(u) + " " + uartName(second) + " " +
                  std::to_string(mode));
}
void iridiumDeinit() {
  calls.push_back("iridiumDeinit");
}
void iridSelfTest(json_object* r) {
  json_object_object_add(r, "Iridium", json_object_new_object());
}
void gnssInit(UART_HandleTypeDef* primary, UART_HandleTypeDef* secondary, RTC_HandleTypeDef* rtc) {
  calls.push_back(std::string("gnssInit ") + uartName(primary) + " " + uartName(secondary) +
                  (rtc == &hrtc ? " hrtc" : " ?"));
}
void gnssDeinit() {
  calls.push_back("gnssDeinit");
}
void gnssSelfTest(json_object* r) {
  json_object_object_add(r, "GNSS", json_object_new_object());
}
// While this is 0 the event scheduler treats the clock as not yet set and makes no reports.
uint64_t gnssRtcGetUtc() {
  return state.utc;
}
void gnssReportInit() {
  calls.push_back("gnssReportInit");
}
void gnssReportProcess(uint64_t utc) {
  calls.push_back("gnssReportProcess " + std::to_string(utc));
  // The tick is taken before the delay, so the list holds the start of each report. The delay then
  // blocks the calling thread, as real work would.
  core_fakes::reportTicks.push_back(osKernelGetTickCount());
  if (state.reportWorkMs != 0) osDelay(state.reportWorkMs);
}
void tavDiscIoReportInit() {
  calls.push_back("tavDiscIoReportInit");
}
// The parameter has 32 bits, so the caller's 64-bit time arrives here cut to its low half.
void tavDiscIoReportProcess(uint32_t utc) {
  calls.push_back("tavDiscIoReportProcess " + std::to_string(utc));
}
void cdmInit() {
  calls.push_back("cdmInit");
}
void cdmDeinit() {
  calls.push_back("cdmDeinit");
}

// Configuration.
uint8_t cfgUtilsGetDeviceStlFitted() {
  return state.stlFitted;
}
uint8_t cfgUtilsGetDeviceLocalM10() {
  return state.localM10;
}
// Nothing is loaded: the getters below answer from `state` whether or not a load came first. Only
// the place of the call in the order can be checked.
uint8_t cfgUtilsLoadUserCfg() {
  calls.push_back("cfgUtilsLoadUserCfg");
  return 1;
}
uint8_t cfgUtilsLoadDeviceCfg() {
  calls.push_back("cfgUtilsLoadDeviceCfg");
  return 1;
}
uint8_t cfgUtilsLoadKalmanCfg() {
  calls.push_back("cfgUtilsLoadKalmanCfg");
  return 1;
}
uint8_t cfgUtilsGetUserSerialMode() {
  return state.serialMode;
}
uint8_t cfgUtilsGetUsbEnabled() {
  return state.usbEnabled;
}
uint8_t cfgUtilsGetUserSleepMode() {
  return state.sleepMode;
}
// Null comes back for another key, for an index outside 0 to 2, and for a name that a test has set
// to null. The key itself must not be null, as it is turned into a std::string.
const char* cfgUtilsGetDeviceString(const char* key, int32_t index) {
  if (std::string(key) == "Tern3Names" && index >= 0 && index < 3) return state.names[index];
  return nullptr;
}

// Storage.
lfs_t lfsDiskA;
// The format flag is part of the record, so the start-up test can require that formatting is
// allowed. The 0 returned is littlefs's value for success.
int lfsQspiBdInit(OSPI_HandleTypeDef* hospi, uint8_t formatAllowed) {
  calls.push_back(std::string("lfsQspiBdInit") + (hospi == &hospi1 ? " hospi1 " : " ? ") +
                  std::to_string(formatAllowed));
  return 0;
}
void lfsQspiBdSelfTest(json_object* r) {
  json_object_object_add(r, "QSPI", json_object_new_object());
}
// The text is taken by length and needs no terminator. One copy goes to the log lines as it is,
// the other to the call list with "log " in front, which shows when it was written.
uint8_t fileUtilAppLog(const char* text, size_t length) {
  core_fakes::logLines.emplace_back(text, length);
  calls.push_back("log " + std::string(text, length));
  return 1;
}
// Removes nothing. The path is recorded so that a test can check that the removal comes before the
// configuration is loaded.
int lfs_remove(lfs_t*, const char* path) {
  calls.push_back(std::string("lfs_remove ") + path);
  return 0;
}
void flashUtilInstallPendingBootloader() {
  calls.push_back("flashUtilInstallPendingBootloader");
}

// USB.
void MX_USB_OTG_FS_PCD_Init() {
  calls.push_back("MX_USB_OTG_FS_PCD_Init");
}
void MX_USB_DEVICE_Init() {
  calls.push_back("MX_USB_DEVICE_Init");
}
void MX_USB_DEVICE_DeInit() {
  calls.push_back("MX_USB_DEVICE_DeInit");
}

// Entries of tasks the fakes never start.
void brioUsbStatusTask(void*) {}
// The bodies are empty because only the addresses of these functions are needed, for the task map.
void brioIntegIoTask(void*) {}
void userSerialTask(void*) {}
void userSerialRxTask(void*) {}
void indicatorTask(void*) {}
void buzzerTask(void*) {}
void i2cSensorsTask(void*) {}
void bleTask(void*) {}
void bleMsgPump(void*) {}
void iridTask(void*) {}
void iridMoSegPump(void*) {}
void iridImtMsgPump(void*) {}
void iridRxTaskA(void*) {}
void iridRxDmaPollTaskA(void*) {}
void gnssRxTask(void*) {}
void gnssCullCacheTask(void*) {}
void gnssRxDmaPollTask(void*) {}
void gnssUbxRxTask(void*) {}
void gnssNmea2000Task(void*) {}
void msgUtilTask(void*) {}
void cdmImtTask(void*) {}
void cdmBleTask(void*) {}
void cdmMoTransferPump(void*) {}
