// NMEA 2000 output through the serial CAN adapter: the identity a node
// gives, the navigation messages from the APNT fix, the heartbeat and
// battery record, and the AIS forms of the rings and alerts.
#pragma once

#include <cstdint>

// Build settings: the maker's NMEA 2000 manufacturer code (11 bits) and
// product code.
#ifndef N2K_MANUFACTURER_CODE
#define N2K_MANUFACTURER_CODE 2000
#endif
#ifndef N2K_PRODUCT_CODE
#define N2K_PRODUCT_CODE 1001
#endif

inline constexpr uint8_t kN2kSource = 1;
// Longest fast-packet message: 6 bytes in the first frame, 7 in 31 more.
inline constexpr uint32_t kN2kFastPacketMax = 223;

// Starts the output task unless it runs. Task context.
void gnssNmea2000Init();

// One frame, as a line on the host port (dropped during a file transfer).
void gnssSendCanPacket(uint32_t id, const uint8_t (&data)[8]);
// A message of 1..223 bytes as a fast-packet series; other lengths send
// nothing.
void gnssFastPacketTransfer(uint32_t id, const uint8_t* data, uint32_t length);

// AIS messages 21, 5 and 14 (PGNs 129041, 129794, 129802). Texts are sent
// with the length given (cut to what the message holds).
void gnssPgn129041AisAton(uint32_t mmsi, const char* name, uint32_t nameLength, float latitude,
                          float longitude);
void gnssPgn129794AisVoyageData(uint32_t mmsi, const char* callSign, const char* name);
void gnssPgn129802AisAlert(const char* text, uint32_t length);

// The identity set: address claim, product information, the two PGN
// lists, configuration information.
void gnssNmea2000SendIdentity();

// The PGNs of the transmit list, in the order listed.
extern const uint32_t kN2kTransmitPgns[];
extern const uint32_t kN2kTransmitPgnCount;

// One pass of the output task at `now` (kernel ticks): frames received,
// then whatever is due. The task starts one every 100 ms.
struct N2kSchedule {
  bool claimed = false;
  uint32_t heartbeat = 0, battery = 0, rapid = 0, course = 0, slow = 0, ring = 0;
};
void gnssNmea2000Pass(N2kSchedule& s, uint32_t now);
