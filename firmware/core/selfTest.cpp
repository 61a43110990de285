/*
 * Fills a json-c report with the unit's names and version words, then passes the same object to
 * the storage, BLE, GNSS, I/O, sensor and modem self-tests in turn.
 */
#include "selfTest.h"

#include <cstdio>

#include "Tavik-default-task.h"
#include "ble/Tavik-BLE.h"
#include "config/Tavik-cfgUtils.h"
#include "freertos.h"
#include "gnss/Tavik-GNSS.h"
#include "io/Brio-integIO.h"
#include "io/Tavik-I2C-Sensors.h"
#include "modem/Tavik-Iridium-9770.h"
#include "storage/lfs-qspi-bd.h"

namespace {

// A null pointer for %s is undefined behaviour, so unset names are printed as text.
const char* orNull(const char* s) {
  return s != nullptr ? s : "(null)";
}

// Version words as stored, comma separated (unlike the dotted AT forms).
void addVersion(json_object* section, const char* key, const uint32_t* words) {
  // Null words print as "0,0,0". Three signed 32-bit values, two commas and the NUL need at most
  // 36 bytes.
  char text[64];
  long w[3] = {0, 0, 0};
  if (words != nullptr) {
    for (int i = 0; i < 3; ++i) w[i] = static_cast<int32_t>(words[i]);
  }
  std::snprintf(text, sizeof text, "%li,%li,%li", w[0], w[1], w[2]);
  json_object_object_add(section, key, json_object_new_string(text));
}

}  // namespace

void runSelfTest(json_object* report) {
  json_object* id = json_object_new_object();
  if (id != nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "%s.%s.%s", orNull(cfgUtilsGetDeviceString("Tern3Names", 0)),
                  orNull(cfgUtilsGetDeviceString("Tern3Names", 1)),
                  orNull(cfgUtilsGetDeviceString("Tern3Names", 2)));
    json_object_object_add(id, "Tern3Names", json_object_new_string(text));
    addVersion(id, "Version", pHeader != nullptr ? pHeader + 6 : nullptr);
    addVersion(id, "Bootloader", blVersion);
    // The report takes over the reference to id, so it is not released here.
    json_object_object_add(report, "TernRELAY-PRO", id);
  }
  lfsQspiBdSelfTest(report);
  bleSelfTest(report);
  gnssSelfTest(report);
  brioIntegIoSelfTest(report);
  i2cSensorsSelfTest(report);
  iridSelfTest(report);
  // pwrMonSelfTest: the power monitor adds nothing.
}
