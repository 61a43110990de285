// JSPR, the modem's line protocol, as pure functions over buffers: the
// command-name table, the request templates, the classification of a line
// from the modem, and the framer that cuts lines out of the receive ring.
// No kernel calls here, so unit tests and the fuzzer drive them directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Command indices; a command is named by its index everywhere.
enum JsprCmd : std::uint8_t {
  kJsprApiVersion = 0,
  kJsprSerialPortConfig = 1,
  kJsprSimConfig = 2,
  kJsprRadioConfig = 3,
  kJsprGnssPosition = 4,
  kJsprOperationalState = 5,
  kJsprBootInfo = 6,
  kJsprSystemEvent = 7,
  kJsprErrorLog = 8,
  kJsprHwTestReport = 9,
  kJsprRfTestReport = 10,
  kJsprHwInfo = 11,
  kJsprConstellationState = 12,
  kJsprProvisioningStatus = 13,
  kJsprPacketDataServiceProvisioning = 14,
  kJsprSimStatus = 15,
  kJsprFirmware = 16,
  kJsprVoiceProvisioning = 17,
  kJsprCallAgent = 18,
  kJsprKeyPress = 19,
  kJsprVoiceMail = 20,
  kJsprMessageOriginateSegment = 21,
  kJsprMessageOriginateStatus = 22,
  kJsprMessageOriginateQueue = 23,
  kJsprMessageOriginate = 24,
  kJsprMessageTerminateSegment = 25,
  kJsprMessageTerminateStatus = 26,
  kJsprMessageTerminate = 27,
  kJsprMessageProvisioning = 28,
  kJsprAuthorization = 29,
  kJsprCalTest = 30,
  kJsprCaltestTxBurst = 31,
  kJsprCaltestRxBurst = 32,
  kJsprPowerManagement = 33,
  kJsprPccConfig = 34,
  kJsprPowerStatus = 35,
  kJsprServiceConfig = 36,
  kJsprCommandCount = 37,
};

inline constexpr std::size_t kJsprNameSize = 32;
extern const std::array<char[kJsprNameSize], kJsprCommandCount> jsprCommands;

inline constexpr const char* jsprGetTemplate = "GET %s {}\r";
inline constexpr const char* jsprPutTemplate = "PUT %s {%s}\r";

// Sizes of the link's buffers.
inline constexpr std::size_t kJsprTxSize = 2368;    // one request being sent
inline constexpr std::size_t kJsprRingSize = 5280;  // DMA receive ring
inline constexpr std::size_t kJsprMaxLine = 3499;   // longest line, terminator included

// Status codes of lines from the modem.
inline constexpr std::int32_t kJsprOk = 200;
inline constexpr std::int32_t kJsprUnsolicited = 299;

// The code at the start of a line, each of the three characters taken by its
// low four bits ("200" is 200); -1 for a line shorter than three characters.
std::int32_t jsprLineCode(std::string_view line);

// Whether a line with this code is a response to the request in progress:
// 200, 400-420 and 500.
bool jsprIsResponseCode(std::int32_t code);

// The command a line names: the token after the code and one space, up to
// the next space or "{", matched whole against the table. -1 for none. A name
// that only occurs inside the JSON ("topic_name": "bootInfo") is not the
// line's command.
std::int32_t jsprLineCommand(std::string_view line);

// The JSON object of a line: from its first "{" to the end; empty if none.
std::string_view jsprLineJson(std::string_view line);

// Formats "PUT name {members}\r" (or, with members null, "GET name {}\r")
// into `out`. Returns the length, or 0 when the index is unknown or the line
// does not fit (a cut request would lose its terminator).
std::size_t jsprFormatRequest(char* out, std::size_t size, std::uint8_t command,
                              const char* members);

// The framer: lines out of a circular receive buffer written by DMA. A line
// starts at three decimal digits that form a code the link accepts (200-299,
// 400-420, 500) and ends at a carriage return. Bytes before a line start are
// skipped one at a time.
struct JsprFramer {
  std::uint32_t start = 0;  // first byte of the current line in the ring
  std::uint32_t scan = 0;   // next byte to look at
  std::uint32_t count = 0;  // bytes of the current line so far
  std::uint8_t state = 0;   // 0 hunting for a line start, 1 inside a line
};

// A complete line of `length` bytes (terminator included, at most
// kJsprMaxLine) at `start` in the ring, possibly wrapping. Returns false when
// it could not be taken (the line is lost).
using JsprLineSink = bool (*)(void* context, const std::uint8_t* ring, std::uint32_t start,
                              std::uint32_t length);

// What one scan found, for diagnostics and tests.
struct JsprFrameResult {
  std::uint32_t delivered = 0;
  std::uint32_t dropped = 0;  // too long, refused by the sink, or filling the ring
};

// Scans from the framer's scan position up to `writePos` and hands every
// complete line to `sink`, in order.
JsprFrameResult jsprFrame(JsprFramer& framer, const std::uint8_t* ring, std::uint32_t writePos,
                          JsprLineSink sink, void* context);

// Copies `length` bytes at `start` out of the ring (wrapping) into `out`.
void jsprRingCopy(const std::uint8_t* ring, std::uint32_t start, std::uint32_t length,
                  std::uint8_t* out);
