/*
 * Turns command indices and JSON members into JSPR request lines, and cuts and classifies the
 * lines that come back. Received bytes go through jsprFrame, which keeps its place in a JsprFramer
 * between calls, so a line may arrive over several scans. Each finished line reaches the sink as a
 * position in the ring, which jsprRingCopy can unwrap into flat memory for the jsprLine functions
 * to read. The command table is shared by both directions: formatting looks a name up by index,
 * parsing finds the index by name.
 */
#include "Tavik-Iridium-9770-jspr.h"

#include <cstdio>
#include <cstring>

constexpr std::array<char[kJsprNameSize], kJsprCommandCount> jsprCommands{{
    "apiVersion",
    "serialPortConfig",
    "simConfig",
    "radioConfig",
    "gnssPosition",
    "operationalState",
    "bootInfo",
    "systemEvent",
    "errorLog",
    "hwTestReport",
    "rfTestReport",
    "hwInfo",
    "constellationState",
    "provisioningStatus",
    "packetDataServiceProvisioning",
    "simStatus",
    "firmware",
    "voiceProvisioning",
    "callAgent",
    "keyPress",
    "voiceMail",
    "messageOriginateSegment",
    "messageOriginateStatus",
    "messageOriginateQueue",
    "messageOriginate",
    "messageTerminateSegment",
    "messageTerminateStatus",
    "messageTerminate",
    "messageProvisioning",
    "authorization",
    "calTest",
    "caltestTxBurst",
    "caltestRxBurst",
    "powerManagement",
    "pccConfig",
    "powerStatus",
    "serviceConfig",
}};

namespace {

constexpr bool namesSound() {
  for (std::size_t i = 0; i < jsprCommands.size(); ++i) {
    const std::string_view a(jsprCommands[i]);
    if (a.empty() || a.size() >= kJsprNameSize) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (a == std::string_view(jsprCommands[j])) return false;
    }
  }
  return true;
}
static_assert(namesSound(), "jsprCommands: names present, unique and NUL-padded");
// The table is positional: entry i must be the name of enum value i. Checking index 22 and the
// last one, 36, catches a name inserted or left out ahead of them.
static_assert(std::string_view(jsprCommands[kJsprMessageOriginateStatus]) ==
                  "messageOriginateStatus" &&
              std::string_view(jsprCommands[kJsprServiceConfig]) == "serviceConfig");

constexpr bool isDigit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

// The framer's view of a line start: three decimal digits.
bool framerAcceptsCode(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  if (!isDigit(a) || !isDigit(b) || !isDigit(c)) return false;
  const std::int32_t code = (a - '0') * 100 + (b - '0') * 10 + (c - '0');
  // Wider than jsprIsResponseCode: unsolicited 299 lines must be framed too, though they answer no
  // request.
  return (code >= 200 && code <= 299) || jsprIsResponseCode(code);
}

// One subtraction is enough because callers pass a ring index plus at most 2: 5279 + 2 = 5281
// becomes 1.
std::uint32_t wrap(std::uint32_t i) {
  return i >= kJsprRingSize ? i - static_cast<std::uint32_t>(kJsprRingSize) : i;
}

}  // namespace

std::int32_t jsprLineCode(std::string_view line) {
  if (line.size() < 3) return -1;
  std::int32_t code = 0;
  for (int i = 0; i < 3; ++i) code = code * 10 + (static_cast<std::uint8_t>(line[i]) & 0x0F);
  return code;
}

bool jsprIsResponseCode(std::int32_t code) {
  return code == kJsprOk || (code >= 400 && code <= 420) || code == 500;
}

std::int32_t jsprLineCommand(std::string_view line) {
  // "299 name {...}": the name is the token after the code.
  if (line.size() < 5 || line[3] != ' ') return -1;
  const std::string_view rest = line.substr(4);
  const std::size_t end = rest.find_first_of(" {");
  // Without a delimiter, end is npos and the name is the whole rest. Comparing whole tokens keeps
  // "messageOriginate" from matching "messageOriginateStatus".
  const std::string_view name = rest.substr(0, end);
  for (std::size_t i = 0; i < jsprCommands.size(); ++i) {
    if (name == std::string_view(jsprCommands[i])) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::string_view jsprLineJson(std::string_view line) {
  const std::size_t brace = line.find('{');
  return brace == std::string_view::npos ? std::string_view{} : line.substr(brace);
}

std::size_t jsprFormatRequest(char* out, std::size_t size, std::uint8_t command,
                              const char* members) {
  if (command >= kJsprCommandCount || size == 0) return 0;
  const int n = members == nullptr
                    ? std::snprintf(out, size, jsprGetTemplate, jsprCommands[command])
                    : std::snprintf(out, size, jsprPutTemplate, jsprCommands[command], members);
  // snprintf returns the full length even when it cuts the text, and needs one byte more for the
  // NUL. "GET bootInfo {}" with its carriage return is 16 characters, so size must be at least 17.
  if (n <= 0 || static_cast<std::size_t>(n) >= size) return 0;
  return static_cast<std::size_t>(n);
}

void jsprRingCopy(const std::uint8_t* ring, std::uint32_t start, std::uint32_t length,
                  std::uint8_t* out) {
  // Needs start inside the ring and length no larger than it. With start 5270 and length 25, 10
  // bytes come from the end and 15 from the beginning.
  const std::uint32_t first =
      length < kJsprRingSize - start ? length : static_cast<std::uint32_t>(kJsprRingSize) - start;
  std::memcpy(out, ring + start, first);
  std::memcpy(out + first, ring, length - first);
}

JsprFrameResult jsprFrame(JsprFramer& f, const std::uint8_t* ring, std::uint32_t writePos,
                          JsprLineSink sink, void* context) {
  JsprFrameResult result;
  // scan wraps below kJsprRingSize, so it would never meet such a position and the loop would not
  // end.
  if (writePos >= kJsprRingSize) return result;
  while (f.scan != writePos) {
    const std::uint8_t byte = ring[f.scan];
    f.scan = wrap(f.scan + 1);
    ++f.count;
    if (f.state == 0) {
      if (f.count < 3) continue;
      if (framerAcceptsCode(ring[f.start], ring[wrap(f.start + 1)], ring[wrap(f.start + 2)])) {
        f.state = 1;
      } else {
        // Slides the three-byte window by one. For a line feed followed by "200", the first window
        // fails, count drops to 2, and the next byte completes "200".
        f.start = wrap(f.start + 1);
        --f.count;
      }
      continue;
    }
    if (byte == '\r') {
      if (f.count <= kJsprMaxLine && sink(context, ring, f.start, f.count)) {
        ++result.delivered;
      } else {
        ++result.dropped;
      }
      f.start = f.scan;
      f.count = 0;
      f.state = 0;
      continue;
    }
    if (f.count >= kJsprRingSize) {
      // The line has filled the whole ring: it can never be cut out.
      ++result.dropped;
      f.start = f.scan;
      f.count = 0;
      f.state = 0;
    }
  }
  return result;
}
