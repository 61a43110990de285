#include "fakes.h"

#include "ble/Tavik-BLE.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/task-map.h"
#include "gnss/Tavik-GNSS.h"
#include "marine/can-receive.h"
#include "modem/Tavik-Iridium-9770.h"
#include "stm32l4xx_hal.h"
#include "storage/fileUtil.h"
#include "usb/Brio-USB-CdcUtil.h"

namespace host_fakes {
Config config;
const char* imei = "300534061234560";
std::function<void()> onImeiRead;
std::vector<std::string> usbOut;
bool usbConfigured = true;
std::vector<std::string> canLines;
std::vector<std::string> appLog;

osThreadId_t commandTask = nullptr;

void notifySerialChange() {
  if (commandTask != nullptr) osThreadFlagsSet(commandTask, CFG_FLAG_SERIAL);
}

void reset() {
  commandTask = nullptr;
  config = Config{};
  imei = "300534061234560";
  onImeiRead = nullptr;
  usbOut.clear();
  usbConfigured = true;
  canLines.clear();
  appLog.clear();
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
const char* cfgUtilsGetDeviceString(const char* key, int32_t index) {
  if (std::string(key) == "Variant" && index < 0) return config.variant;
  if (std::string(key) == "Tern3Names" && index >= 0 && index < 3) return config.names[index];
  return nullptr;
}

const char* iridGetImei() {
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

bool canReceiveProcess(const char* line, uint32_t) {
  host_fakes::canLines.emplace_back(line);
  return false;
}

std::uint8_t fileUtilAppLog(const char* text, std::size_t length) {
  host_fakes::appLog.emplace_back(text, length);
  return 1;
}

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
