// +CTST: the self-test report, the modem's loop-back state and back, and a
// modem restart.
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>

#include "core/selfTest.h"
#include "host/user-serial-cmds.h"
#include "host/user-serial.h"
#include "modem/Tavik-Iridium-9770.h"

namespace {

constexpr uint8_t kModeNormal = 1;
constexpr uint8_t kModeLoopback = 2;

}  // namespace

// The number after the first "=" picks the action. Without a digit right behind it the number is
// -1, which gets error 1 like any unlisted number: "=+2" fails, "=15" restarts the modem.
int32_t userSerialRspCtst(char* args, uint8_t, uint32_t) {
  const char* e = std::strchr(args, '=');
  // Unsigned decimal: a sign makes no test number.
  const long n = e != nullptr && e[1] >= '0' && e[1] <= '9' ? std::strtol(e + 1, nullptr, 10) : -1;
  switch (n) {
    case 1: {
      json_object* report = json_object_new_object();
      // Without a report object the self-test is not run.
      if (report == nullptr) return userSerialSendResponse("+CTST ERROR: 2\rOK\r");
      runSelfTest(report);
      const int32_t r = userSerialSendResponse(
          "+CTST: %s \rOK\r", json_object_to_json_string_ext(report, JSON_C_TO_STRING_PLAIN));
      // The printed text belongs to the report object, so the object is released only after the
      // response has been formatted from it.
      json_object_put(report);
      return r;
    }
    case 2:
      iridSetLoopback(kModeLoopback);
      return userSerialSendResponse("+CTST:\rOK\r");
    case 3:
      iridSetLoopback(kModeNormal);
      return userSerialSendResponse("+CTST:\rOK\r");
    case 15:
      iridiumRestart();
      return userSerialSendResponse("+CTST: Resetting modem\rOK\r");
    default:
      return userSerialSendResponse("+CTST ERROR: 1\rOK\r");
  }
}
