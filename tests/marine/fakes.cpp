/*
 * Stands in for the host port, the fix, the ring options and the NMEA 2000 builders: the getters
 * answer from one shared `state` and the output calls append to it, so a test resets and sets it
 * before the call and reads it afterwards.
 */
#include "fakes.h"

#include "config/Tavik-cfgUtils.h"
#include "gnss/Tavik-GNSS.h"
#include "host/user-serial.h"
#include "gnss/nmea-Parse.h"
#include "marine/nmea2000.h"

namespace marine_fakes {
State state;
void reset() {
  state = State{};
}
}  // namespace marine_fakes

using marine_fakes::state;

void userSerialForwardPacket(const uint8_t* bytes, uint32_t len) {
  state.sent.append(reinterpret_cast<const char*>(bytes), len);
  ++state.packets;
}
double gnssGetFixSpeed() {
  return state.speed;
}
double gnssGetFixHeading() {
  return state.heading;
}
uint8_t cfgUtilsGetGnssErrorCircle() {
  return state.errorCircle;
}
uint8_t cfgUtilsGetGnssErrorLimitCircle() {
  return state.errorLimitCircle;
}
double cfgUtilsGetGnssEpeScale() {
  return state.epeScale;
}

PjltPosFrame pjltPosFrame;
int32_t nmeaPjltPosPfom(const PjltPosFrame&) {
  return state.pfom;
}

void gnssPgn129041AisAton(uint32_t mmsi, const char* name, uint32_t nameLength, float latitude,
                          float longitude) {
  // The name is taken by its length, so it needs no NUL.
  state.n2kAtons.push_back({mmsi, std::string(name, nameLength), latitude, longitude});
}
void gnssPgn129794AisVoyageData(uint32_t, const char*, const char* name) {
  state.n2kStaticNames.emplace_back(name);
}
