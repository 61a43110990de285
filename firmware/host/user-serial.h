// The AT command engine on the host serial port (USART2) and the first USB
// CDC function: port modes and line settings, byte intake, line framing, the
// command table and dispatch, the one response buffer and its send rule, the
// raw output path for other modules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cmsis_os2.h"
#include "stm32l4xx_hal.h"

inline constexpr uint32_t kUserSerialRxRingSize = 5408;
inline constexpr uint32_t kUserSerialLineSize = 5152;
inline constexpr uint32_t kUserSerialTxSize = 5152;
// The port's default baud rate, also taken for a configured rate the UART
// cannot run.
inline constexpr uint32_t kUserSerialDefaultBaud = 115200;
// How long a sender waits for the transmitter before going on regardless.
inline constexpr uint32_t kUserSerialSendWaitMs = 11000;

// Port modes (userSerialPortMode).
enum : uint8_t { kPortModeCommand = 0, kPortModeBinary = 1, kPortModeFileTransfer = 2 };
// Source of the last complete command line (userSerialAtSource).
enum : uint8_t { kAtSourceSerial = 0, kAtSourceUsb = 1 };

// Physical port modes (serial section "mode").
enum : uint8_t {
  kSerialModeRs232 = 0,
  kSerialModeRs4xxHalf = 1,
  kSerialModeRs4xxFull = 2,
  kSerialModeRs232Mgmt = 3,
  kSerialModeEmu9603 = 4,
};

// A command handler: the argument text after the command name (terminated),
// the matched row, and the line bytes from the argument text to the end of
// the line, terminator place included. The result is ignored.
typedef int32_t (*AtHandler)(char* args, uint8_t row, uint32_t remaining);

struct AtCmd {
  uint8_t id;
  char name[15];
  uint32_t len;
  AtHandler handler;
};
inline constexpr size_t kAtCmdCount = 40;
extern const AtCmd atCmds[kAtCmdCount];

extern UART_HandleTypeDef* thisUartHandle;
extern uint8_t bSerialEnabled;
extern volatile uint8_t userSerialPortMode;
extern volatile uint8_t userSerialAtSource;
extern uint8_t userSerialRxBuffer[kUserSerialRxRingSize];
extern volatile uint32_t userSerialRxQHead;
extern volatile uint32_t userSerialRxQTail;
extern volatile uint32_t userSerialRxQSize;
extern char userSerialRxMsg[kUserSerialLineSize];
extern volatile uint32_t cdcLen;
extern char userSerialTxMsg[kUserSerialTxSize];
extern osSemaphoreId_t userSerialRxSemaphore;
extern osSemaphoreId_t userSerialSendingSem;
extern osEventFlagsId_t userSerialFlags;
extern osTimerId_t userSerialTimRingRepeat;
extern osTimerId_t userSerialTimBinDataTimeout;

// One-time token for +CRBT and +CDFU and its seconds of validity; aged by
// the supervisor's up-time timer.
extern volatile uint32_t userSerialToken;
extern volatile uint32_t userSerialTokenValid;

// Creates the timers, empties the ring; with a UART stores it, starts the
// command task and registers it for configuration changes. Called by tasksUp.
void userSerialInit(UART_HandleTypeDef* uart);
// Ends the command task, frees its objects, de-initialises the UART and
// switches the transceiver off. Called by the supervisor's shut-down chain.
void userSerialDeinit();
// Sets the interface select outputs and the 9603-emulation flag for `mode`,
// then re-initialises the UART with its default set-up. Returns 1.
uint8_t userSerialSetMode(uint8_t mode);

// Per-byte receive interrupt handler of the serial port (interrupt context).
void userSerialRxIRQHandler(UART_HandleTypeDef* huart);
// (Re)arms byte reception; called after any USART2 error.
void userSerialRxStartReceive();
// Transmit complete on USART2 (interrupt context): frees the transmitter.
void userSerialOutCmplt();

// USB intake pair, USB interrupt context: a destination for up to
// `maxLen` bytes (and in *outLen how many may be copied), or null when none
// is offered; then the number of bytes copied there.
uint8_t* userSerialGetGetReceiveBuffer(uint32_t maxLen, uint32_t* outLen);
void userSerialCdcReceived(uint32_t len);

// Raw ring readers for file transfer mode: bytes in the ring; the next byte
// (0 when empty).
uint32_t userSerialGetRxQSize();
uint8_t userSerialGetRxChar();

// Raw output to the serial port (never USB) for other modules. Does nothing
// in file transfer mode, above 5152 bytes or while a reply in pieces goes
// out; returns when the bytes are out (or after the transmitter's
// time-outs).
void userSerialForwardPacket(const uint8_t* bytes, uint32_t len);

// Formats and sends one response with the send rule on the port of the last
// command line. Returns the number of bytes handed over.
int32_t userSerialSendResponse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The send rule in steps, for senders that hold the transmitter across
// several pieces: take it (waiting at most the send wait); then, holding it,
// format a response or send the first `n` bytes already in userSerialTxMsg,
// which hands the transmitter on to the transfer's end.
void userSerialTakeTransmitter();
void userSerialGiveTransmitter();
// A reply sent in several pieces (a long message read): from Begin to End
// other senders do not slip between its pieces; they wait for its end, and
// forwarded packets are dropped meanwhile. Streaming: another task's such
// reply is going out.
void userSerialStreamBegin();
void userSerialStreamEnd();
bool userSerialStreaming();
int32_t userSerialSendHeldResponse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void userSerialSendHeld(uint32_t n);
// Holding the transmitter: the first `n` bytes of userSerialTxMsg to USB
// and/or the serial port, whatever port the last command line came from.
void userSerialSendUnsolicitedHeld(uint32_t n, bool toUsb, bool toSerial);

// Dispatch, pure functions over a line: the position right after the first
// "AT+" (any case) in the `len` bytes of `line`, or null; the first row of
// atCmds whose name (any case) begins `text`, or -1.
const char* userSerialFindAtPrefix(const char* line, uint32_t len);
int32_t userSerialMatchRow(const char* text);

// Identity commands.
int32_t userSerialRspCgmi(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCgmm(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCgsn(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCcid(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCgcv(char* args, uint8_t row, uint32_t remaining);
int32_t userSerialRspCirv(char* args, uint8_t row, uint32_t remaining);

// Serial relay hook for lines that are no AT command. Returns 0.
int32_t serialPassThruProcess(const char* line, uint32_t len);
