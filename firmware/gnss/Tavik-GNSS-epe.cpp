// The error estimate of the STL receiver's last PJLTPOS, in metres and as
// the text the rings and the status show.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Tavik-GNSS-stl.h"
#include "Tavik-GNSS.h"
#include "config/Tavik-cfgUtils.h"
#include "nmea-Parse.h"

namespace {

// Shared by the status accessor and the rings, which copy it at once.
char epeText[10] = "Pending";

}  // namespace

uint32_t gnssPfomToEpe(int32_t pfom) {
  static constexpr uint32_t kEpe[] = {25, 50, 75, 100, 200, 500, 1000, 5000, 5000};
  if (pfom < 1 || pfom > 9) return 0;
  return kEpe[pfom - 1];
}

int32_t gnssGetStlPfom() {
  return nmeaPjltPosPfom(pjltPosFrame);
}

const char* gnssGetStlEpe(uint8_t scaled) {
  std::memset(epeText, 0, sizeof epeText);
  const int32_t pfom = gnssGetStlPfom();
  const uint32_t epe = gnssPfomToEpe(pfom);
  if (scaled == 0) {
    if (epe == 0) return epeText;
    if (pfom == 9) {
      std::snprintf(epeText, sizeof epeText, ">5000m");
    } else {
      std::snprintf(epeText, sizeof epeText, "<%um", static_cast<unsigned>(epe % 10000));
    }
    return epeText;
  }
  const double s = static_cast<double>(epe) * cfgUtilsGetGnssEpeScale();
  const uint16_t v =
      std::isfinite(s) && s > 0.0 ? static_cast<uint16_t>(static_cast<uint64_t>(std::fmod(s, 65536.0)))
                                  : 0;
  if (v != 0) std::snprintf(epeText, sizeof epeText, "<%um", static_cast<unsigned>(v));
  return epeText;
}
