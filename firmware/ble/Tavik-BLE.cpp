#include "Tavik-BLE.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "FreeRTOS.h"
#include "Tavik-silabs.h"
#include "ble-tallow-gatt.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/freertos-locks.h"
#include "core/task-map.h"
#include "mgmt/Tavik-CDM.h"

namespace {

constexpr std::uint32_t kRingBytes = 1040;
constexpr std::uint32_t kTxBytes = 260;
uint8_t bleRxBuffer[kRingBytes];
// Read index into the ring; written only by the consumer (the host library
// in the BLE task) and the reset and error paths.
volatile std::uint32_t bleRxQ = 0;
// Bytes the DMA has written and the consumer has read since the ring was
// last resynchronised, so that a writer lapping the reader shows.
std::uint32_t rxWraps = 0;  // ring wraps of the DMA (its interrupt)
std::uint64_t rxWrittenSeen = 0;
std::uint64_t rxReadTotal = 0;
std::uint32_t rxOverruns = 0;
uint8_t bleTxBuffer[kTxBytes];

osSemaphoreId_t bleUartSendingSem = nullptr;
osSemaphoreId_t bleMoSendingSem = nullptr;

std::uint8_t bBleEnabled = 0;
std::uint8_t bBleOk = 0;
std::uint8_t bIsUpdating = 0;
std::uint32_t bleFwVersion[3]{};

UART_HandleTypeDef* bleUart = nullptr;
osThreadId_t bleTaskId = nullptr;
osThreadId_t blePumpId = nullptr;
osThreadId_t cdmBleId = nullptr;

// The link a record belongs to: every disconnection starts a new one, so
// that nothing of a phone that left reaches the next. Records carry it in
// their request reference, which BLE messages do not otherwise use.
std::atomic<std::uint32_t> linkGen{1};
std::uint32_t servingGen = 0;

MsgRecord* thisMoBleMsg = nullptr;
std::uint32_t thisMoBleMsgSize = 0;
MsgRecord* thisMtBleMsg = nullptr;
std::uint32_t thisMtBleMsgSize = 0;
std::uint32_t thisMtBleMsgTick = 0;

// Pins: A15 low holds the module in reset; D7 low powers it.
constexpr std::uint16_t kResetPin = GPIO_PIN_15;
constexpr std::uint16_t kPowerPin = GPIO_PIN_7;

constexpr std::uint32_t kPowerSettleMs = 2500;
constexpr std::uint32_t kResetReleaseMs = 2000;
constexpr std::uint32_t kResetHoldMs = 100;
constexpr std::uint32_t kPassMs = 100;
constexpr std::uint32_t kChunkTimeoutMs = 10000;
constexpr std::uint32_t kPumpIdleMs = 500;
constexpr std::uint32_t kRefusedRetryMs = 10;
// A message the phone stopped writing half way is dropped after this.
constexpr std::uint32_t kMtIdleMs = 30000;
// The previous transmission is given up after this (its completion lost).
constexpr std::uint32_t kTxWaitMs = 1000;
constexpr std::uint32_t kPumpWake = 0x0001;
// Thread flag that wakes the management task serving BLE.
constexpr std::uint32_t kRequestWake = 0x0100;
constexpr std::uint32_t kRequestIdleMs = 1000;
constexpr std::int32_t kDelivered = 1;
constexpr std::int32_t kFailed = -1;

void resetLine(bool high) {
  HAL_GPIO_WritePin(GPIOA, kResetPin, high ? GPIO_PIN_SET : GPIO_PIN_RESET);
}
void powerLine(bool high) {
  HAL_GPIO_WritePin(GPIOD, kPowerPin, high ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

// ---- the receive ring ----

std::uint32_t dmaWriteIndex() {
  if (bleUart == nullptr || bleUart->hdmarx == nullptr) return 0;
  const HAL_DMA_StateTypeDef s = HAL_DMA_GetState(bleUart->hdmarx);
  if (s != HAL_DMA_STATE_READY && s != HAL_DMA_STATE_BUSY) return 0;
  const std::uint32_t pos = kRingBytes - __HAL_DMA_GET_COUNTER(bleUart->hdmarx);
  return pos >= kRingBytes ? 0 : pos;
}

// The bytes the DMA has written in all, never going back (the counter can
// wrap before its interrupt is taken).
std::uint64_t writtenTotal() {
  CriticalSection cs;
  std::uint64_t w = std::uint64_t{rxWraps} * kRingBytes + dmaWriteIndex();
  while (w < rxWrittenSeen) w += kRingBytes;
  rxWrittenSeen = w;
  return w;
}

// Drops everything unread: the read index catches up with the DMA.
void resync() {
  const std::uint64_t w = writtenTotal();
  rxReadTotal = w;
  bleRxQ = static_cast<std::uint32_t>(w % kRingBytes);
}

std::uint32_t available() {
  const std::uint64_t w = writtenTotal();
  if (w - rxReadTotal >= kRingBytes) {
    // The DMA lapped the reader: what is in the ring is no longer in order.
    ++rxOverruns;
    resync();
    return 0;
  }
  return static_cast<std::uint32_t>(w - rxReadTotal);
}

void startReception() {
  rxWraps = 0;
  rxWrittenSeen = 0;
  rxReadTotal = 0;
  bleRxQ = 0;
  (void)HAL_UART_Receive_DMA(bleUart, bleRxBuffer, kRingBytes);
  resync();
}

void initUart() {
  if (bleUart->Instance == nullptr) bleUart->Instance = USART1;
  bleUart->Init.BaudRate = 115200;
  bleUart->Init.WordLength = UART_WORDLENGTH_8B;
  bleUart->Init.StopBits = UART_STOPBITS_1;
  bleUart->Init.Parity = UART_PARITY_NONE;
  bleUart->Init.Mode = UART_MODE_TX_RX;
  bleUart->Init.HwFlowCtl = UART_HWCONTROL_RTS_CTS;
  bleUart->Init.OverSampling = UART_OVERSAMPLING_16;
  (void)HAL_UART_Init(bleUart);
}

// ---- the host library's transport ----

void bleBglibUartTxCb(std::uint32_t length, std::uint8_t* data) {
  if (length > kTxBytes || bleUart == nullptr) return;
  if (osSemaphoreAcquire(bleUartSendingSem, kTxWaitMs) != osOK) {
    // The last transmission never reported its end: give it up.
    (void)HAL_UART_AbortTransmit(bleUart);
  }
  std::memcpy(bleTxBuffer, data, length);
  if (HAL_UART_Transmit_IT(bleUart, bleTxBuffer, static_cast<std::uint16_t>(length)) != HAL_OK)
    (void)osSemaphoreRelease(bleUartSendingSem);
}

std::int32_t bleBglibUartRxCb(std::uint32_t length, std::uint8_t* data) {
  for (int i = 0; i < 500 && available() < length; ++i) osDelay(2);
  const std::uint32_t n = std::min(available(), length);
  for (std::uint32_t k = 0; k < n; ++k) {
    data[k] = bleRxBuffer[bleRxQ];
    bleRxQ = (bleRxQ + 1) % kRingBytes;
  }
  rxReadTotal += n;
  return static_cast<std::int32_t>(n);
}

std::int32_t bleBglibUartPeekCb() {
  return static_cast<std::int32_t>(available());
}

// ---- power ----

void powerDown() {
  if (bleUart != nullptr) (void)HAL_UART_DMAStop(bleUart);
  resetLine(false);
  powerLine(true);
  bBleEnabled = 0;
}

void powerUp() {
  if (bBleEnabled != 0) {
    if (blePumpId != nullptr) (void)osThreadTerminate(blePumpId);
    blePumpId = nullptr;
  } else {
    powerLine(false);
    osDelay(kPowerSettleMs);
    resetLine(true);
    osDelay(kResetReleaseMs);
  }
  initUart();
  startReception();
  blePumpId = taskMapCreate(TaskId::BleMsgPump);
  bBleEnabled = 1;
}

void bleGpioReset() {
  resetLine(false);
  powerLine(true);
  osDelay(kResetHoldMs);
  // What the module sent before the reset is no longer of this boot.
  resync();
  powerLine(false);
  osDelay(kPowerSettleMs);
  resetLine(true);
  osDelay(kResetReleaseMs);
}

// ---- messages ----

bool current(const MsgRecord* r) {
  return r->requestRef == linkGen.load();
}

void dropMtInProgress() {
  if (thisMtBleMsg == nullptr) return;
  msgUtil_discard(thisMtBleMsg);
  vPortFree(thisMtBleMsg);
  thisMtBleMsg = nullptr;
  thisMtBleMsgSize = 0;
}

void bleConnectionCb(const std::uint8_t*, std::uint8_t) {}

void bleDisconnectionCb() {
  dropMtInProgress();
  // Queued requests and responses of the link carry its number; the tasks
  // that own them drop them when they see it ended.
  linkGen.fetch_add(1);
  (void)osSemaphoreRelease(bleMoSendingSem);
  if (blePumpId != nullptr) (void)osThreadFlagsSet(blePumpId, kPumpWake);
}

void bleMoWriteCb() {
  (void)osSemaphoreRelease(bleMoSendingSem);
}

void bleMtWriteCb(const std::uint8_t* data, std::uint16_t length) {
  const std::uint32_t expected = thisMtBleMsg != nullptr ? thisMtBleMsg->length : 0;
  const BleMtStep s = bleMtStep(expected, thisMtBleMsgSize, {data, length});
  if (s.ignore) return;
  if (s.start != 0) {
    thisMtBleMsg = msgUtil_createMsg(s.start, 0, s.start);
    if (thisMtBleMsg == nullptr) return;
    thisMtBleMsg->requestRef = linkGen.load();
    thisMtBleMsgSize = 0;
  }
  thisMtBleMsgTick = osKernelGetTickCount();
  if (s.count != 0 &&
      msgUtil_writeRamBlock(thisMtBleMsg->psramBlock, thisMtBleMsgSize, data + s.from, s.count) !=
          static_cast<std::int32_t>(s.count)) {
    dropMtInProgress();
    return;
  }
  thisMtBleMsgSize += s.count;
  if (!s.complete) return;
  MsgRecord* r = thisMtBleMsg;
  thisMtBleMsg = nullptr;
  thisMtBleMsgSize = 0;
  if (r->length > 2 && msgUtil_getCrc(r) == 0 && msgUtil_addMtBleMsg(r) != 0) {
    if (cdmBleId != nullptr) (void)osThreadFlagsSet(cdmBleId, kRequestWake);
    return;
  }
  msgUtil_discard(r);
  vPortFree(r);
}

// A partial message nobody completes would hold its record and PSRAM for
// good.
void expireMtInProgress() {
  if (thisMtBleMsg != nullptr && osKernelGetTickCount() - thisMtBleMsgTick > kMtIdleMs)
    dropMtInProgress();
}

void finishMo(MsgRecord* r, std::int32_t outcome) {
  if (r->callback != nullptr) r->callback(outcome);
  r->inProgress = 0;
  thisMoBleMsg = nullptr;
  thisMoBleMsgSize = 0;
  (void)msgUtil_deleteMoBleMsg(r);
}

// Offers one chunk until the GATT layer takes it; false when the phone has
// not taken the previous one within the time-out or the link ended.
bool offer(const MsgRecord* r, const std::uint8_t* chunk, std::uint16_t n) {
  const std::uint32_t start = osKernelGetTickCount();
  while (silabsMoWrite(chunk, n) == 0) {
    if (!current(r) || osKernelGetTickCount() - start > kChunkTimeoutMs) return false;
    osDelay(kRefusedRetryMs);
  }
  return true;
}

// Sends one record in chunks; its outcome for the delivery callback.
std::int32_t sendMo(MsgRecord* r) {
  std::uint8_t* chunk = r->workBuffer;
  while (thisMoBleMsgSize < r->length) {
    if (osSemaphoreAcquire(bleMoSendingSem, kChunkTimeoutMs) != osOK) {
      (void)osSemaphoreRelease(bleMoSendingSem);
      return kFailed;
    }
    if (!current(r)) return kFailed;
    const BleMoChunk c = bleMoChunkAt(r->length, thisMoBleMsgSize);
    if (c.header != 0) {
      const std::uint32_t l = r->length - 2;
      chunk[0] = static_cast<std::uint8_t>(l >> 8);
      chunk[1] = static_cast<std::uint8_t>(l);
    }
    if (msgUtil_readRamBlock(r->psramBlock, thisMoBleMsgSize, chunk + c.header, c.count) !=
        static_cast<std::int32_t>(c.count)) {
      (void)osSemaphoreRelease(bleMoSendingSem);
      return kFailed;
    }
    if (!offer(r, chunk, static_cast<std::uint16_t>(c.header + c.count))) {
      (void)osSemaphoreRelease(bleMoSendingSem);
      return kFailed;
    }
    thisMoBleMsgSize += c.count;
  }
  return kDelivered;
}

}  // namespace

void bleMsgPump(void*) {
  for (;;) {
    MsgRecord* r = msgUtil_getMoBleMsgHead();
    if (r == nullptr) {
      (void)osThreadFlagsWait(kPumpWake, osFlagsWaitAny, kPumpIdleMs);
      continue;
    }
    thisMoBleMsg = r;
    thisMoBleMsgSize = 0;
    if (!current(r)) {
      finishMo(r, kFailed);
      continue;
    }
    r->inProgress = 1;
    vPortFree(r->workBuffer);
    r->workBuffer = static_cast<std::uint8_t*>(pvPortMalloc(kBleChunkBytes));
    finishMo(r, r->workBuffer == nullptr ? kFailed : sendMo(r));
  }
}

void bleTask(void*) {
  if (cfgutilsIsBleEnabled() != 0) {
    powerUp();
  } else if (bBleEnabled != 0) {
    powerDown();
  }
  (void)silabsInitaliseApi(bleBglibUartTxCb, bleBglibUartRxCb, bleBglibUartPeekCb);
  silabsRegisterCallbacks(bleConnectionCb, bleDisconnectionCb, bleGpioReset, bleMtWriteCb,
                          bleMoWriteCb);
  silabsSetBleDeviceName(cfgUtilsGetDeviceString("Tern3Names", 0),
                         cfgUtilsGetDeviceString("Tern3Names", 1),
                         cfgUtilsGetDeviceString("Tern3Names", 2));
  if (bBleEnabled != 0) {
    bleGpioReset();
    osDelay(1000);
    while (silabsEventHandler() != 0) osDelay(1000);
    std::uint32_t v[3]{};
    if (silabsGetFwVersion(&v[0], &v[1], &v[2]) != 0) {
      std::memcpy(bleFwVersion, v, sizeof v);
      bBleOk = 1;
    }
  }
  // The management task that answers the phone; it has nothing to do before
  // the module is served.
  if (cdmBleId == nullptr) cdmBleId = taskMapCreate(TaskId::CdmBle);
  for (;;) {
    if ((osThreadFlagsGet() & CFG_FLAG_BLE) != 0) {
      (void)osThreadFlagsClear(0x7FFFFFFFu);
      if (cfgutilsIsBleEnabled() != 0) {
        powerUp();
      } else if (bBleEnabled != 0) {
        powerDown();
      }
      continue;
    }
    if (bBleEnabled == 0) {
      osDelay(1000);
      continue;
    }
    // A module firmware update ("/BLE-App.new") is not offered here.
    if (silabsEventHandler() != 0 && bBleOk == 0) {
      std::uint32_t v[3]{};
      if (silabsGetFwVersion(&v[0], &v[1], &v[2]) != 0) {
        std::memcpy(bleFwVersion, v, sizeof v);
        bBleOk = 1;
      }
    }
    expireMtInProgress();
    osDelay(kPassMs);
  }
}

void bleInit(UART_HandleTypeDef* uart) {
  bleRxQ = 0;
  if (uart == nullptr) return;
  bleUart = uart;
  GPIO_InitTypeDef out{};
  out.Mode = GPIO_MODE_OUTPUT_PP;
  out.Pull = GPIO_NOPULL;
  out.Speed = GPIO_SPEED_FREQ_LOW;
  resetLine(false);
  powerLine(true);
  out.Pin = kResetPin;
  HAL_GPIO_Init(GPIOA, &out);
  out.Pin = kPowerPin;
  HAL_GPIO_Init(GPIOD, &out);
  bleUartSendingSem = osSemaphoreNew(1, 1, nullptr);
  bleMoSendingSem = osSemaphoreNew(1, 1, nullptr);
  bleTaskId = taskMapCreate(TaskId::Ble);
  cfgRegisterThreadToNotify(bleTaskId);
}

void bleDeinit() {
  if (bleUart != nullptr) {
    for (osThreadId_t* t : {&bleTaskId, &blePumpId, &cdmBleId}) {
      if (*t != nullptr) (void)osThreadTerminate(*t);
      *t = nullptr;
    }
    (void)HAL_UART_DMAStop(bleUart);
    (void)HAL_UART_DeInit(bleUart);
    bleUart = nullptr;
  }
  resetLine(false);
  powerLine(true);
  bBleEnabled = 0;
}

void bleSelfTest(json_object* report) {
  json_object* ble = json_object_new_object();
  if (ble == nullptr) return;
  if (cfgutilsIsBleEnabled() == 0) {
    json_object_object_add(ble, "IC2", json_object_new_string("OFF"));
    json_object_object_add(report, "BLE", ble);
    return;
  }
  json_object_object_add(ble, "IC2", json_object_new_boolean(bBleOk != 0));
  std::uint32_t v[3]{};
  if (silabsGetFwVersion(&v[0], &v[1], &v[2]) != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%ld,%ld,%ld", static_cast<long>(v[0]),
                  static_cast<long>(v[1]), static_cast<long>(v[2]));
    json_object_object_add(ble, "Version", json_object_new_string(text));
    json_object_object_add(ble, "Name", json_object_new_string(silabsGetBleDeviceName()));
    json_object_object_add(ble, "ModuleApplicationName",
                           json_object_new_string(silabsGetBoardName()));
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", silabsGetMac(0),
                  silabsGetMac(1), silabsGetMac(2), silabsGetMac(3), silabsGetMac(4),
                  silabsGetMac(5));
    json_object_object_add(ble, "MAC", json_object_new_string(text));
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x",
                  silabsGetSystemIdentity(0), silabsGetSystemIdentity(1),
                  silabsGetSystemIdentity(2), silabsGetSystemIdentity(3),
                  silabsGetSystemIdentity(4), silabsGetSystemIdentity(5),
                  silabsGetSystemIdentity(6), silabsGetSystemIdentity(7));
    json_object_object_add(ble, "SystemID", json_object_new_string(text));
  }
  json_object_object_add(report, "BLE", ble);
}

std::uint32_t bleGetFwVersion(int i) {
  return i >= 0 && i < 3 ? bleFwVersion[i] : 0;
}

std::uint8_t bleIsUpdating() {
  return bIsUpdating;
}

void bleOutCmplt() {
  if (bleUartSendingSem != nullptr) (void)osSemaphoreRelease(bleUartSendingSem);
}

void bleRxDmaWrapped() {
  ++rxWraps;
}

void bleRxStartDMAReceive() {
  if (bleUart == nullptr) return;
  // Interrupt context: the ring starts afresh with the DMA, unread bytes
  // dropped.
  (void)HAL_UART_AbortReceive(bleUart);
  rxWraps = 0;
  rxWrittenSeen = 0;
  rxReadTotal = 0;
  bleRxQ = 0;
  (void)HAL_UART_Receive_DMA(bleUart, bleRxBuffer, kRingBytes);
}

MsgRecord* bleMtRequestHead() {
  // With nothing queued the management task sleeps here until a request
  // arrives, instead of looking at an empty list every pass.
  if (msgUtil_getMtBleMsgHead() == nullptr)
    (void)osThreadFlagsWait(kRequestWake, osFlagsWaitAny, kRequestIdleMs);
  for (;;) {
    MsgRecord* r = msgUtil_getMtBleMsgHead();
    if (r == nullptr) return nullptr;
    if (current(r)) {
      servingGen = r->requestRef;
      return r;
    }
    (void)msgUtil_deleteMtBleMsg(r);
  }
}

std::uint8_t bleQueueResponse(MsgRecord* record) {
  if (record == nullptr || servingGen != linkGen.load()) return 0;
  record->requestRef = servingGen;
  if (msgUtil_addMoBleMsg(record) == 0) return 0;
  if (blePumpId != nullptr) (void)osThreadFlagsSet(blePumpId, kPumpWake);
  return 1;
}
