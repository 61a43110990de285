/*
 * Answers the configuration, modem, USB, CAN and storage calls of the AT engine from plain
 * variables in host_fakes, so the engine's own tasks run in a test process. Getters return what a
 * test has put there, while the sending and logging calls append their arguments to vectors that
 * the test reads back afterwards. The variables are process-wide, so reset() has to run before
 * each test, ahead of any change the test makes. taskMapCreate() starts the real serial tasks, and
 * lfsQspiBd_memcpyTo() can delay its caller to imitate a slow memory.
 */
#include "fakes.h"

#include <json-c/json.h>

#include <cstring>

#include "ble/Tavik-BLE.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/task-map.h"
#include "gnss/Tavik-GNSS.h"
#include "marine/can-receive.h"
#include "modem/Tavik-Iridium-9770.h"
#include "stm32l4xx_hal.h"
#include "storage/fileUtil.h"
#include "storage/lfs-qspi-bd.h"
#include "core/Tavik-default-task.h"
#include "core/selfTest.h"
#include "usb/Brio-USB-CdcUtil.h"

namespace host_fakes {
Config config;
const char* imei = "300534061234560";
std::function<void()> onImeiRead;
std::vector<std::string> usbOut;
bool usbConfigured = true;
std::vector<std::string> canLines;
std::vector<std::string> appLog;
std::vector<Topic> topics;
std::vector<uint32_t> ackedBytes;
std::vector<uint8_t> modemModes;
int modemRestarts = 0;
bool usbPortReady = false;
uint64_t utc = 0;
std::vector<uint8_t> psram;
uint32_t psramWriteDelayMs = 0;

// Null until the engine registers through cfgRegisterThreadToNotify(); until then
// notifySerialChange() does nothing.
osThreadId_t commandTask = nullptr;

void notifySerialChange() {
  if (commandTask != nullptr) osThreadFlagsSet(commandTask, CFG_FLAG_SERIAL);
}

void reset() {
  // A handle kept from the previous test would belong to a thread of a kernel that has since been
  // reset.
  commandTask = nullptr;
  config = Config{};
  imei = "300534061234560";
  onImeiRead = nullptr;
  usbOut.clear();
  usbConfigured = true;
  canLines.clear();
  appLog.clear();
  // 244 matches Config::defaultTopic. 247 is provisioned here yet refused by iridIsMoAllowed(),
  // which lets a test tell a forbidden topic from an unknown one.
  topics = {{244, "default", {0, 0, 0, 0}}, {247, "management", {0, 0, 0, 0}},
            {300, "telemetry", {0, 0, 0, 0}}};
  ackedBytes.clear();
  modemModes.clear();
  modemRestarts = 0;
  usbPortReady = false;
  utc = 0;
  // 4 MiB of a non-zero fill, so reading bytes that were not written does not look like zeroed
  // data.
  psram.assign(4u * 1024 * 1024, 0xA5);
  psramWriteDelayMs = 0;
}
}  // namespace host_fakes

using host_fakes::config;

// The application header words 6, 7, 8: version 2.1.7.
static const uint32_t kHeader[256] = {0, 0, 0, 0, 0, 0, 2, 1, 7};
const uint32_t* pHeader = kHeader;

uint8_t cfgutilsIsSerialEnabled() {
  return config.serialEnabled;
}
uint8_t cfgUtilsGetUserSerialMode() {
  return config.mode;
}
uint32_t cfgUtilsGetUserSerialBaudRate() {
  return config.baud;
}
uint32_t cfgUtilsGetUserSerialBits() {
  return 0;
}
uint32_t cfgUtilsGetUserSerialParity() {
  return config.parity;
}
uint32_t cfgUtilsGetUserSerialStopBits() {
  return config.stopBits;
}
void cfgUtilsSet9603Emu(uint8_t flag) {
  config.emu9603 = flag;
}
uint8_t cfgUtilsGet9603Emu() {
  return config.emu9603;
}
// Both echo getters follow emu9603, so a test switches echo together with the emulation.
uint8_t cfgUtilGetSerialEcho() {
  return config.emu9603;
}
uint8_t cfgUtilGetUsbEcho() {
  return config.emu9603;
}
uint8_t cfgUtilsGetDeviceSerialRelayEnabled() {
  return config.relayEnabled;
}
uint32_t cfgUtilGetSerialRelayTopic() {
  return 0;
}
void cfgRegisterThreadToNotify(osThreadId_t t) {
  host_fakes::commandTask = t;
}
// "Variant" needs a negative index and "Tern3Names" an index from 0 to 2; other combinations give
// nullptr. The key must not be null, as it is turned into a std::string.
const char* cfgUtilsGetDeviceString(const char* key, int32_t index) {
  if (std::string(key) == "Variant" && index < 0) return config.variant;
  if (std::string(key) == "Tern3Names" && index >= 0 && index < 3) return config.names[index];
  return nullptr;
}

const char* iridGetImei() {
  // The hook runs before imei is read, so a value it sets is returned by this same call.
  if (host_fakes::onImeiRead) host_fakes::onImeiRead();
  return host_fakes::imei;
}
const char* iridGetIccId() {
  return "8988169312345678901";
}
int32_t iridGetFwVersion(uint8_t i) {
  return i < 3 ? static_cast<int32_t>(i) + 4 : 0;
}

// Interrupt hooks of the other UARTs, routed by the core's peripheral file.
void gnssRxTerminatingCharacter() {}
void gnssRxUartError(UART_HandleTypeDef*) {}
void gnssRxDmaWrapped(UART_HandleTypeDef*) {}
void iridRxTerminatingCharacterA() {}
void iridRxStartDMAHandlerA() {}
void bleOutCmplt() {}
void bleRxStartDMAReceive() {}
void bleRxDmaWrapped() {}

bool canReceiveProcess(const char* line, uint32_t) {
  host_fakes::canLines.emplace_back(line);
  return false;
}

std::uint8_t fileUtilAppLog(const char* text, std::size_t length) {
  host_fakes::appLog.emplace_back(text, length);
  return 1;
}

// Keeps one element per accepted call, so a test can check how output was split. A refused call
// returns 0 and records nothing.
uint8_t cdcUtilTransmit(uint8_t fn, const uint8_t* data, uint16_t len) {
  if (fn != 0 || !host_fakes::usbConfigured) return 0;
  host_fakes::usbOut.emplace_back(reinterpret_cast<const char*>(data), len);
  return 1;
}

osThreadId_t taskMapCreate(TaskId id) {
  // The rows of the real task map, without the entries of other modules.
  osThreadAttr_t attr{};
  attr.priority = osPriorityNormal;
  switch (id) {
    case TaskId::UserSerial:
      attr.name = "userSerialTask";
      attr.stack_size = 2048;
      return osThreadNew(userSerialTask, nullptr, &attr);
    case TaskId::UserSerialRx:
      attr.name = "userSerialRxTask";
      attr.stack_size = 8192;
      return osThreadNew(userSerialRxTask, nullptr, &attr);
    default:
      return nullptr;
  }
}

// ---- messaging collaborators ----

uint32_t cfgUtilsGetUserImtDefaultTopic() {
  return config.defaultTopic;
}
uint32_t cfgUtilsGetUserImtDefaultTTL() {
  return config.ttl;
}
uint8_t cfgUtilsGetNmeaFwdEnabled() {
  return config.nmeaFwd;
}
uint8_t cfgUtilsGetDeviceCanFitted() {
  return config.canFitted;
}
uint8_t cdcUtilPortReady() {
  return host_fakes::usbPortReady ? 1 : 0;
}
// Weak, so a strong definition linked into the same test program replaces it.
__attribute__((weak)) void cdcUtilRxResume() {}
uint64_t gnssRtcGetUtc() {
  return host_fakes::utc;
}
void WatchdogReload() {}

// Returns 0 past the end of the list. A name that does not fit is cut and still terminated: with
// nameSize 4, "default" becomes "def". A null name skips the copy but still yields the id.
int32_t iridGetProvisionedTopic(uint32_t index, char* name, size_t nameSize) {
  if (index >= host_fakes::topics.size()) return 0;
  const auto& t = host_fakes::topics[index];
  if (name != nullptr && nameSize > 0) {
    std::strncpy(name, t.name.c_str(), nameSize - 1);
    name[nameSize - 1] = '\0';
  }
  return static_cast<int32_t>(t.id);
}
uint8_t iridGetTopicStats(uint32_t index, IridMsgStats* out) {
  if (index >= host_fakes::topics.size()) return 0;
  const auto& t = host_fakes::topics[index];
  *out = {t.id, t.counters[0], t.counters[1], t.counters[2], t.counters[3]};
  return 1;
}
int32_t iridGetTopicNdx(uint32_t topic) {
  for (size_t i = 0; i < host_fakes::topics.size(); ++i)
    if (host_fakes::topics[i].id == topic) return static_cast<int32_t>(i);
  // Not 0, which is the valid index of the first topic.
  return -1;
}
bool iridIsMoAllowed(uint32_t topic) {
  for (uint32_t t : {125u, 232u, 247u, 378u, 383u, 384u})
    if (t == topic) return false;
  return true;
}
void iridImtAckedBytes(uint32_t bytes) {
  host_fakes::ackedBytes.push_back(bytes);
}

std::uint8_t lfsQspiBd_memcpyFrom(void* dest, std::uint32_t address, std::uint32_t length) {
  // Summed in 64 bits, because address 0xFFFFFFFF plus length 2 would wrap to 1 in 32 bits and
  // pass the check.
  if (std::uint64_t{address} + length > host_fakes::psram.size()) return 0;
  std::memcpy(dest, host_fakes::psram.data() + address, length);
  return 1;
}
std::uint8_t lfsQspiBd_memcpyTo(std::uint32_t address, const void* src, std::uint32_t length) {
  if (std::uint64_t{address} + length > host_fakes::psram.size()) return 0;
  // Waits before copying, so other tasks run meanwhile and src must stay unchanged until the call
  // returns.
  if (host_fakes::psramWriteDelayMs != 0) osDelay(host_fakes::psramWriteDelayMs);
  std::memcpy(host_fakes::psram.data() + address, src, length);
  return 1;
}

int32_t iridSetLoopback(uint8_t mode) {
  host_fakes::modemModes.push_back(mode);
  return 0;
}
osStatus_t iridiumRestart() {
  ++host_fakes::modemRestarts;
  return osOK;
}
void runSelfTest(json_object* report) {
  // The report takes ownership of the new number, so it is not released here.
  json_object_object_add(report, "Heap", json_object_new_int(1234));
}
