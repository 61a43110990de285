// The AT command engine: host serial port (USART2) and the first USB CDC
// function feed one parser; a response goes back to the port its command
// line came from.
#include "user-serial.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "FreeRTOS.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "core/freertos.h"
#include "core/freertos-locks.h"
#include "core/task-map.h"
#include "host/ringUtil.h"
#include "host/user-serial-cmds.h"
#include "main.h"
#include "marine/can-receive.h"
#include "modem/Tavik-Iridium-9770.h"
#include "storage/fileUtil.h"
#include "task.h"
#include "usb/Brio-USB-CdcUtil.h"

UART_HandleTypeDef* thisUartHandle = nullptr;
uint8_t bSerialEnabled = 0;
volatile uint8_t userSerialPortMode = kPortModeCommand;
volatile uint8_t userSerialAtSource = kAtSourceSerial;
uint8_t userSerialRxBuffer[kUserSerialRxRingSize];
volatile uint32_t userSerialRxQHead = 0;
volatile uint32_t userSerialRxQTail = 0;
volatile uint32_t userSerialRxQSize = 0;
char userSerialRxMsg[kUserSerialLineSize];
volatile uint32_t cdcLen = 0;
char userSerialTxMsg[kUserSerialTxSize];
osSemaphoreId_t userSerialRxSemaphore = nullptr;
osSemaphoreId_t userSerialSendingSem = nullptr;
osEventFlagsId_t userSerialFlags = nullptr;
osTimerId_t userSerialTimRingRepeat = nullptr;
osTimerId_t userSerialTimBinDataTimeout = nullptr;
volatile uint32_t userSerialToken = 0;
volatile uint32_t userSerialTokenValid = 0;

namespace {

// GPIO of the line interface.
struct Pin {
  GPIO_TypeDef* port;
  uint16_t pin;
};
const Pin kRs4xxSelect{GPIOA, GPIO_PIN_6};
const Pin kHalfDuplexSelect{GPIOF, GPIO_PIN_14};
const Pin kTransceiverOff{GPIOF, GPIO_PIN_15};  // high = off
const Pin kPortA5{GPIOA, GPIO_PIN_5};

void writePin(const Pin& p, bool high) {
  HAL_GPIO_WritePin(p.port, p.pin, high ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

osThreadId_t commandTask = nullptr;
osThreadId_t rxTask = nullptr;
// The task sending a reply in pieces, or null.
volatile osThreadId_t streamOwner = nullptr;

// USB intake buffer. The USB interrupt appends here; the receive task moves
// complete lines into userSerialRxMsg, so that a chunk arriving while a
// handler runs never overwrites the line the handler is reading.
char usbRxBuf[kUserSerialLineSize];

// Bytes of the serial line still without a carriage return. When they fill
// the line buffer the line can never be parsed: it is dropped at once.
volatile uint32_t serialPartialLen = 0;
// Set while the rest of a dropped line is still arriving: its bytes up to and
// including the next carriage return are thrown away, so that text at the end
// of an over-long payload never runs as a command of its own.
volatile uint8_t discardingLine = 0;
// Counts ring overflows, so that a copy in progress notices one.
volatile uint32_t ringGeneration = 0;
// The 9603 emulation echo, kept here for the receive interrupt.
volatile uint8_t echoBytes = 0;

void giveRxSemaphore() {
  if (userSerialRxSemaphore != nullptr) osSemaphoreRelease(userSerialRxSemaphore);
}

void emptyRing() {
  CriticalSection cs;
  userSerialRxQHead = 0;
  userSerialRxQTail = 0;
  userSerialRxQSize = 0;
  serialPartialLen = 0;
  discardingLine = 0;
  ringGeneration = ringGeneration + 1;
}

// Number of ring bytes up to and including the last carriage return, 0 when
// the ring holds no complete line. Bytes behind it are the start of the next
// line and stay in the ring.
uint32_t ringCompleteLength() {
  const uint32_t count = userSerialRxQSize;
  const uint32_t partial = serialPartialLen;
  return count > partial ? count - partial : 0;
}

// Drops the oldest complete lines until the rest fits the line buffer. Every
// single line fits (longer ones are dropped on arrival), so the newest
// complete line always survives. The partial line behind it stays in the
// ring and is not part of the copy, so it does not count.
void dropOldLines() {
  CriticalSection cs;
  while (ringCompleteLength() >= kUserSerialLineSize) {
    uint32_t h = userSerialRxQHead;
    uint32_t n = 0;
    const uint32_t complete = ringCompleteLength();
    while (n < complete) {
      const uint8_t b = userSerialRxBuffer[h];
      h = (h + 1) % kUserSerialRxRingSize;
      ++n;
      if (b == '\r') break;
    }
    userSerialRxQHead = h;
    userSerialRxQSize = userSerialRxQSize - n;
    if (n == 0) break;
  }
}

// Takes the complete serial lines into userSerialRxMsg. Returns the length
// (the last carriage return included), 0 when no complete line waits.
uint32_t takeSerialLine() {
  // The copy runs with the scheduler suspended and the interrupt still
  // appending at the tail; the indices are committed afterwards unless an
  // overflow emptied the ring meanwhile.
  SchedulerLock lock;
  uint32_t complete = 0;
  volatile uint32_t head = 0;
  uint32_t generation = 0;
  {
    // Trimmed and measured under one mask: lines arriving between the two
    // would make the copy longer than the line buffer.
    CriticalSection cs;
    dropOldLines();
    complete = ringCompleteLength();
    head = userSerialRxQHead;
    generation = ringGeneration;
  }
  if (complete == 0) return 0;
  volatile uint32_t count = complete;
  const uint32_t n =
      ringUtilCopyBufFromRing(reinterpret_cast<uint8_t*>(userSerialRxMsg), userSerialRxBuffer,
                              &head, &count, kUserSerialRxRingSize);
  CriticalSection cs;
  if (generation != ringGeneration) return 0;
  userSerialRxQHead = head;
  userSerialRxQSize = userSerialRxQSize - n;
  return n;
}

// Same for USB: the bytes up to the first carriage return move to the line
// buffer, the rest moves to the front of the intake buffer (several lines
// in one packet are served one by one, as on the serial port).
uint32_t takeUsbLine() {
  CriticalSection cs;
  const uint32_t len = cdcLen;
  const void* cr = std::memchr(usbRxBuf, '\r', len);
  const uint32_t n = cr == nullptr ? 0 : static_cast<uint32_t>(static_cast<const char*>(cr) - usbRxBuf) + 1;
  if (n > 0) {
    std::memcpy(userSerialRxMsg, usbRxBuf, n);
    std::memmove(usbRxBuf, usbRxBuf + n, len - n);
    cdcLen = len - n;
  }
  return n;
}

void runLine(uint32_t len) {
  // The carriage return becomes the terminator.
  userSerialRxMsg[len - 1] = '\0';
  // The CAN adapter's lines first: their Base64 text can hold "AT+".
  if (canReceiveProcess(userSerialRxMsg, len)) return;
  const char* p = userSerialFindAtPrefix(userSerialRxMsg, len - 1);
  if (p == nullptr) {
    if (cfgUtilsGetDeviceSerialRelayEnabled()) serialPassThruProcess(userSerialRxMsg, len);
    return;
  }
  const int32_t row = userSerialMatchRow(p);
  if (row < 0 || atCmds[row].handler == nullptr) return;
  char* args = const_cast<char*>(p) + atCmds[row].len;
  const uint32_t used = static_cast<uint32_t>(args - userSerialRxMsg);
  atCmds[row].handler(args, static_cast<uint8_t>(row), len - used);
}

// Ends a serial transfer whose completion never came, so that the
// transmitter can start the next one.
void abortSerialTransfer() {
  if (thisUartHandle != nullptr && thisUartHandle->gState == HAL_UART_STATE_BUSY_TX)
    HAL_UART_AbortTransmit(thisUartHandle);
}

// Takes the transmitter, waiting at most the send wait. Still taken after
// it, the transmitter is stuck (a completion was lost): its transfer is
// aborted and the caller goes on as the owner, so that no fault of one
// transfer can silence the port for good.
void takeTransmitter() {
  for (;;) {
    if (osSemaphoreAcquire(userSerialSendingSem, kUserSerialSendWaitMs) != osOK)
      abortSerialTransfer();
    const osThreadId_t owner = streamOwner;
    if (owner == nullptr || owner == osThreadGetId()) return;
    // Between two pieces of another task's reply: it takes the transmitter
    // again for its next piece.
    osSemaphoreRelease(userSerialSendingSem);
    osDelay(1);
  }
}

// Starts a DMA transfer of the response buffer; the caller owns the
// transmitter. A UART still busy then holds a transfer nobody waits for any
// more: it is aborted and this one started instead.
bool startSerialTransfer(uint32_t n) {
  if (thisUartHandle == nullptr) return false;
  auto* data = reinterpret_cast<uint8_t*>(userSerialTxMsg);
  HAL_StatusTypeDef st = HAL_UART_Transmit_DMA(thisUartHandle, data, static_cast<uint16_t>(n));
  if (st == HAL_BUSY) {
    abortSerialTransfer();
    st = HAL_UART_Transmit_DMA(thisUartHandle, data, static_cast<uint16_t>(n));
  }
  return st == HAL_OK;
}

void sendBytes(uint32_t n) {
  if (userSerialAtSource == kAtSourceUsb) {
    cdcUtilTransmit(0, reinterpret_cast<const uint8_t*>(userSerialTxMsg), static_cast<uint16_t>(n));
    osSemaphoreRelease(userSerialSendingSem);
    return;
  }
  // The transmit-complete hook gives the semaphore back; if the transfer
  // cannot start there will be no such hook.
  if (!startSerialTransfer(n)) osSemaphoreRelease(userSerialSendingSem);
}

const char* orNull(const char* s) {
  return s != nullptr ? s : "(null)";
}

int32_t appVersionWord(int i) {
  return static_cast<int32_t>(pHeader != nullptr ? pHeader[6 + i] : 0);
}

HAL_StatusTypeDef initUart(uint8_t mode) {
  const bool driverEnable = mode == kSerialModeRs4xxHalf || mode == kSerialModeRs4xxFull;
  // Driver enable on RTS: active high, no assertion or de-assertion time.
  return driverEnable ? HAL_RS485Ex_Init(thisUartHandle, UART_DE_POLARITY_HIGH, 0, 0)
                      : HAL_UART_Init(thisUartHandle);
}

// Line settings from the configuration, written to the UART. With parity
// the parity bit takes the ninth bit of the UART word, so the data stay
// eight bits. A baud rate the UART cannot run would leave the port dead
// with no way in but the configuration reset input: the default is taken
// instead.
void applyLineSettings(uint8_t mode) {
  const uint32_t parity = cfgUtilsGetUserSerialParity();
  const uint32_t stopBits = cfgUtilsGetUserSerialStopBits();
  const uint32_t baud = cfgUtilsGet9603Emu() ? 19200 : cfgUtilsGetUserSerialBaudRate();
  HAL_UART_DeInit(thisUartHandle);
  thisUartHandle->Init.BaudRate = baud;
  thisUartHandle->Init.WordLength =
      parity != UART_PARITY_NONE ? UART_WORDLENGTH_9B : UART_WORDLENGTH_8B;
  thisUartHandle->Init.Parity = parity;
  thisUartHandle->Init.StopBits = stopBits;
  thisUartHandle->Init.HwFlowCtl = UART_HWCONTROL_NONE;
  if (initUart(mode) == HAL_OK) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "Serial baud rate %lu not supported, using %lu",
                              static_cast<unsigned long>(baud),
                              static_cast<unsigned long>(kUserSerialDefaultBaud));
  if (n > 0) fileUtilAppLog(line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
  thisUartHandle->Init.BaudRate = kUserSerialDefaultBaud;
  initUart(mode);
}

void loadConfiguration() {
  const bool first = bSerialEnabled == 0;
  if (first) {
    writePin(kTransceiverOff, false);
    osDelay(100);
  }
  if (rxTask != nullptr) {
    osThreadTerminate(rxTask);
    rxTask = nullptr;
  }
  const uint8_t mode = cfgUtilsGetUserSerialMode();
  // A re-initialised UART drops a transfer in flight, and with it the
  // completion that frees the transmitter: let the last response finish.
  const bool holdsTransmitter =
      userSerialSendingSem != nullptr &&
      osSemaphoreAcquire(userSerialSendingSem, kUserSerialSendWaitMs) == osOK;
  userSerialSetMode(mode);
  applyLineSettings(mode);
  if (holdsTransmitter) osSemaphoreRelease(userSerialSendingSem);
  if (first) {
    if (!cfgUtilsGet9603Emu()) {
      userSerialSendResponse(
          "Quenmar Orbita %s Version: %li.%li.%li Serial Number: %s.%s.%s\r",
          orNull(cfgUtilsGetDeviceString("Variant", -1)), static_cast<long>(appVersionWord(0)),
          static_cast<long>(appVersionWord(1)), static_cast<long>(appVersionWord(2)),
          orNull(cfgUtilsGetDeviceString("Tern3Names", 0)),
          orNull(cfgUtilsGetDeviceString("Tern3Names", 1)),
          orNull(cfgUtilsGetDeviceString("Tern3Names", 2)));
    }
    bSerialEnabled = 1;
  }
  rxTask = taskMapCreate(TaskId::UserSerialRx);
}

// Applies the configured enable state: configure, or switch the transceiver
// off. The receive task keeps running when switched off, so USB commands
// are still answered.
void applyEnable() {
  if (cfgutilsIsSerialEnabled()) {
    loadConfiguration();
  } else if (bSerialEnabled) {
    writePin(kTransceiverOff, true);
    bSerialEnabled = 0;
  }
}

// Identity commands.
int32_t rspNamedText(uint8_t row, const char* value) {
  return userSerialSendResponse("+%s: \"%s\"\rOK\r", atCmds[row].name, orNull(value));
}

}  // namespace

int32_t userSerialRspCgmi(char*, uint8_t row, uint32_t) {
  return userSerialSendResponse("+%s: Quenmar Orbita\rOK\r", atCmds[row].name);
}

int32_t userSerialRspCgmm(char*, uint8_t row, uint32_t) {
  return rspNamedText(row, cfgUtilsGetDeviceString("Variant", -1));
}

int32_t userSerialRspCgsn(char*, uint8_t row, uint32_t) {
  return rspNamedText(row, iridGetImei());
}

int32_t userSerialRspCcid(char*, uint8_t row, uint32_t) {
  return rspNamedText(row, iridGetIccId());
}

int32_t userSerialRspCgcv(char*, uint8_t, uint32_t) {
  return userSerialSendResponse(
      "+CGCV: \"%li.%li.%li\"\rOK\r", static_cast<long>(appVersionWord(0)),
      static_cast<long>(appVersionWord(1)), static_cast<long>(appVersionWord(2)));
}

int32_t userSerialRspCirv(char*, uint8_t, uint32_t) {
  return userSerialSendResponse(
      "+CIRV: \"%li.%li.%li\"\rOK\r", static_cast<long>(iridGetFwVersion(0)),
      static_cast<long>(iridGetFwVersion(1)), static_cast<long>(iridGetFwVersion(2)));
}

constexpr AtCmd atCmds[kAtCmdCount] = {
    {.id = 0, .name = "CGMI", .len = 4, .handler = userSerialRspCgmi},
    {.id = 1, .name = "CGMM", .len = 4, .handler = userSerialRspCgmm},
    {.id = 2, .name = "CGSN", .len = 4, .handler = userSerialRspCgsn},
    {.id = 3, .name = "CCID", .len = 4, .handler = userSerialRspCcid},
    {.id = 4, .name = "CSQ", .len = 3, .handler = userSerialRspCsq},
    {.id = 5, .name = "UNS", .len = 3, .handler = userSerialRspUns},
    {.id = 6, .name = "GNSS", .len = 4, .handler = userSerialRspGnss},
    {.id = 7, .name = "IMTT", .len = 4, .handler = userSerialRspImtt},
    {.id = 8, .name = "IMTC", .len = 4, .handler = userSerialRspImtc},
    {.id = 9, .name = "IMTQ", .len = 4, .handler = userSerialRspImtq},
    {.id = 10, .name = "IMTS", .len = 4, .handler = userSerialRspImts},
    {.id = 11, .name = "IMTWT", .len = 5, .handler = userSerialRspImtwt},
    {.id = 12, .name = "IMTWB", .len = 5, .handler = userSerialRspImtwb},
    {.id = 13, .name = "IMTMOS", .len = 6, .handler = userSerialRspImtmos},
    {.id = 14, .name = "IMTMTS", .len = 6, .handler = userSerialRspImtmts},
    // The name of the unsolicited ring: a host line naming it is ignored.
    {.id = 15, .name = "IMTMTRING", .len = 9, .handler = nullptr},
    {.id = 16, .name = "IMTRT", .len = 5, .handler = userSerialRspImtrt},
    {.id = 17, .name = "IMTRB", .len = 5, .handler = userSerialRspImtrb},
    {.id = 18, .name = "IMTA", .len = 4, .handler = userSerialRspImta},
    {.id = 19, .name = "CTTN", .len = 4, .handler = userSerialRspCttn},
    {.id = 20, .name = "CTOK", .len = 4, .handler = userSerialRspCtok},
    {.id = 21, .name = "CRBT", .len = 4, .handler = userSerialRspCrbt},
    {.id = 22, .name = "CFGR", .len = 4, .handler = userSerialRspCfgr},
    {.id = 23, .name = "CFGW", .len = 4, .handler = userSerialRspCfgw},
    {.id = 24, .name = "CPOW", .len = 4, .handler = userSerialRspCpow},
    {.id = 25, .name = "IMTRJ", .len = 5, .handler = userSerialRspImtrt},
    {.id = 26, .name = "IMTWJ", .len = 5, .handler = userSerialRspImtwj},
    {.id = 27, .name = "IMTWU", .len = 5, .handler = userSerialRspImtwu},
    {.id = 28, .name = "MDEV", .len = 4, .handler = userSerialRspMdev},
    {.id = 29, .name = "CTST", .len = 4, .handler = userSerialRspCtst},
    {.id = 30, .name = "CGCV", .len = 4, .handler = userSerialRspCgcv},
    {.id = 31, .name = "CIRV", .len = 4, .handler = userSerialRspCirv},
    {.id = 32, .name = "CDFU", .len = 4, .handler = userSerialRspCdfu},
    {.id = 33, .name = "CMEM", .len = 4, .handler = userSerialRspCmem},
    {.id = 34, .name = "APNTUK", .len = 6, .handler = userSerialRspApntuk},
    {.id = 35, .name = "APNTWK", .len = 6, .handler = userSerialRspApntwk},
    {.id = 36, .name = "APNTGS", .len = 6, .handler = userSerialRspApntgs},
    {.id = 37, .name = "APNTCFG", .len = 7, .handler = userSerialRspApntcfg},
    // Behind the four longer names that begin with it, so they are found first.
    {.id = 38, .name = "APNT", .len = 4, .handler = userSerialRspApnt},
    // Stored in mixed case; matching ignores case.
    {.id = 39, .name = "CSum", .len = 4, .handler = userSerialRspCsum},
};

namespace {

constexpr char upperCase(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr uint32_t nameLength(const AtCmd& row) {
  uint32_t n = 0;
  while (n < sizeof row.name && row.name[n] != '\0') ++n;
  return n;
}

// Rows are numbered in order, their lengths match their names, and no row
// hides behind an earlier one whose name begins its own (the search takes
// the first match, so "APNT" must come after "APNTCFG").
constexpr bool tableSound() {
  for (size_t i = 0; i < kAtCmdCount; ++i) {
    const AtCmd& row = atCmds[i];
    if (row.id != i || row.len != nameLength(row) || row.len == 0 || row.len >= sizeof row.name)
      return false;
    for (size_t j = 0; j < i; ++j) {
      const AtCmd& earlier = atCmds[j];
      if (earlier.len > row.len) continue;
      bool hidden = true;
      for (uint32_t k = 0; k < earlier.len; ++k)
        hidden = hidden && upperCase(row.name[k]) == upperCase(earlier.name[k]);
      if (hidden) return false;
    }
  }
  return true;
}
static_assert(tableSound(), "atCmds rows: numbering, lengths and search order");

}  // namespace

const char* userSerialFindAtPrefix(const char* line, uint32_t len) {
  // By length, not up to a NUL: line noise (a break reads as 0x00) must not
  // hide a command behind it.
  for (uint32_t i = 0; i + 3 <= len; ++i) {
    const char* p = line + i;
    if ((p[0] == 'A' || p[0] == 'a') && (p[1] == 'T' || p[1] == 't') && p[2] == '+') return p + 3;
  }
  return nullptr;
}

int32_t userSerialMatchRow(const char* text) {
  for (size_t i = 0; i < kAtCmdCount; ++i) {
    if (strncasecmp(text, atCmds[i].name, atCmds[i].len) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

namespace {

int32_t sendHeldFormatted(const char* fmt, va_list ap) {
  int n = std::vsnprintf(userSerialTxMsg, kUserSerialTxSize, fmt, ap);
  if (n < 0) n = 0;
  if (static_cast<uint32_t>(n) >= kUserSerialTxSize) n = kUserSerialTxSize - 1;
  if (userSerialSendingSem == nullptr) return 0;
  sendBytes(static_cast<uint32_t>(n));
  return n;
}

}  // namespace

int32_t userSerialSendResponse(const char* fmt, ...) {
  // After the wait the response goes out regardless: a lost completion must
  // not silence the port for good.
  userSerialTakeTransmitter();
  va_list ap;
  va_start(ap, fmt);
  const int32_t n = sendHeldFormatted(fmt, ap);
  va_end(ap);
  return n;
}

void userSerialTakeTransmitter() {
  if (userSerialSendingSem != nullptr) takeTransmitter();
}

void userSerialGiveTransmitter() {
  if (userSerialSendingSem != nullptr) osSemaphoreRelease(userSerialSendingSem);
}

void userSerialStreamBegin() {
  streamOwner = osThreadGetId();
}

void userSerialStreamEnd() {
  streamOwner = nullptr;
}

bool userSerialStreaming() {
  const osThreadId_t owner = streamOwner;
  return owner != nullptr && owner != osThreadGetId();
}

int32_t userSerialSendHeldResponse(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int32_t n = sendHeldFormatted(fmt, ap);
  va_end(ap);
  return n;
}

void userSerialSendHeld(uint32_t n) {
  if (userSerialSendingSem == nullptr) return;
  sendBytes(n < kUserSerialTxSize ? n : kUserSerialTxSize);
}

void userSerialSendUnsolicitedHeld(uint32_t n, bool toUsb, bool toSerial) {
  if (userSerialSendingSem == nullptr) return;
  if (n > kUserSerialTxSize) n = kUserSerialTxSize;
  if (toUsb) cdcUtilTransmit(0, reinterpret_cast<const uint8_t*>(userSerialTxMsg), static_cast<uint16_t>(n));
  // Without a serial transfer there is no completion to give it back.
  if (!toSerial || !startSerialTransfer(n)) osSemaphoreRelease(userSerialSendingSem);
}

void userSerialForwardPacket(const uint8_t* bytes, uint32_t len) {
  if (userSerialPortMode == kPortModeFileTransfer || len > kUserSerialTxSize) return;
  if (userSerialSendingSem == nullptr || thisUartHandle == nullptr) return;
  // A message read can take minutes at a low baud rate; the sender (a
  // receiver's task) must not stall that long for one sentence.
  if (userSerialStreaming()) return;
  takeTransmitter();
  std::memcpy(userSerialTxMsg, bytes, len);
  // Completion gives the semaphore; take it again to wait for the end.
  if (startSerialTransfer(len)) takeTransmitter();
  osSemaphoreRelease(userSerialSendingSem);
}

void userSerialRxIRQHandler(UART_HandleTypeDef* huart) {
  // A line error: the pending byte raises the interrupt again.
  if (huart->ErrorCode != HAL_UART_ERROR_NONE) {
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    return;
  }
  const uint8_t b = static_cast<uint8_t>(huart->Instance->RDR);
  if (echoBytes) huart->Instance->TDR = b;
  if (userSerialPortMode == kPortModeBinary) {
    userSerialBinRxByte(b);
    return;
  }
  const bool command = userSerialPortMode == kPortModeCommand;
  if (command && discardingLine) {
    if (b == '\r') discardingLine = 0;
    return;
  }
  userSerialRxBuffer[userSerialRxQTail] = b;
  userSerialRxQTail = (userSerialRxQTail + 1) % kUserSerialRxRingSize;
  if (userSerialRxQTail == userSerialRxQHead) {
    // Overflow: everything buffered is dropped, and with it the start of the
    // line this byte belongs to.
    userSerialRxQHead = 0;
    userSerialRxQTail = 0;
    userSerialRxQSize = 0;
    serialPartialLen = 0;
    discardingLine = command && b != '\r' ? 1 : 0;
    ringGeneration = ringGeneration + 1;
    return;
  }
  userSerialRxQSize = userSerialRxQSize + 1;
  if (!command) return;
  if (b == '\r') {
    serialPartialLen = 0;
    giveRxSemaphore();
    return;
  }
  serialPartialLen = serialPartialLen + 1;
  if (serialPartialLen >= kUserSerialLineSize) {
    // Drop the line that can never fit, keep complete lines before it.
    userSerialRxQTail =
        (userSerialRxQTail + kUserSerialRxRingSize - serialPartialLen) % kUserSerialRxRingSize;
    userSerialRxQSize = userSerialRxQSize - serialPartialLen;
    serialPartialLen = 0;
    discardingLine = 1;
  }
}

void userSerialRxStartReceive() {
  if (thisUartHandle == nullptr) return;
  // Interrupt reception only enables the receive interrupt; every byte then
  // goes through our handler, never through the HAL's buffer logic.
  HAL_UART_Receive_IT(thisUartHandle, userSerialRxBuffer, kUserSerialRxRingSize);
  thisUartHandle->RxISR = userSerialRxIRQHandler;
}

void userSerialOutCmplt() {
  if (userSerialSendingSem != nullptr) osSemaphoreRelease(userSerialSendingSem);
}

uint8_t* userSerialGetGetReceiveBuffer(uint32_t maxLen, uint32_t* outLen) {
  *outLen = 0;
  if (userSerialPortMode == kPortModeBinary) return userSerialBinGetReceiveBuffer(maxLen, outLen);
  if (userSerialPortMode != kPortModeCommand || maxLen == 0) return nullptr;
  if (cdcLen + maxLen >= kUserSerialLineSize) {
    // A line that fills the buffer without a carriage return can never be
    // parsed: drop it and keep receiving. Complete lines still waiting for
    // the receive task are kept; then there is no room yet.
    uint32_t complete = cdcLen;
    while (complete > 0 && usbRxBuf[complete - 1] != '\r') --complete;
    if (complete != 0) return nullptr;
    cdcLen = 0;
    if (maxLen >= kUserSerialLineSize) maxLen = kUserSerialLineSize - 1;
  }
  *outLen = maxLen;
  return reinterpret_cast<uint8_t*>(usbRxBuf + cdcLen);
}

void userSerialCdcReceived(uint32_t len) {
  if (userSerialPortMode == kPortModeBinary) {
    userSerialBinReceived(len);
    return;
  }
  if (userSerialPortMode != kPortModeCommand || len == 0) return;
  const uint32_t start = cdcLen;
  if (start + len >= kUserSerialLineSize) return;
  cdcLen = start + len;
  // A chunk may end in a line feed after the carriage return: any carriage
  // return in it completes a line.
  if (std::memchr(usbRxBuf + start, '\r', len) != nullptr) giveRxSemaphore();
}

uint32_t userSerialGetRxQSize() {
  return userSerialRxQSize;
}

uint8_t userSerialGetRxChar() {
  CriticalSection cs;
  if (userSerialRxQSize == 0) return 0;
  const uint8_t b = userSerialRxBuffer[userSerialRxQHead];
  userSerialRxQHead = (userSerialRxQHead + 1) % kUserSerialRxRingSize;
  userSerialRxQSize = userSerialRxQSize - 1;
  return b;
}

uint8_t userSerialSetMode(uint8_t mode) {
  const bool rs4xx = mode == kSerialModeRs4xxHalf || mode == kSerialModeRs4xxFull;
  writePin(kRs4xxSelect, rs4xx);
  writePin(kHalfDuplexSelect, mode == kSerialModeRs4xxHalf);
  cfgUtilsSet9603Emu(mode == kSerialModeEmu9603 ? 1 : 0);
  echoBytes = mode == kSerialModeEmu9603 ? 1 : 0;
  // Default set-up: 115200 8N1 without driver enable.
  UART_HandleTypeDef* h = thisUartHandle != nullptr ? thisUartHandle : &huart2;
  h->Instance = USART2;
  HAL_UART_DeInit(h);
  h->Init.BaudRate = kUserSerialDefaultBaud;
  h->Init.WordLength = UART_WORDLENGTH_8B;
  h->Init.StopBits = UART_STOPBITS_1;
  h->Init.Parity = UART_PARITY_NONE;
  h->Init.Mode = UART_MODE_TX_RX;
  h->Init.HwFlowCtl = UART_HWCONTROL_NONE;
  h->Init.OverSampling = UART_OVERSAMPLING_16;
  HAL_UART_Init(h);
  return 1;
}

void userSerialInit(UART_HandleTypeDef* uart) {
  userSerialTimRingRepeat = osTimerNew(userSerialRingRepeat, osTimerPeriodic, nullptr, nullptr);
  userSerialTimBinDataTimeout = osTimerNew(userSerialImtWbTimeout, osTimerOnce, nullptr, nullptr);
  emptyRing();
  if (uart == nullptr) return;
  thisUartHandle = uart;
  commandTask = taskMapCreate(TaskId::UserSerial);
  cfgRegisterThreadToNotify(commandTask);
}

void userSerialDeinit() {
  if (thisUartHandle == nullptr) return;
  // The receive task goes first: a handler must not run on into the objects
  // freed below. A handler that resets the terminal (a reboot command) runs
  // this chain in the receive task itself: ending the caller would end the
  // chain before the reset, so the caller is left to finish it.
  const osThreadId_t self = osThreadGetId();
  if (rxTask != nullptr) {
    if (rxTask != self) osThreadTerminate(rxTask);
    rxTask = nullptr;
  }
  if (commandTask != nullptr) {
    if (commandTask != self) osThreadTerminate(commandTask);
    commandTask = nullptr;
  }
  if (userSerialSendingSem != nullptr) {
    osSemaphoreDelete(userSerialSendingSem);
    userSerialSendingSem = nullptr;
  }
  if (userSerialTimRingRepeat != nullptr) {
    osTimerDelete(userSerialTimRingRepeat);
    userSerialTimRingRepeat = nullptr;
  }
  if (userSerialTimBinDataTimeout != nullptr) {
    osTimerDelete(userSerialTimBinDataTimeout);
    userSerialTimBinDataTimeout = nullptr;
  }
  HAL_UART_DeInit(thisUartHandle);
  thisUartHandle->RxISR = nullptr;
  thisUartHandle->TxISR = nullptr;
  thisUartHandle = nullptr;
  writePin(kPortA5, false);
  writePin(kRs4xxSelect, false);
  writePin(kHalfDuplexSelect, false);
  writePin(kTransceiverOff, true);
  bSerialEnabled = 0;
}

void userSerialTask(void*) {
  userSerialSendingSem = osSemaphoreNew(1, 1, nullptr);
  userSerialFlags = osEventFlagsNew(nullptr);
  applyEnable();
  for (;;) {
    if (bSerialEnabled) {
      if (userSerialRingStep()) {
        // A received message waits for its acknowledge. The ring step
        // cleared the flag before it rang, so an acknowledge that comes
        // while the ring goes out is not lost.
        osEventFlagsWait(userSerialFlags, 1, osFlagsWaitAny, osWaitForever);
        continue;
      }
      osDelay(100);
    }
    const uint32_t flags = osThreadFlagsWait(CFG_FLAG_SERIAL, osFlagsWaitAny, 0);
    if ((flags & osFlagsError) == 0 && (flags & CFG_FLAG_SERIAL) != 0) {
      applyEnable();
      continue;
    }
    if (!bSerialEnabled) osDelay(1000);
  }
}

void userSerialRxTask(void*) {
  // One semaphore for the life of the terminal: a re-configuration must not
  // leave the interrupt giving a semaphore nobody takes.
  if (userSerialRxSemaphore == nullptr) userSerialRxSemaphore = osSemaphoreNew(1, 0, nullptr);
  emptyRing();
  {
    CriticalSection cs;
    cdcLen = 0;
  }
  userSerialRxStartReceive();
  for (;;) {
    osSemaphoreAcquire(userSerialRxSemaphore, osWaitForever);
    if (userSerialPortMode != kPortModeCommand) {
      userSerialBinTaskStep();
      continue;
    }
    // Serve every complete line of both ports; a give may stand for several.
    for (;;) {
      uint32_t len = takeSerialLine();
      if (len != 0) {
        userSerialAtSource = kAtSourceSerial;
      } else {
        len = takeUsbLine();
        cdcUtilRxResume();
        if (len == 0) break;
        userSerialAtSource = kAtSourceUsb;
      }
      runLine(len);
      if (userSerialPortMode != kPortModeCommand) break;
    }
  }
}

int32_t serialPassThruProcess(const char* line, uint32_t len) {
  // The relay forwards nothing until the message store carries it.
  if (std::memchr(line, '$', len) != nullptr) (void)cfgUtilGetSerialRelayTopic();
  return 0;
}
