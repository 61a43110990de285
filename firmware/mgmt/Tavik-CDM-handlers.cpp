/*
 * Answers management requests that arrive as protobuf messages: each handler names the response
 * member in which_payload, fills it and returns 1. A section update runs through a validator that
 * writes error codes, and the section is stored only if there are none; a read copies the stored
 * section whole. Key, test and I/O requests follow the same line, with calls to the receiver or
 * the channels in place of the store. The handlers leave unused flags and counters as they find
 * them, and some count on from them, so the response must arrive cleared.
 */
#include "Tavik-CDM-handlers.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Tavik-CDM.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "gnss/Tavik-GNSS-control.h"
#include "gnss/Tavik-GNSS-spoof.h"
#include "ble/Tavik-BLE.h"
#include "gnss/Tavik-GNSS-stl.h"
#include "gnss/Tavik-GNSS-ubx.h"
#include "gnss/Tavik-GNSS-store.h"
#include "gnss/Tavik-GNSS.h"
#include "gnss/nmea-Parse.h"
#include "io/Brio-integIO.h"
#include "io/Tavik-Disc-Io.h"
#include "io/Tavik-I2C-Sensors.h"
#include "modem/Tavik-Iridium-9770.h"

namespace {

// PB and TAG put the prefix of the generated protobuf names before a short one: TAG(lan_response)
// is the number which_payload takes for that member. A change of the package name in the schema
// needs changing only here.
#define PB(x) meridia_tallow_tallow_##x
#define TAG(member) meridia_tallow_tallow_message_t_##member##_tag

using Msg = meridia_tallow_tallow_message_t;

// Selects the response member `tag` and refuses with one error code.
template <typename Response, typename Error>
std::uint8_t refuse(Msg* response, pb_size_t tag, Response& member, Error code) {
  // The payload is a union, so tag and member must name the same response; a mismatch would have
  // the encoder read the bytes as another type. Exactly one error is set, replacing any count
  // already there.
  response->which_payload = tag;
  member.success = false;
  member.errors_count = 1;
  member.errors[0] = code;
  return 1;
}

// Truncated toward zero; a value that is not a number or beyond 32 bits
// gives 0.
std::int32_t truncated(float v) {
  // Converting a float outside the integer's range is undefined, hence the test before the cast.
  // Both limits are powers of two and exact as floats. 12.9 gives 12 and -3.7 gives -3.
  if (!std::isfinite(v) || v <= -2147483648.0f || v >= 2147483648.0f) return 0;
  return static_cast<std::int32_t>(v);
}

// A reading in whole degrees, carried as its two's-complement bit pattern.
std::uint32_t wholeDegrees(float celsius) {
  // -5.5 degrees becomes -5, sent as 4294967291; a reader has to turn it back into a signed
  // number.
  return static_cast<std::uint32_t>(truncated(celsius));
}

// The order of the tests decides the model: OEM comes before everything, then a unit without the
// STL receiver is the standard one whatever its bus. A unit marked for both buses counts as the
// NMEA 2000 model.
PB(model_t) modelCode() {
  const bool stl = cfgUtilsGetDeviceStlFitted() != 0;
  if (cfgUtilsIsOem() != 0) return stl ? PB(model_t_MODEL_OEM_APNT) : PB(model_t_MODEL_OEM);
  if (!stl) return PB(model_t_MODEL_STANDARD);
  if (cfgUtilsIs2000() != 0) return PB(model_t_MODEL_APNT_2000);
  if (cfgUtilsIs0183() != 0) return PB(model_t_MODEL_APNT_0183);
  return PB(model_t_MODEL_APNT);
}

void firmware(PB(firmware_info_t) & f, PB(firmware_kind_t) kind, bool updatable, const char* fmt,
              long a, long b, long c) {
  // The format given must take exactly three long values, as the arguments are passed on without a
  // check. Callers with other types cast to long first.
  f.kind = kind;
  f.updatable = updatable;
  // A version beyond the field is cut to it.
  if (std::snprintf(f.version, sizeof f.version, fmt, a, b, c) < 0) f.version[0] = '\0';
}

template <std::size_t N>
void copyText(char (&dst)[N], const char* src) {
  // Always ends the text with a NUL and cuts what does not fit; a null source gives an empty text.
  // Passing the text through "%s" keeps a percent sign in it from being read as a format.
  std::snprintf(dst, N, "%s", src != nullptr ? src : "");
}

template <typename T, std::size_t N>
constexpr std::uint32_t capacityOf(const T (&)[N]) {
  // Takes the array by reference, so a pointer, whose length is not known, does not compile.
  return static_cast<std::uint32_t>(N);
}

// Errors of a validator: written only while below the capacity.
template <typename E>
struct Errors {
  E* at;
  std::uint32_t capacity;
  std::uint32_t count = 0;
  void add(E code) {
    // The count is of the errors written, not of those found. With a capacity of 0 a bad section
    // would count as having none, so a caller must leave room for at least one.
    if (count < capacity) at[count++] = code;
  }
};

// An enumerated field as the number that came over the wire: a decoded
// field may hold any 32-bit value, which the enum type need not cover, so
// it is read and written without going through that type. Unsigned, so
// that a negative number is out of every range.
template <typename E>
std::uint32_t wire(const E& field) {
  // The compiler sizes the enum by its values.
  if constexpr (sizeof(E) == 1) {
    std::uint8_t v;
    // Copying the bytes avoids loading a value the enum type cannot hold, which would be undefined
    // and could let the compiler drop the range checks that follow.
    std::memcpy(&v, &field, sizeof v);
    return v;
  } else if constexpr (sizeof(E) == 2) {
    std::uint16_t v;
    std::memcpy(&v, &field, sizeof v);
    return v;
  } else {
    static_assert(sizeof(E) == sizeof(std::uint32_t));
    std::uint32_t v;
    std::memcpy(&v, &field, sizeof v);
    return v;
  }
}
template <typename E>
void setWire(E& field, std::uint32_t v) {
  // Guards the copy below against reading past the four bytes of v. In a one-byte enum just the
  // lowest byte is stored.
  static_assert(sizeof(E) <= sizeof v);
  // Little-endian, like the MCU: the low bytes first.
  std::memcpy(&field, &v, sizeof(E));
}

bool textIs(const char* text, const char* want) {
  return text != nullptr && std::strcmp(text, want) == 0;
}

bool stlFitted() {
  return cfgUtilsGetDeviceStlFitted() != 0;
}

// A fix's time as UTC seconds; 0 while its time is not valid.
std::uint64_t fixUtc(const GnssFix& fix) {
  // Zero doubles as "no time", which cdmHandleLocationRequest takes to mean that the fix is not
  // usable. A conversion that gives a negative time ends up as zero too.
  if (fix.rmcValid == 0) return 0;
  const std::int64_t utc = gnssUtcFromTime(fix.time);
  return utc > 0 ? static_cast<std::uint64_t>(utc) : 0;
}

template <typename Out>
void copyFix(Out& out, const GnssFix& fix, std::uint64_t utc) {
  // Fills what the GNSS and APNT fixes have in common; being a template, it serves both message
  // types. The bursts and the error estimate exist only in the APNT one and are set by the caller.
  out.time = utc;
  out.latitude = fix.latitude;
  out.longitude = fix.longitude;
  out.altitude = truncated(fix.altitude);
  out.course = fix.course;
  out.speed = fix.speed;
  out.hdop = fix.hdop;
  out.satellites = fix.satellites;
}

}  // namespace

std::uint8_t cdmHandleRebootRequest(const Msg*, Msg* response, std::uint8_t transport) {
  response->which_payload = TAG(reboot_response);
  response->payload.reboot_response.success = true;
  // Only notes the reboot, so that this handler can return and its answer be sent first. The
  // number depends on the transport: 2 for BLE, 3 for any other.
  pendingReboot = transport == kCdmTransportBle ? 2 : 3;
  return 1;
}

std::uint8_t cdmHandleIndicateRequest(const Msg*, Msg* response, std::uint8_t) {
  response->which_payload = TAG(indicate_response);
  response->payload.indicate_response.success = true;
  return 1;
}

std::uint8_t cdmHandleLanRequest(const Msg*, Msg* response, std::uint8_t) {
  return refuse(response, TAG(lan_response), response->payload.lan_response,
                PB(section_error_t_SECTION_ERROR_NOT_SUPPORTED));
}

std::uint8_t cdmHandleUpdateLanRequest(const Msg*, Msg* response, std::uint8_t) {
  return refuse(response, TAG(update_lan_response), response->payload.update_lan_response,
                PB(update_lan_error_t_UPDATE_LAN_ERROR_NOT_SUPPORTED));
}

std::uint8_t cdmHandleFirewallRequest(const Msg*, Msg* response, std::uint8_t) {
  return refuse(response, TAG(firewall_response), response->payload.firewall_response,
                PB(section_error_t_SECTION_ERROR_NOT_SUPPORTED));
}

std::uint8_t cdmHandleUpdateFirewallRequest(const Msg*, Msg* response, std::uint8_t) {
  return refuse(response, TAG(update_firewall_response), response->payload.update_firewall_response,
                PB(update_firewall_error_t_UPDATE_FIREWALL_ERROR_NOT_SUPPORTED));
}

void cdmPopulateSystemInfo(PB(system_info_t) * info) {
  const char* words[3];
  for (int i = 0; i < 3; ++i) {
    words[i] = cfgUtilsGetDeviceString("Tern3Names", i);
    // A missing word is shown as "-", which keeps the three-part form with its dots: "-.-.-" when
    // none is set.
    if (words[i] == nullptr) words[i] = "-";
  }
  std::snprintf(info->serial_number, sizeof info->serial_number, "%s.%s.%s", words[0], words[1],
                words[2]);

  // The encoder leaves out an optional sub-message whose has flag is false, so each firmware entry
  // filled below needs its flag here.
  info->has_application = info->has_modem_firmware = info->has_ble_firmware = true;
  info->has_bootloader = info->has_gnss_firmware = true;
  firmware(info->application, PB(firmware_kind_t_FIRMWARE_KIND_APPLICATION), true,
           "%02li.%02li.%02li", tavDefaultGetAppVer(0), tavDefaultGetAppVer(1),
           tavDefaultGetAppVer(2));
  firmware(info->modem_firmware, PB(firmware_kind_t_FIRMWARE_KIND_MODEM), true, "%ld.%ld.%ld",
           iridGetFwVersion(0), iridGetFwVersion(1), iridGetFwVersion(2));
  firmware(info->bootloader, PB(firmware_kind_t_FIRMWARE_KIND_BOOTLOADER), true,
           "%02ld.%02ld.%02ld", blGetFwVersion(0), blGetFwVersion(1), blGetFwVersion(2));
  firmware(info->ble_firmware, PB(firmware_kind_t_FIRMWARE_KIND_BLE), true, "%02ld.%02ld.%02ld",
           static_cast<long>(bleGetFwVersion(0)), static_cast<long>(bleGetFwVersion(1)),
           static_cast<long>(bleGetFwVersion(2)));
  info->ble_firmware.updating = bleIsUpdating() != 0;
  // Filled by hand because the version is a text and two numbers, which the helper's three long
  // values cannot carry. The updatable flag is not touched and keeps what the cleared response
  // holds.
  info->gnss_firmware.kind = PB(firmware_kind_t_FIRMWARE_KIND_GNSS);
  const char* gnssType = ubxGetFwType();
  if (std::snprintf(info->gnss_firmware.version, sizeof info->gnss_firmware.version,
                    "%3s %02ld.%02ld", gnssType != nullptr ? gnssType : "",
                    static_cast<long>(ubxGetFwVersion(0)),
                    static_cast<long>(ubxGetFwVersion(1))) < 0)
    info->gnss_firmware.version[0] = '\0';

  info->uptime = static_cast<std::uint32_t>(upTimeSecs);
  info->utc_time = gnssRtcGetUtc();
  info->free_heap = currFreeHeap;
  info->mcu_temperature = wholeDegrees(brioIo_getMcuTemp());
  info->pcb_temperature = wholeDegrees(i2cSensorsGetTemperature());
  // The enum is trusted for the causes 0 to 6 only; a higher number is reported as unknown and
  // never cast.
  info->reset_cause = resetCause < 7 ? static_cast<PB(reset_cause_t)>(resetCause)
                                     : PB(reset_cause_t_RESET_CAUSE_UNKNOWN);
  info->model = modelCode();
}

// The getters may return null for the three identity texts; copyText then leaves the field empty.
// The model is a fixed text, not read from the modem.
void cdmPopulateIridiumInfo(PB(iridium_modem_info_t) * info) {
  copyText(info->imei, iridGetImei());
  copyText(info->iccid, iridGetIccId());
  copyText(info->serial_number, iridGetSerial());
  copyText(info->model, "9704");
  info->signal_bars = static_cast<std::uint32_t>(iridGetSignalBars());
  info->signal_level = iridGetSignalLevel();
  info->messaging_provisioned = iridGetProvisioningStatus().messaging != 0;
}

// ---- configuration sections ----

std::uint32_t cdmValidateSerial(const PB(serial_t) * s, PB(update_serial_error_t) * errors,
                                std::uint32_t capacity) {
  // Each field is tested on its own and none ends the check early, so one answer can name every
  // bad field, up to the capacity. The tests on enumerated fields go through wire(), which makes a
  // negative number a large one and so out of range.
  Errors<PB(update_serial_error_t)> e{errors, capacity};
  // Only RS232 and the two RS4XX modes can be set this way.
  if (wire(s->mode) > static_cast<std::uint32_t>(PB(serial_mode_t_SERIAL_MODE_RS4XX_FULL)))
    e.add(PB(update_serial_error_t_UPDATE_SERIAL_ERROR_MODE));
  switch (s->baud) {
    case 4800:
    case 9600:
    case 19200:
    case 38400:
    case 57600:
    case 115200:
    case 230400:
      break;
    default:
      e.add(PB(update_serial_error_t_UPDATE_SERIAL_ERROR_BAUD));
  }
  if (wire(s->parity) > static_cast<std::uint32_t>(PB(serial_parity_t_SERIAL_PARITY_EVEN)))
    e.add(PB(update_serial_error_t_UPDATE_SERIAL_ERROR_PARITY));
  // Only the first enum value is accepted here and for flow control below. Both are fields of the
  // message, but a request cannot choose anything else.
  if (wire(s->bits) != 0) e.add(PB(update_serial_error_t_UPDATE_SERIAL_ERROR_BITS));
  if (wire(s->stop) > static_cast<std::uint32_t>(PB(serial_stop_t_SERIAL_STOP_TWO)))
    e.add(PB(update_serial_error_t_UPDATE_SERIAL_ERROR_STOP));
  if (wire(s->flow_control) != 0) e.add(PB(update_serial_error_t_UPDATE_SERIAL_ERROR_FLOW_CONTROL));
  return e.count;
}

std::uint32_t cdmValidateBle(const PB(ble_t) * s, PB(update_ble_error_t) * errors,
                             std::uint32_t capacity) {
  Errors<PB(update_ble_error_t)> e{errors, capacity};
  // Both limits are allowed themselves: 60 and 3600 pass, 59 and 3601 do not.
  if (s->connection_timeout < 60) e.add(PB(update_ble_error_t_UPDATE_BLE_ERROR_TIMEOUT_TOO_SHORT));
  if (s->connection_timeout > 3600) e.add(PB(update_ble_error_t_UPDATE_BLE_ERROR_TIMEOUT_TOO_LONG));
  return e.count;
}

// There is nothing to refuse in this section, but updateSection needs a validator of the matching
// type, from which the template also takes the error type. A rule added later belongs here and
// needs no change in the handler.
std::uint32_t cdmValidateGnss(const PB(gnss_t) *, PB(no_error_t) *, std::uint32_t) {
  return 0;
}

std::uint32_t cdmValidateSensors(const PB(sensors_t) *, PB(no_error_t) *, std::uint32_t) {
  return 0;
}

std::uint32_t cdmValidateIo(const PB(io_t) * s, PB(update_io_error_t) * errors,
                            std::uint32_t capacity) {
  Errors<PB(update_io_error_t)> e{errors, capacity};
  if (wire(s->io_type) > static_cast<std::uint32_t>(PB(io_type_t_IO_TYPE_DIGITAL)))
    e.add(PB(update_io_error_t_UPDATE_IO_ERROR_IO_TYPE));
  return e.count;
}

std::uint32_t cdmValidateImt(const PB(imt_t) * s, PB(update_imt_error_t) * errors,
                             std::uint32_t capacity) {
  Errors<PB(update_imt_error_t)> e{errors, capacity};
  // Topics 64 and 65535 are both accepted; 63 and 65536 are refused.
  if (s->default_topic < 64 || s->default_topic > 65535)
    e.add(PB(update_imt_error_t_UPDATE_IMT_ERROR_DEFAULT_TOPIC));
  if (s->default_ttl > 604800) e.add(PB(update_imt_error_t_UPDATE_IMT_ERROR_DEFAULT_TTL));
  return e.count;
}

std::uint32_t cdmValidateSleep(const PB(sleep_t) * s, PB(update_sleep_error_t) * errors,
                               std::uint32_t capacity) {
  Errors<PB(update_sleep_error_t)> e{errors, capacity};
  // Two single values are allowed and not a range, so a mode numbered between them is refused too.
  if (wire(s->sleep_mode) != static_cast<std::uint32_t>(PB(sleep_mode_t_SLEEP_MODE_NONE)) &&
      wire(s->sleep_mode) != static_cast<std::uint32_t>(PB(sleep_mode_t_SLEEP_MODE_B))) {
    e.add(PB(update_sleep_error_t_UPDATE_SLEEP_ERROR_SLEEP_MODE));
  }
  return e.count;
}

std::uint32_t cdmValidateLeds(const PB(leds_t) *, PB(no_error_t) *, std::uint32_t) {
  return 0;
}
std::uint32_t cdmValidateBuzzer(const PB(buzzer_t) *, PB(section_error_t) *, std::uint32_t) {
  return 0;
}
std::uint32_t cdmValidateUsb(const PB(usb_t) *, PB(section_error_t) *, std::uint32_t) {
  return 0;
}
std::uint32_t cdmValidateSvi(const PB(svi_t) *, PB(no_error_t) *, std::uint32_t) {
  return 0;
}
std::uint32_t cdmValidateChart(const PB(chart_t) *, PB(no_error_t) *, std::uint32_t) {
  return 0;
}

namespace {

// Reading a section: copied whole when present, absent otherwise.
template <typename Response, typename Section>
std::uint8_t readSection(Msg* response, pb_size_t tag, Response& member, bool& has, Section& out,
                         const Section* stored) {
  // The answer is a success even when nothing is stored; the has flag then stays false and tells
  // the reader that the section is missing.
  response->which_payload = tag;
  member.success = true;
  if (stored != nullptr) {
    out = *stored;
    has = true;
  }
  return 1;
}

// Updating a section: validated, and stored only without errors. An absent
// section leaves the stored one as it is (storing its zeros would, for one,
// switch GNSS off).
template <typename Response, typename Section, typename E>
std::uint8_t updateSection(Msg* response, pb_size_t tag, Response& member, bool present,
                           const Section& section,
                           std::uint32_t (*validate)(const Section*, E*, std::uint32_t),
                           std::uint8_t (*store)(const Section*)) {
  response->which_payload = tag;
  // Nothing to change is nothing refused: no validation of absent fields.
  member.errors_count =
      present ? static_cast<pb_size_t>(validate(&section, member.errors, capacityOf(member.errors)))
              : 0;
  // Success means that validation found nothing. An update without its section passes as well, and
  // the second condition below is what keeps its empty fields out of the store.
  member.success = member.errors_count == 0;
  if (member.success && present) (void)store(&section);
  return 1;
}

}  // namespace

// Builds the reading handler from the two spellings of a name. Serial and serial give
// cdmHandleSerialRequest, which fills serial_response and takes the section from
// cfgUtilsGetSerial. The schema, the store and the header must all keep to this pattern, or the
// expansion does not compile.
#define CDM_READ_SECTION(Name, name)                                                             \
  std::uint8_t cdmHandle##Name##Request(const Msg*, Msg* response, std::uint8_t) {               \
    auto& m = response->payload.name##_response;                                                 \
    return readSection(response, TAG(name##_response), m, m.has_##name, m.name,                  \
                       cfgUtilsGet##Name());                                                     \
  }

// Adds the updating handler to the reading one. For Serial it is cdmHandleUpdateSerialRequest,
// which takes update_serial_request, asks has_serial, runs the validator given and stores through
// cfgUtilsSetSerial. The validator is a parameter of its own because its name does not follow from
// the section's.
#define CDM_SECTION_HANDLERS(Name, name, Validate)                                               \
  CDM_READ_SECTION(Name, name)                                                                   \
  std::uint8_t cdmHandleUpdate##Name##Request(const Msg* request, Msg* response, std::uint8_t) { \
    const auto& q = request->payload.update_##name##_request;                                    \
    return updateSection(response, TAG(update_##name##_response),                                \
                         response->payload.update_##name##_response, q.has_##name, q.name,       \
                         Validate, cfgUtilsSet##Name);                                           \
  }

// A new section needs its line here, a validator, and a getter and setter in cfgUtils; the
// handlers themselves come from the macro.
CDM_SECTION_HANDLERS(Serial, serial, cdmValidateSerial)
CDM_SECTION_HANDLERS(Ble, ble, cdmValidateBle)
CDM_SECTION_HANDLERS(Gnss, gnss, cdmValidateGnss)
CDM_SECTION_HANDLERS(Sensors, sensors, cdmValidateSensors)
CDM_SECTION_HANDLERS(Io, io, cdmValidateIo)
CDM_SECTION_HANDLERS(Imt, imt, cdmValidateImt)
CDM_SECTION_HANDLERS(Sleep, sleep, cdmValidateSleep)
CDM_SECTION_HANDLERS(Leds, leds, cdmValidateLeds)
CDM_SECTION_HANDLERS(Svi, svi, cdmValidateSvi)
CDM_SECTION_HANDLERS(Chart, chart, cdmValidateChart)

// The buzzer and USB sections are read but not changed this way: an update
// is refused with one error whatever it holds.
#define CDM_READ_ONLY_SECTION(Name, name, Validate)                                                \
  CDM_READ_SECTION(Name, name)                                                                     \
  std::uint8_t cdmHandleUpdate##Name##Request(const Msg* request, Msg* response, std::uint8_t) {   \
    auto& m = response->payload.update_##name##_response;                                          \
    response->which_payload = TAG(update_##name##_response);                                       \
    const std::uint32_t found = Validate(&request->payload.update_##name##_request.name, m.errors, \
                                         capacityOf(m.errors) - 1);                                \
    m.errors_count = static_cast<pb_size_t>(found + 1);                                            \
    m.errors[0] = PB(section_error_t_SECTION_ERROR_NOT_SUPPORTED);                                 \
    m.success = false;                                                                             \
    return 1;                                                                                      \
  }

CDM_READ_ONLY_SECTION(Buzzer, buzzer, cdmValidateBuzzer)
CDM_READ_ONLY_SECTION(Usb, usb, cdmValidateUsb)

std::uint8_t cdmHandleConfigRequest(const Msg*, Msg* response, std::uint8_t) {
  // The whole configuration is read in one go, by the same path as a single section.
  auto& m = response->payload.config_response;
  return readSection(response, TAG(config_response), m, m.has_config, m.config,
                     cfgUtilsGetConfig());
}

// ---- status and positions ----

std::uint8_t cdmHandleStatusRequest(const Msg*, Msg* response, std::uint8_t) {
  response->which_payload = TAG(status_response);
  auto& m = response->payload.status_response;
  m.success = true;
  // Both flags are set before the parts are filled, as an unset one would drop its part from the
  // answer. cdmPopulateSystemInfo and cdmPopulateIridiumInfo set flags only inside their own part.
  m.has_system_info = m.has_modem_info = true;
  cdmPopulateSystemInfo(&m.system_info);
  cdmPopulateIridiumInfo(&m.modem_info);
  return 1;
}

std::uint8_t cdmHandleGnssFixRequest(const Msg*, Msg* response, std::uint8_t) {
  response->which_payload = TAG(gnss_fix_response);
  auto& m = response->payload.gnss_fix_response;
  // The fix time decides whether there is a fix at all: with zero the request is refused before
  // any coordinate is read, so old or empty values are not sent as a position.
  const std::uint64_t utc = gnssGetFixTime();
  if (utc == 0)
    return refuse(response, TAG(gnss_fix_response), m, PB(gnss_fix_error_t_GNSS_FIX_ERROR_NO_TIME));
  m.success = true;
  m.has_fix = true;
  m.fix.time = utc;
  m.fix.latitude = gnssGetFixLat();
  m.fix.longitude = gnssGetFixLong();
  m.fix.altitude = truncated(static_cast<float>(gnssGetFixAlt()));
  m.fix.course = gnssGetFixHeading();
  m.fix.speed = gnssGetFixSpeed();
  m.fix.hdop = gnssGetFixHdop();
  m.fix.satellites = gnssGetFixNumSats();
  return 1;
}

std::uint8_t cdmHandleLocationRequest(const Msg*, Msg* response, std::uint8_t) {
  response->which_payload = TAG(location_response);
  auto& m = response->payload.location_response;
  const bool stl = stlFitted();
  // The filtered pair is used only if the STL receiver is fitted, the option is on and a report
  // event has been triggered. Both fixes then come from the filter, or neither does, so the answer
  // does not mix the two sources.
  const bool filtered =
      stl && cfgUtilsGetGnssApntFilterPosition() != 0 && reportEventTriggered != 0;
  // The filter keeps no PJLT copies of its own: the last records serve.
  const GnssFix& gnss = filtered ? filteredGnssFixData : gnssFixData;
  const GnssFix& apnt = filtered ? filteredApntFixData : apntFixData;
  const std::uint64_t gnssTime = fixUtc(gnss);
  const std::uint64_t apntTime = fixUtc(apnt);
  // Starts as a failure, and either fix with a valid time turns it into a success; an answer may
  // carry one fix or both.
  m.success = false;
  if (gnssTime != 0) {
    copyFix(m.gnss_fix, gnss, gnssTime);
    m.has_gnss_fix = true;
    m.success = true;
  }
  // Sized like the message field, so the copy further down fits by definition. It stays empty when
  // the PFOM gives no distance.
  char epe[sizeof m.apnt_fix.epe] = {};
  const std::int32_t pfom = nmeaPjltPosPfom(pjltPosFrame);
  const std::uint32_t metres = gnssPfomToEpe(pfom);
  if (metres != 0) {
    // PFOM 1 to 8 gives an upper bound, for instance "<25m" when the table says 25; 9 has no upper
    // bound and is written as more than 5000 m. The remainder keeps the number to four digits, so
    // that the text has a known longest form.
    if (pfom >= 1 && pfom <= 8)
      std::snprintf(epe, sizeof epe, "<%um", static_cast<unsigned>(metres % 10000));
    if (pfom == 9) std::snprintf(epe, sizeof epe, ">5000m");
  }
  if (stl && apntTime != 0) {
    copyFix(m.apnt_fix, apnt, apntTime);
    m.apnt_fix.bursts_received = static_cast<std::uint32_t>(pjltStatFrame.fields[2]);
    m.apnt_fix.bursts_processed = static_cast<std::uint32_t>(pjltStatFrame.fields[3]);
    std::memcpy(m.apnt_fix.epe, epe, sizeof epe);
    m.has_apnt_fix = true;
    m.success = true;
  } else if (gnssTime == 0 && apntTime == 0) {
    m.errors_count = 1;
    m.errors[0] = PB(location_error_t_LOCATION_ERROR_NO_POSITION);
  }
  if (filtered) filteredApntFixData.ggaValid = 0;  // the filter starts a new selection
  return 1;
}

// ---- STL receiver ----

std::uint8_t cdmHandleStlInfoRequest(const Msg*, Msg* response, std::uint8_t) {
  response->which_payload = TAG(apnt_info_response);
  auto& m = response->payload.apnt_info_response;
  // Until the receiver has been started there is nothing worth reporting, so the request is
  // refused and not answered with empty texts.
  if (bGnssInitalised == 0) {
    return refuse(response, TAG(apnt_info_response), m,
                  PB(apnt_info_error_t_APNT_INFO_ERROR_NOT_STARTED));
  }
  m.success = true;
  m.has_info = true;
  copyText(m.info.serial_number, gnssGetStlSerial());
  copyText(m.info.firmware_version, gnssGetStlFwVersion());
  copyText(m.info.subscription_start, gnssGetStlSubStart());
  copyText(m.info.subscription_end, gnssGetStlSubEnd());
  copyText(m.info.subscription_features, gnssGetStlSubFeature());
  const char* valid = gnssGetStlSubValid();
  // The receiver reports words and the message wants numbers: VALID is 1, INVALID 2, and anything
  // else, a null pointer included, 0. The match is exact and depends on upper case.
  m.info.subscription_validity =
      static_cast<PB(subscription_validity_t)>(textIs(valid, "VALID")     ? 1
                                               : textIs(valid, "INVALID") ? 2
                                                                          : 0);
  const char* status = gnssGetStlSubStatus();
  // The numbers do not follow the order of the tests: UNKNOWN, a word the receiver itself sends,
  // is 1, while 0 stands for a word not listed here or none at all.
  m.info.subscription_status =
      static_cast<PB(subscription_status_t)>(textIs(status, "ACTIVE")     ? 2
                                             : textIs(status, "INACTIVE") ? 3
                                             : textIs(status, "UNKNOWN")  ? 1
                                                                          : 0);
  return 1;
}

std::uint32_t cdmValidateStlKey(const PB(apnt_key_t) * key, PB(update_apnt_key_error_t) * errors,
                                std::uint32_t capacity) {
  Errors<PB(update_apnt_key_error_t)> e{errors, capacity};
  // A receiver that has not told its serial number takes no key.
  const char* serial = gnssGetStlSerial();
  // The tests run from left to right, so the pointer is checked before it is read. The key's
  // serial number must match the receiver's character for character.
  if (serial == nullptr || *serial == '\0' || std::strcmp(key->serial_number, serial) != 0) {
    e.add(PB(update_apnt_key_error_t_UPDATE_APNT_KEY_ERROR_SERIAL_MISMATCH));
  }
  return e.count;
}

std::uint8_t cdmHandleUpdateStlKeyRequest(const Msg* request, Msg* response, std::uint8_t) {
  response->which_payload = TAG(update_apnt_key_response);
  auto& m = response->payload.update_apnt_key_response;
  const auto& key = request->payload.update_apnt_key_request.key;
  // The serial number is checked first, and a key meant for another receiver ends here with its
  // error; gnssSetStlKey is not called.
  m.errors_count = static_cast<pb_size_t>(cdmValidateStlKey(&key, m.errors, capacityOf(m.errors)));
  m.success = m.errors_count == 0;
  if (m.success) {
    // Zeroed first, so that the bytes after each copied text are defined. copyText cuts a text
    // that is longer than the record's field.
    StlKeyRecord record{};
    copyText(record.serialNumber, key.serial_number);
    copyText(record.key, key.key);
    (void)gnssSetStlKey(record);
  }
  return 1;
}

std::uint8_t cdmHandleResetStlKeyRequest(const Msg*, Msg* response, std::uint8_t) {
  response->which_payload = TAG(reset_apnt_key_response);
  response->payload.reset_apnt_key_response.success = true;
  (void)gnssResetStlKey();
  return 1;
}

// ---- spoofing and jamming tests ----

std::uint32_t cdmValidateGnssSpoof(const PB(gnss_spoof_properties_t) * p,
                                   PB(gnss_spoof_error_t) * errors, std::uint32_t capacity) {
  Errors<PB(gnss_spoof_error_t)> e{errors, capacity};
  // The receiver and the range are checked independently, so a request can come back with both
  // errors. Distances from 50 to 10000 are accepted, limits included.
  if (!stlFitted()) e.add(PB(gnss_spoof_error_t_GNSS_SPOOF_ERROR_NO_STL));
  if (p->distance < 50 || p->distance > 10000)
    e.add(PB(gnss_spoof_error_t_GNSS_SPOOF_ERROR_OUT_OF_RANGE));
  return e.count;
}

std::uint32_t cdmValidateTimeSpoof(const PB(time_spoof_properties_t) * p,
                                   PB(gnss_spoof_error_t) * errors, std::uint32_t capacity) {
  Errors<PB(gnss_spoof_error_t)> e{errors, capacity};
  if (!stlFitted()) e.add(PB(gnss_spoof_error_t_GNSS_SPOOF_ERROR_NO_STL));
  // Offsets from 10 to 240 pass, limits included; 9 and 241 are refused.
  if (p->offset < 10 || p->offset > 240)
    e.add(PB(gnss_spoof_error_t_GNSS_SPOOF_ERROR_OUT_OF_RANGE));
  return e.count;
}

std::uint32_t cdmValidateGnssJam(const PB(gnss_jam_properties_t) *, PB(gnss_spoof_error_t) * errors,
                                 std::uint32_t capacity) {
  // A jamming test has no values to check, so the fitted receiver is the one condition.
  Errors<PB(gnss_spoof_error_t)> e{errors, capacity};
  if (!stlFitted()) e.add(PB(gnss_spoof_error_t_GNSS_SPOOF_ERROR_NO_STL));
  return e.count;
}

std::uint8_t cdmHandleGnssSpoofRequest(const Msg* request, Msg* response, std::uint8_t transport) {
  response->which_payload = TAG(gnss_spoof_response);
  auto& m = response->payload.gnss_spoof_response;
  const auto& q = request->payload.gnss_spoof_request;
  const std::uint32_t cap = capacityOf(m.errors);
  std::uint32_t n = 0;
  // which_test says which member of the union the request holds, so it must be read before any
  // member is. This first switch only validates; the second, further down, starts the test once
  // the transport and the hardware have been checked as well.
  switch (q.which_test) {
    case PB(gnss_spoof_request_t_gnss_spoof_tag):
      n = cdmValidateGnssSpoof(&q.test.gnss_spoof, m.errors, cap);
      break;
    case PB(gnss_spoof_request_t_time_spoof_tag):
      n = cdmValidateTimeSpoof(&q.test.time_spoof, m.errors, cap);
      break;
    case PB(gnss_spoof_request_t_gnss_jam_tag):
      n = cdmValidateGnssJam(&q.test.gnss_jam, m.errors, cap);
      break;
    default:
      break;
  }
  m.errors_count = static_cast<pb_size_t>(n);
  // Success speaks of the validation alone. A valid request over another transport than BLE, or on
  // a unit without CAN, is answered with success and starts no test.
  m.success = n == 0;
  // Tests run only at the hand of someone next to the terminal, over BLE,
  // on a terminal whose CAN transceiver carries the alerts.
  if (!m.success || transport != kCdmTransportBle || cfgUtilsGetDeviceCanFitted() == 0) return 1;
  switch (q.which_test) {
    case PB(gnss_spoof_request_t_gnss_spoof_tag):
      gnssSpoofTest(static_cast<std::uint8_t>(wire(q.test.gnss_spoof.direction)),
                    q.test.gnss_spoof.distance);
      break;
    case PB(gnss_spoof_request_t_time_spoof_tag):
      gnssTimeSpoofTest(static_cast<std::uint8_t>(wire(q.test.time_spoof.direction)),
                        q.test.time_spoof.offset);
      break;
    case PB(gnss_spoof_request_t_gnss_jam_tag):
      gnssJamTest();
      break;
    default:
      break;
  }
  return 1;
}

// ---- discrete I/O values ----

namespace {

// The index range an I/O value request may name; indices past the
// terminal's own channels have mode 0 and no mark.
constexpr std::uint32_t kIoValueIndices = 40;

// The channel's mode picks the member of the value union, and which_value has to name the same
// one, since a reader relies on it. A new mode needs a case here, or it is reported as having no
// value.
void fillIoValue(std::uint32_t i, PB(io_channel_value_t) & v) {
  const std::uint8_t mode = tavDiscIoGetIpMode(i);
  v.channel_index = tavDiscIoGetChannelIndex(i);
  // The mode is a plain number from the I/O code, so it goes into the enum field byte by byte
  // through setWire, without a cast to the enum type.
  setWire(v.channel_mode, mode);
  switch (mode) {
    case kIoModeDigitalInput:
    case kIoModeInIntRising:
    case kIoModeInIntFalling:
    case kIoModeInIntChange:
      v.which_value = PB(io_channel_value_t_digital_tag);
      v.value.digital = tavDiscIoGetIpState(i) != 0 ? PB(io_digital_state_t_IO_DIGITAL_STATE_ACTIVE)
                                                    : PB(io_digital_state_t_IO_DIGITAL_STATE_ON);
      break;
    case kIoModeDigitalOutput:
    case kIoModeOutConfirmed:
      v.which_value = PB(io_channel_value_t_digital_tag);
      setWire(v.value.digital, tavDiscIoGetOpState(i));
      break;
    case kIoModeVoltageInput:
      v.which_value = PB(io_channel_value_t_analog_tag);
      v.value.analog = tavDiscIoGetChannelVoltage(i);
      break;
    case kIoModeCurrentInput:
      v.which_value = PB(io_channel_value_t_analog_tag);
      v.value.analog = tavDiscIoGetChannelCurrent(i);
      break;
    case kIoModeCountRising:
    case kIoModeCountFalling:
    case kIoModeCountChange:
      v.which_value = PB(io_channel_value_t_count_tag);
      v.value.count = tavDiscIoGetIpPulseCount(i);
      break;
    default:
      // The channel still appears in the answer with its index and mode, but with an error in
      // place of a value. The caller reads errors_count to see whether this entry counts as a
      // success.
      v.errors_count = 1;
      v.errors[0] = PB(io_channel_value_error_t_IO_CHANNEL_VALUE_ERROR_NO_VALUE);
      break;
  }
}

}  // namespace

// Works in two steps: the request only sets report marks on channels, then the second loop reports
// every marked channel and clears its mark. Marks set before the call are reported too, and a null
// request reports just those.
std::uint8_t cdmHandleIoValueRequest(const Msg* request, Msg* response, std::uint8_t) {
  response->which_payload = TAG(io_value_response);
  auto& m = response->payload.io_value_response;
  m.success = false;
  m.time = static_cast<std::uint32_t>(gnssRtcGetUtc());
  if (request != nullptr) {
    const auto& q = request->payload.io_value_request;
    if (q.all_channels) {
      // Channels with mode 0 are passed over when all are asked for; a channel asked for by number
      // is marked whatever its mode.
      for (std::uint32_t i = 0; i < kIoValueIndices; ++i)
        if (tavDiscIoGetIpMode(i) != 0) (void)tavDiscIoSetIpReport(i, 1);
    } else {
      // The count comes from the message, so the array's own size limits the loop as well.
      // Requests number channels from 1 and the I/O functions from 0: channel 1 is index 0, and
      // channel 40 is the last accepted.
      for (pb_size_t i = 0; i < q.channels_count && i < capacityOf(q.channels); ++i)
        if (q.channels[i] >= 1 && q.channels[i] <= kIoValueIndices)
          (void)tavDiscIoSetIpReport(q.channels[i] - 1, 1);
    }
  }
  // Stops when the answer is full. Channels not reached keep their marks and come out in a later
  // answer, so a mark must be cleared only for a channel that is really taken.
  for (std::uint32_t i = 0; i < kIoValueIndices && m.values_count < capacityOf(m.values); ++i) {
    if (tavDiscIoGetIpReport(i) == 0) continue;
    (void)tavDiscIoSetIpReport(i, 0);
    auto& v = m.values[m.values_count++];
    fillIoValue(i, v);
    // One channel with a value is enough for success; the others carry their own errors.
    if (v.errors_count == 0) m.success = true;
  }
  return 1;
}

std::uint8_t cdmHandleUpdateIoValueRequest(const Msg* request, Msg* response, std::uint8_t) {
  response->which_payload = TAG(update_io_value_response);
  auto& m = response->payload.update_io_value_response;
  m.success = false;
  const auto& q = request->payload.update_io_value_request;
  // The response carries at most four errors: refusals past those are
  // still refused, only not listed.
  for (pb_size_t i = 0; i < q.channels_count && i < capacityOf(q.channels); ++i) {
    const auto& c = q.channels[i];
    // The order of these conditions matters: the index is tested before 1 is taken from it, since
    // 0 - 1 would wrap to 4294967295, and the output is set last, once everything else holds. A
    // channel that is not an output is never written to.
    const bool applied = c.which_value == PB(io_channel_request_t_digital_tag) &&
                         c.channel_index >= 1 && c.channel_index <= kIoValueIndices &&
                         tavDiscIoIsOutput(c.channel_index - 1) &&
                         tavDiscIoSetOutputState(c.channel_index - 1,
                                                 static_cast<std::uint8_t>(wire(c.value.digital))) != 0;
    if (applied) {
      // Channels are handled one by one, and a refusal does not undo those already set. With
      // channel 3 applied and channel 50 refused, the answer has success true and one error, so a
      // caller has to look at both.
      m.success = true;
    } else if (m.errors_count < capacityOf(m.errors)) {
      m.errors[m.errors_count++] = PB(update_io_value_error_t_UPDATE_IO_VALUE_ERROR_NOT_APPLIED);
    }
  }
  return 1;
}
