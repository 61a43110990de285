// Receiver bytes through the framing of both rings, then every delivered
// sentence through nmeaSentenceId, each parser and nmeaScan with a template
// taken from the input. After each chunk the port records are consistent,
// the STL text count is inside its buffer, every sentence holds one "$" at
// its start and one line feed at its end, and every UBX frame has its sync bytes, length and
// checksum.
//
// Input: a control byte (bit 0: alternate chunks between the two ports,
// bits 1-7: chunk length - 1), four template letters, then the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FreeRTOS.h"
#include "Tavik-GNSS-intake.h"
#include "cmsis_os2.h"
#include "fakes.h"
#include "nmea-Parse.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

uint8_t ringA[kGnssRingSize];
uint8_t ringB[kGnssRingSize];

struct Fed {
  GnssRxPort port;
  uint32_t written = 0;
};

void checkPort(const GnssRxPort& p, uint32_t written) {
  require(p.start < kGnssRingSize && p.next < kGnssRingSize);
  require(p.length <= kGnssRingSize);
  require(p.next == (p.start + p.length) % kGnssRingSize);
  require(p.startTotal + p.length == written);
  require(p.state != GnssRxState::Ubx || p.ubxExpected <= kUbxFrameMax);
}

// Any template of the scanner's letters over any sentence: one slot per
// letter, each big enough for the largest destination.
union Slot {
  char type[6];
  NmeaTime time;
  NmeaDate date;
  NmeaScaled scaled;
  int32_t integer;
  char character;
};

void scanWithTemplate(const char* s, const char* tmpl) {
  Slot slot[4];
  (void)nmeaScan(s, tmpl, &slot[0], &slot[1], &slot[2], &slot[3]);
}

void parseAll(const char* s, size_t n, const char* tmpl) {
  // A sentence holds one "$", at its start, and one line feed, at its end
  // (a NUL byte from the line shortens it as the receive task sees it).
  require(n >= 1 && s[0] == '$');
  const char* lf = std::strchr(s, '\n');
  require(lf == nullptr || lf == s + n - 1);
  require(std::strchr(s + 1, '$') == nullptr);
  (void)nmeaSentenceId(s, n);
  NmeaRmcFrame rmc{};
  NmeaGgaFrame gga{};
  PjltStatFrame stat{};
  PjltPosFrame pos{};
  if (nmeaParseRmc(&rmc, s)) (void)nmeaCoordinateDegrees(rmc.latitude);
  if (nmeaParseGga(&gga, s)) (void)nmeaFloatToFloat(gga.altitude);
  (void)nmeaParsePjltStat(&stat, s);
  if (nmeaParsePjltPos(&pos, s)) (void)nmeaPjltPosPfom(pos);
  scanWithTemplate(s, tmpl);
}

void drain(const char* tmpl) {
  char* s = nullptr;
  while (osMessageQueueGet(gnssRxQueue, &s, nullptr, 0) == osOK) {
    parseAll(s, std::strlen(s), tmpl);
    vPortFree(s);
  }
  UbxFrameMsg m{};
  while (osMessageQueueGet(gnssRxUbxQueue, &m, nullptr, 0) == osOK) {
    require(m.length >= 8 && m.length <= kUbxFrameMax);
    require(m.frame[0] == 0xB5 && m.frame[1] == 0x62);
    require(static_cast<uint32_t>(m.frame[4] | m.frame[5] << 8) + 8 == m.length);
    uint8_t a = 0;
    uint8_t b = 0;
    for (uint32_t i = 2; i + 2 < m.length; ++i) {
      a = static_cast<uint8_t>(a + m.frame[i]);
      b = static_cast<uint8_t>(b + a);
    }
    require(m.frame[m.length - 2] == a && m.frame[m.length - 1] == b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool booted = false;
  if (!booted) {
    booted = true;
    gnss_test::freshGnss();
    gnssRxIntakeCreate();
  }
  if (size < 5) return 0;
  static const char kLetters[] = "tTDcdfi_x";
  char tmpl[5];
  for (int i = 0; i < 4; ++i) tmpl[i] = kLetters[data[1 + i] % (sizeof kLetters - 1)];
  tmpl[4] = '\0';
  const bool alternate = (data[0] & 1) != 0;
  const size_t chunk = (data[0] >> 1) + 1;
  Fed fed[2];
  fed[0].port.ring = ringA;
  fed[0].port.stlText = 1;
  fed[1].port.ring = ringB;
  int which = 0;
  for (size_t at = 5; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    Fed& f = fed[which];
    for (size_t i = 0; i < n; ++i) f.port.ring[f.written++ % kGnssRingSize] = data[at + i];
    gnssRxFrameBytes(f.port, f.written);
    checkPort(f.port, f.written);
    require(stlCharCount < kStlRxBufferSize);
    drain(tmpl);
    if (alternate) which ^= 1;
  }
  // The input as one sentence of its own, checksum and all.
  static char text[8192];
  const size_t n = size - 5 < sizeof text - 1 ? size - 5 : sizeof text - 1;
  std::memcpy(text, data + 5, n);
  text[n] = '\0';
  (void)nmeaSentenceId(text, n);
  NmeaRmcFrame rmc{};
  (void)nmeaParseRmc(&rmc, text);
  NmeaGgaFrame gga{};
  (void)nmeaParseGga(&gga, text);
  scanWithTemplate(text, tmpl);
  return 0;
}
