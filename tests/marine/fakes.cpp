#include "fakes.h"

#include "config/Tavik-cfgUtils.h"
#include "gnss/Tavik-GNSS.h"
#include "host/user-serial.h"
#include "gnss/nmea-Parse.h"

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
