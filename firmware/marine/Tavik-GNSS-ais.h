// AIS output on the host port: own position and static data as an AIS
// vessel, the error-estimate rings as aids to navigation, and alarms as
// safety-related broadcast texts, each armoured into AIVDM sentences
// (ITU-R M.1371 messages 1, 5, 14, 21; IEC 61162-1 encapsulation).
#pragma once

#include <cstdint>
#include <span>

// The terminal's own MMSI: own position, static data and alerts.
inline constexpr uint32_t kAisOwnMmsi = 987654321;
// The sentence buffers of the create-and-forward operations.
inline constexpr uint32_t kAisSentenceSize = 160;
// IEC 61162-1 keeps a sentence within 82 characters (CR LF included), which
// leaves 60 payload characters to each AIVDM sentence.
inline constexpr uint32_t kAisMaxPayloadPerSentence = 60;

struct AisMsg1Record {
  uint8_t messageType;
  uint8_t repeat;
  uint32_t mmsi;
  int32_t longitude;  // 1/10000 minute
  int32_t latitude;
  uint16_t sog;  // 0.1 knot
  uint16_t cog;  // 0.1 degree
  uint16_t trueHeading;
  uint16_t navStatus;  // low 4 bits
};

struct AisMsg5Record {
  uint8_t messageType;
  uint8_t repeat;
  uint32_t mmsi;
  uint8_t aisVersion;
  uint32_t imo;
  char callSign[8];
  char name[21];
  uint8_t shipType;
  uint16_t dimBow;
  uint16_t dimStern;
  uint8_t dimPort;
  uint8_t dimStarboard;
  uint8_t epfd;
  uint8_t etaMonth;
  uint8_t etaDay;
  uint8_t etaHour;
  uint8_t etaMinute;
  uint8_t draught;
  char destination[21];
  uint8_t dte;
  uint8_t spare;
};

inline constexpr uint32_t kAisMsg14TextMax = 161;

struct AisMsg14Record {
  uint8_t messageType;
  uint8_t repeat;
  uint32_t mmsi;
  uint8_t spare;
  char text[kAisMsg14TextMax + 1];
};

struct AisMsg21Record {
  uint8_t messageType;
  uint32_t mmsi;
  uint8_t repeat;
  uint32_t aidType;  // low 5 bits
  char name[21];
  uint8_t accuracy;
  int32_t longitude;  // 1/10000 minute: wider than 16 bits
  int32_t latitude;
  uint16_t dimBow;
  uint16_t dimStern;
  uint16_t dimPort;
  uint16_t dimStarboard;
  uint16_t epfd;
  uint16_t timeStamp;
  uint16_t regional;
  uint16_t raim;
  uint8_t virtualAid;
  uint16_t assigned;
  uint8_t offPosition;
};

// Packs `count` characters of `text` as six-bit characters into `bits` from
// bit `firstBit`, most significant bit first, and returns the next bit.
// Lower-case letters are sent as capitals (a decoder reads the at sign that
// stands for any other character as the end of the text); a NUL and what
// follows it are sent as at signs, as are characters outside the set.
uint32_t gnssPackCharBuffer(std::span<uint8_t> bits, uint32_t firstBit, uint32_t count,
                            const char* text);

// Builders: the message's sentence(s) into `out` (NUL-terminated), returning
// their length, or 0 when they do not fit `size`.
[[nodiscard]] uint8_t gnssBuildAisMsg1(const AisMsg1Record& r, char* out, uint32_t size);
// Two sentences, one per buffer. Returns 1, or 0 when either does not fit.
[[nodiscard]] uint8_t gnssBuildAisMsg5(const AisMsg5Record& r, char* out1, uint32_t size1,
                                       char* out2, uint32_t size2);
// One sentence for a text of up to 53 characters, else as many sentences
// as the payload needs, one after the other in `out`. A text that does not
// fit `size` is cut short to the characters that do.
[[nodiscard]] uint8_t gnssBuildAisMsg14(const AisMsg14Record& r, char* out, uint32_t size);
[[nodiscard]] uint8_t gnssBuildAisMsg21(const AisMsg21Record& r, char* out, uint32_t size);

// Create-and-forward: fill the record with the values the terminal sends,
// build and send the sentences with userSerialForwardPacket. Task context.
// Message 1 with the GNSS fix's speed and course.
void gnssCreateAndForwardLocationAis(uint32_t mmsi, float latitude, float longitude);
// Message 5, both sentences; destination "BRAMHOLT".
void gnssCreateAndForwardAisStaticVoyage(uint32_t mmsi, const char* callSign, const char* name);
// Message 14 from the own MMSI (the text cut to 161 characters).
void gnssCreateAndForwardAisGnssAlert(const char* text);
// Message 21, an aid to navigation of type 11 at the point given.
void gnssCreateAndForwardAton(uint32_t mmsi, float latitude, float longitude);

// The error-estimate rings around a point: eight AtoN targets per ring,
// each with its static data naming the compass point and the estimate of
// the last PJLTPOS. The EPE ring (errorCircle option, MMSIs 900000000-7)
// has the PFOM's error as radius; the limit ring (errorLimitCircle option,
// MMSIs 900000008-15) that error times epeScale. Output 0 is this NMEA 0183
// path; any other output sends nothing here.
void gnssDisplayEpeViaAis(float latitude, float longitude, uint8_t output);
