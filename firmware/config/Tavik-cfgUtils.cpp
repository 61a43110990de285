// Configuration record, its JSON files and the typed accessors.
#include "Tavik-cfgUtils.h"

#include <json-c/json.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "FreeRTOS.h"
#include "cfgFiles.h"
#include "core/freertos-locks.h"
#include "core/Tavik-default-task.h"

namespace {

using Conf = meridia_tallow_tallow_conf_t;

// The live record, all zero with its has_ flags false until the first load. Setters change it in
// place and the section getters hand out pointers into it, so such a pointer shows later changes
// too.
Conf tallowCfg;
// Owned here. Strings from cfgUtilsGetDeviceString point into this tree, so they last only until
// cfgUtilsLoadDeviceCfg releases it.
json_object* jsonDeviceCfg;
// Presets looked up by name in cfgUtilsGetKalmanFilter; null when the last load failed, and a
// preset then reads as not valid.
json_object* jsonKalmanCfg;

// Filled from the front and never shrunk: the first threadToNotifyCount entries are non-null
// handles.
std::array<osThreadId_t, CFG_MAX_NOTIFY_THREADS> threadToNotify;
uint32_t threadToNotifyCount;

// Held as 0 or 1 and in memory only: saves do not include it, and readSerial does not set it when
// it finds the EMU_9603 mode.
uint8_t cfgUtils9603Emu;

// Serialises whole saves: a management task and the AT command task may both
// write, and each save is several file operations on shared paths.
osMutexId_t cfgSaveMutex;

void ensureSaveMutex() {
  // First called from the supervisor's start-up load, before any other
  // writer runs.
  if (cfgSaveMutex == nullptr) {
    // Priority inheritance keeps a low-priority saver from being held up by middle-priority tasks
    // while a higher one waits. The mutex is not made recursive, so code that already holds it
    // calls saveTree directly and not cfgUtilsSaveUserCfg.
    static const osMutexAttr_t attr = {"cfgSave", osMutexPrioInherit, nullptr, 0};
    cfgSaveMutex = osMutexNew(&attr);
  }
}

// Enumerations in the record are one byte and may hold any value a peer
// sent (the wire carries a plain varint), so they are read as their byte
// and never loaded as an out-of-range enum.
template <typename E>
uint32_t raw(const E& e) {
  // A wider enumeration would lose all but one byte in the copy, so the build stops instead.
  static_assert(sizeof(E) == 1);
  uint8_t b;
  std::memcpy(&b, &e, 1);
  return b;
}

// Moves one enumeration byte as it is, known value or not, without loading it as an enum.
template <typename E>
void copyRaw(E& dst, const E& src) {
  static_assert(sizeof(E) == 1);
  std::memcpy(&dst, &src, 1);
}

// Each .cfg is the file in use, and its .bak takes the previous one on a save. The .fac files are
// the fallback when the .cfg gives no tree; the Kalman presets have neither.
constexpr const char* kUserCfg = "/user.cfg";
constexpr const char* kUserFac = "/user.fac";
constexpr const char* kUserBak = "/user.bak";
constexpr const char* kDeviceCfg = "/device.cfg";
constexpr const char* kDeviceFac = "/device.fac";
constexpr const char* kDeviceBak = "/device.bak";
constexpr const char* kKalmanCfg = "/kalman.cfg";

// Passes the bits of a change to each registered thread. The flags say which section changed and
// not its values, so a woken thread has to read the record itself; callers therefore change the
// record first.
void notifyAll(uint32_t flags) {
  for (uint32_t i = 0; i < threadToNotifyCount && i < threadToNotify.size(); ++i) {
    osThreadFlagsSet(threadToNotify[i], flags);
  }
}

// ---- enumeration texts ----

struct EnumText {
  uint32_t value;
  const char* text;
};

// Used in both directions and matched exactly, with case. 0 has no entry: a text not listed
// becomes the unknown mode in channelModeFromText, and a value not listed is written as "UNKNOWN",
// which reads back as the unknown mode.
constexpr EnumText kChannelModes[] = {
    {1, "digitalInput"},        {2, "digitalOutput"},        {3, "digitalInIntRising"},
    {4, "digitalInIntFalling"}, {5, "digitalInIntChange"},   {6, "voltageInput"},
    {7, "currentInput"},        {8, "digitalOutConfirmed"},  {9, "digitalOutOneShot"},
    {10, "digitalOutPwm"},      {11, "digitalCountRising"},  {12, "digitalCountFalling"},
    {13, "digitalCountChange"},
};
// A mode without a row would be saved as "UNKNOWN" and lost on the next load; the count catches a
// dropped row at build time.
static_assert(std::size(kChannelModes) == 13);

// Keywords of the positioning enumerations, in the order they are tried.
constexpr EnumText kApntModes[] = {
    {meridia_tallow_tallow_apnt_mode_t_APNT_MODE_STATIC, "STATIC"},
    {meridia_tallow_tallow_apnt_mode_t_APNT_MODE_DYNAMIC, "DYNAMIC"},
    {meridia_tallow_tallow_apnt_mode_t_APNT_MODE_AUTO, "AUTO"},
};
// Order decides between several matches in matchKeyword, because a later one replaces an earlier
// one: "M" is in CUSTOM and MARITIME and gives MARITIME here, but in kSensitivities it gives
// CUSTOM. A full keyword fits only its own row.
constexpr EnumText kKalmanFilters[] = {
    {meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_CUSTOM, "CUSTOM"},
    {meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_MARITIME, "MARITIME"},
    {meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_WALKING, "WALKING"},
    {meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_DRIVING, "DRIVING"},
};
constexpr EnumText kSensitivities[] = {
    {meridia_tallow_tallow_apnt_sensitivity_t_APNT_SENSITIVITY_LOW, "LOW"},
    {meridia_tallow_tallow_apnt_sensitivity_t_APNT_SENSITIVITY_MEDIUM, "MEDIUM"},
    {meridia_tallow_tallow_apnt_sensitivity_t_APNT_SENSITIVITY_HIGH, "HIGH"},
    {meridia_tallow_tallow_apnt_sensitivity_t_APNT_SENSITIVITY_CUSTOM, "CUSTOM"},
};
constexpr EnumText kPowerSavings[] = {
    {meridia_tallow_tallow_apnt_power_saving_t_APNT_POWER_SAVING_FAST, "FAST"},
    {meridia_tallow_tallow_apnt_power_saving_t_APNT_POWER_SAVING_ECO, "ECO"},
};

// Case-insensitive "keyword contains text".
bool keywordContains(const char* keyword, const char* text) {
  const size_t kl = std::strlen(keyword);
  const size_t tl = std::strlen(text);
  if (tl > kl) {
    return false;
  }
  // Tries each start position in the keyword and folds both characters to upper case, ASCII
  // letters only. "nam" is found in "DYNAMIC" at position 2.
  for (size_t start = 0; start + tl <= kl; ++start) {
    size_t i = 0;
    while (i < tl) {
      char a = keyword[start + i];
      char b = text[i];
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
      if (a != b) break;
      ++i;
    }
    if (i == tl) {
      return true;
    }
  }
  return false;
}

// Last keyword that contains the text wins; an empty or absent text, or one
// that matches nothing, gives `dflt`.
template <size_t N>
uint32_t matchKeyword(const char* text, const EnumText (&table)[N], uint32_t dflt) {
  if (text == nullptr || text[0] == '\0') {
    return dflt;
  }
  uint32_t result = dflt;
  // There is no early exit, since the last match counts: "a" fits STATIC, DYNAMIC and AUTO and
  // gives AUTO.
  for (const auto& e : table) {
    if (keywordContains(e.text, text)) {
      result = e.value;
    }
  }
  return result;
}

// Exact and case-sensitive, unlike matchKeyword, and false for a missing text, so callers need no
// null test of their own.
bool textIs(const char* text, const char* want) {
  return text != nullptr && std::strcmp(text, want) == 0;
}

// ---- tree reading helpers: a missing member reads as zero / false ----

json_object* member(json_object* obj, const char* key) {
  // A null object, an absent key and a JSON null all come back as nullptr, which lets calls be
  // nested and lets a section given as null keep its defaults. The result is borrowed from the
  // tree.
  json_object* v = nullptr;
  if (obj == nullptr || !json_object_object_get_ex(obj, key, &v)) {
    return nullptr;
  }
  return v;
}

// True also for a key whose value is JSON null. The getters then read zero, so a baud of null sets
// 0 while a missing baud keeps the default.
bool has(json_object* obj, const char* key) {
  return obj != nullptr && json_object_object_get_ex(obj, key, nullptr);
}

bool getBool(json_object* obj, const char* key) {
  return json_object_get_boolean(member(obj, key)) != 0;
}

int64_t getInt(json_object* obj, const char* key) { return json_object_get_int64(member(obj, key)); }

// Keeps the low 32 bits of the integer: -1 becomes 4294967295. A field with limits needs its check
// before this narrowing, as in takeInRange.
uint32_t getU32(json_object* obj, const char* key) { return static_cast<uint32_t>(getInt(obj, key)); }

double getDouble(json_object* obj, const char* key) {
  return json_object_get_double(member(obj, key));
}

// Narrowing a finite double beyond the float range is undefined; such
// values saturate at the largest float.
float getFloat(json_object* obj, const char* key) {
  const double v = getDouble(obj, key);
  // 1e300 becomes FLT_MAX and -1e300 its negative; infinities and NaN skip this and convert as
  // they are.
  if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return v > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(v);
}

// The text belongs to the tree and goes with it. A value that is not a string comes back as its
// JSON text, a missing one as nullptr.
const char* getText(json_object* obj, const char* key) {
  return json_object_get_string(member(obj, key));
}

// ---- defaults ----

void defaultSerial(meridia_tallow_tallow_serial_t& s) {
  // Clearing the section first drops whatever it held, so the result depends on nothing but this
  // function. The read functions begin from such defaults, which is how a missing file or section
  // gets its values.
  s = meridia_tallow_tallow_serial_t{};
  s.enabled = true;
  s.baud = 115200;
}

void defaultBle(meridia_tallow_tallow_ble_t& b) {
  b = meridia_tallow_tallow_ble_t{};
  b.enabled = true;
  // The same 300 is the fallback in cfgUtilsGetBleConnectionTimeout for values outside its range;
  // keep the two alike.
  b.connection_timeout = 300;
}

void defaultGnss(meridia_tallow_tallow_gnss_t& g) {
  g = meridia_tallow_tallow_gnss_t{};
  g.enabled = true;
  g.apnt_mode = meridia_tallow_tallow_apnt_mode_t_APNT_MODE_STATIC;
  g.apnt_sensitivity = meridia_tallow_tallow_apnt_sensitivity_t_APNT_SENSITIVITY_HIGH;
  g.apnt_power_saving = meridia_tallow_tallow_apnt_power_saving_t_APNT_POWER_SAVING_FAST;
  // The list is present with each sentence off, so writeGnss writes it out in full.
  g.has_nmea_sentences = true;
  g.apnt_kalman_filter = meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_MARITIME;
  g.apnt_hot = true;
  g.which_compact_report_options = meridia_tallow_tallow_gnss_t_compact_location_v1_tag;
  g.compact_report_options.compact_location_v1.altitude = true;
  g.compact_report_options.compact_location_v1.power = true;
  g.compact_report_options.compact_location_v1.temperature = true;
}

void defaultIo(meridia_tallow_tallow_io_t& io) {
  io = meridia_tallow_tallow_io_t{};
  io.io_type = meridia_tallow_tallow_io_type_t_IO_TYPE_DIGITAL;
  io.io_chans_count = 4;
  // Channels 1 and 2 start as inputs, 3 and 4 as outputs, and the slots after them stay cleared.
  // Here slot i holds channel i + 1, but a file may order its channels otherwise.
  for (uint32_t i = 0; i < 4; ++i) {
    auto& ch = io.io_chans[i];
    ch.channel_index = i + 1;
    ch.channel_type = meridia_tallow_tallow_io_channel_type_t_IO_CHANNEL_TYPE_INTERNAL;
    ch.which_settings = meridia_tallow_tallow_io_channel_t_internal_tag;
    auto& in = ch.settings.internal;
    in.channel_mode = i < 2 ? meridia_tallow_tallow_io_channel_mode_t_IO_CHANNEL_MODE_DIGITAL_INPUT
                            : meridia_tallow_tallow_io_channel_mode_t_IO_CHANNEL_MODE_DIGITAL_OUTPUT;
    in.filter = meridia_tallow_tallow_io_filter_t_IO_FILTER_HIGH;
    in.threshold = 1.5f;
    in.hysteresis = 0.1f;
  }
}

void defaultImt(meridia_tallow_tallow_imt_t& m) {
  m = meridia_tallow_tallow_imt_t{};
  // cfgUtilsGetUserImtDefaultTopic and cfgUtilsGetUserImtDefaultTTL repeat 244 and 86400 for a
  // record without this section, so a change belongs in both places.
  m.default_topic = 244;
  m.default_ttl = 86400;
  m.startup_event_enabled = true;
}

void defaultSvi(meridia_tallow_tallow_svi_t& s) {
  s = meridia_tallow_tallow_svi_t{};
  // Repeated in cfgUtilsGetGnssSviTopic for a record that has no SVI section.
  s.report_topic = 313;
}

void defaultChart(meridia_tallow_tallow_chart_t& c) {
  c = meridia_tallow_tallow_chart_t{};
  c.epe_scale = 1.0;
  c.utc_difference_limit = 3;
}

// ---- tree -> record ----

void readSerial(Conf& cfg, json_object* root) {
  cfg.has_serial = true;
  auto& s = cfg.serial;
  defaultSerial(s);
  json_object* o = member(root, "Serial");
  if (o == nullptr) return;
  // Each member here is tested on its own, so a section with only a baud keeps the other defaults.
  // readGnss treats most of its members the other way.
  if (has(o, "Enabled")) s.enabled = getBool(o, "Enabled");
  if (has(o, "mode")) {
    const char* t = getText(o, "mode");
    if (textIs(t, "RS4XX_FULL") || textIs(t, "RS4XX_FULL_DUPLEX")) {
      s.mode = meridia_tallow_tallow_serial_mode_t_SERIAL_MODE_RS4XX_FULL;
    } else if (textIs(t, "RS4XX_HALF") || textIs(t, "RS4XX_HALF_DUPLEX")) {
      s.mode = meridia_tallow_tallow_serial_mode_t_SERIAL_MODE_RS4XX_HALF;
    } else if (textIs(t, "EMU_9603")) {
      s.mode = meridia_tallow_tallow_serial_mode_t_SERIAL_MODE_EMU_9603;
    } else {
      // Other texts, even a misspelt mode, select RS232.
      s.mode = meridia_tallow_tallow_serial_mode_t_SERIAL_MODE_RS232;
    }
  }
  if (has(o, "baud")) s.baud = getU32(o, "baud");
  if (has(o, "parity")) {
    const char* t = getText(o, "parity");
    s.parity = textIs(t, "EVEN")  ? meridia_tallow_tallow_serial_parity_t_SERIAL_PARITY_EVEN
               : textIs(t, "ODD") ? meridia_tallow_tallow_serial_parity_t_SERIAL_PARITY_ODD
                                  : meridia_tallow_tallow_serial_parity_t_SERIAL_PARITY_NONE;
  }
  if (has(o, "bits")) {
    // Only 8 gives eight bits; 7, 9 or a text without a number gives seven. A missing key leaves
    // the cleared value, which writeSerial prints as 8.
    s.bits = getInt(o, "bits") == 8 ? meridia_tallow_tallow_serial_bits_t_SERIAL_BITS_EIGHT
                                    : meridia_tallow_tallow_serial_bits_t_SERIAL_BITS_SEVEN;
  }
  if (has(o, "stop")) {
    s.stop = getInt(o, "stop") == 1 ? meridia_tallow_tallow_serial_stop_t_SERIAL_STOP_ONE
                                    : meridia_tallow_tallow_serial_stop_t_SERIAL_STOP_TWO;
  }
}

void readBle(Conf& cfg, json_object* root) {
  cfg.has_ble = true;
  defaultBle(cfg.ble);
  json_object* o = member(root, "BLE");
  if (o == nullptr) return;
  if (has(o, "Enabled")) cfg.ble.enabled = getBool(o, "Enabled");
  if (has(o, "connectionTimeout")) cfg.ble.connection_timeout = getU32(o, "connectionTimeout");
}

void readGnss(Conf& cfg, json_object* root) {
  cfg.has_gnss = true;
  auto& g = cfg.gnss;
  defaultGnss(g);
  json_object* o = member(root, "GNSS");
  if (o == nullptr) return;
  // From here a present GNSS object counts as complete: a missing switch reads false and a missing
  // interval 0, even where defaultGnss set true. The keyword members and the two nested objects
  // keep their defaults when missing.
  g.enabled = getBool(o, "Enabled");
  g.nmea_forward_enabled = getBool(o, "nmeaForwardEnabled");
  g.report_interval = getU32(o, "reportInterval");
  g.apnt_mode = static_cast<meridia_tallow_tallow_apnt_mode_t>(
      matchKeyword(getText(o, "apntMode"), kApntModes, g.apnt_mode));
  g.apnt_kalman_filter = static_cast<meridia_tallow_tallow_apnt_kalman_filter_t>(
      matchKeyword(getText(o, "apntKalmanFilter"), kKalmanFilters, g.apnt_kalman_filter));
  // Coefficients are taken only with the CUSTOM filter, the one case in which writeGnss writes
  // them; with a preset they stay 0.
  if (g.apnt_kalman_filter == meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_CUSTOM) {
    g.custom_vtc = getDouble(o, "customVtc");
    g.custom_htc = getDouble(o, "customHtc");
    g.custom_vss = getDouble(o, "customVss");
    g.custom_hss = getDouble(o, "customHss");
  }
  g.apnt_sensitivity = static_cast<meridia_tallow_tallow_apnt_sensitivity_t>(
      matchKeyword(getText(o, "apntSensitivity"), kSensitivities, g.apnt_sensitivity));
  g.apnt_power_saving = static_cast<meridia_tallow_tallow_apnt_power_saving_t>(
      matchKeyword(getText(o, "apntPowerSaving"), kPowerSavings, g.apnt_power_saving));
  // Inside a present list a missing sentence is off.
  if (json_object* n = member(o, "nmeaSentences")) {
    auto& ns = g.nmea_sentences;
    ns.gngga = getBool(n, "GNGGA");
    ns.gnrmc = getBool(n, "GNRMC");
    ns.gpgga = getBool(n, "GPGGA");
    ns.gprmc = getBool(n, "GPRMC");
    ns.gpzda = getBool(n, "GPZDA");
    ns.pjltpos = getBool(n, "PJLTPOS");
    ns.pjltstat = getBool(n, "PJLTSTAT");
    ns.pjltsvi = getBool(n, "PJLTSVI");
    ns.pjltvel = getBool(n, "PJLTVEL");
    ns.aisvdo = getBool(n, "AISVDO");
  }
  g.apnt_filter_position = getBool(o, "apntFilterPosition");
  g.apnt_hot = getBool(o, "apntHot");
  g.compact_report = getBool(o, "compactReport");
  // member accepts nullptr, so the nested lookup needs no test in between. Without a
  // compactLocationV1 object the three options keep their default of true.
  if (json_object* v1 = member(member(o, "compactReportOptions"), "compactLocationV1")) {
    g.which_compact_report_options = meridia_tallow_tallow_gnss_t_compact_location_v1_tag;
    auto& c = g.compact_report_options.compact_location_v1;
    c.altitude = getBool(v1, "altitude");
    c.power = getBool(v1, "power");
    c.temperature = getBool(v1, "temperature");
  }
}

// The "Enabled" of a one-switch section; absent within a present object
// reads false.
bool readEnabled(json_object* root, const char* key, bool dflt) {
  // An empty object turns the section off, while leaving the section out gives dflt.
  json_object* o = member(root, key);
  return o == nullptr ? dflt : getBool(o, "Enabled");
}

void readSleep(Conf& cfg, json_object* root) {
  cfg.has_sleep = true;
  cfg.sleep = meridia_tallow_tallow_sleep_t{};
  // SleepMode is a plain text at the top level, not an object. Texts other than the two tested
  // below, "NONE" among them, give no sleep mode.
  if (!has(root, "SleepMode")) return;
  const char* t = getText(root, "SleepMode");
  cfg.sleep.sleep_mode = textIs(t, "SleepModeA")   ? meridia_tallow_tallow_sleep_mode_t_SLEEP_MODE_A
                         : textIs(t, "SleepModeB") ? meridia_tallow_tallow_sleep_mode_t_SLEEP_MODE_B
                                                   : meridia_tallow_tallow_sleep_mode_t_SLEEP_MODE_NONE;
}

meridia_tallow_tallow_io_channel_mode_t channelModeFromText(const char* t) {
  if (t != nullptr) {
    for (const auto& e : kChannelModes) {
      if (std::strcmp(e.text, t) == 0) {
        return static_cast<meridia_tallow_tallow_io_channel_mode_t>(e.value);
      }
    }
  }
  return meridia_tallow_tallow_io_channel_mode_t_IO_CHANNEL_MODE_UNKNOWN;
}

void readIo(Conf& cfg, json_object* root) {
  cfg.has_io = true;
  auto& io = cfg.io;
  defaultIo(io);
  json_object* o = member(root, "IO");
  if (o == nullptr) return;
  // With an IO object present, a missing or unknown IOtype gives NONE; the DIGITAL default holds
  // only when the whole section is missing.
  const char* type = getText(o, "IOtype");
  io.io_type = textIs(type, "DIGITAL")     ? meridia_tallow_tallow_io_type_t_IO_TYPE_DIGITAL
               : textIs(type, "UNIVERSAL") ? meridia_tallow_tallow_io_type_t_IO_TYPE_UNIVERSAL
                                           : meridia_tallow_tallow_io_type_t_IO_TYPE_NONE;
  json_object* chans = member(o, "IOchans");
  // Anything but an array has no channel list to take; the defaults stay.
  if (chans == nullptr || !json_object_is_type(chans, json_type_array)) return;
  size_t n = json_object_array_length(chans);
  // The record holds at most 40 channels; further entries are not taken.
  if (n > CFG_MAX_IO_CHANNELS) n = CFG_MAX_IO_CHANNELS;
  // Slots past the list hold no channel (the slot accessors read them).
  for (auto& ch : io.io_chans) ch = meridia_tallow_tallow_io_channel_t{};
  io.io_chans_count = static_cast<pb_size_t>(n);
  for (size_t i = 0; i < n; ++i) {
    // An entry that is not an object still takes its slot: each lookup in it fails, so it ends
    // with index 0, an unknown mode and zeros.
    json_object* c = json_object_array_get_idx(chans, i);
    auto& ch = io.io_chans[i];
    ch.channel_index = getU32(c, "channelIndex");
    // A channelType in the file is not read; the record gets the internal variant, the only one
    // this reader fills. which_settings has to agree with the settings member written below.
    ch.channel_type = meridia_tallow_tallow_io_channel_type_t_IO_CHANNEL_TYPE_INTERNAL;
    ch.which_settings = meridia_tallow_tallow_io_channel_t_internal_tag;
    auto& in = ch.settings.internal;
    in.channel_mode = channelModeFromText(getText(c, "channelMode"));
    const char* f = getText(c, "filter");
    in.filter = textIs(f, "HIGH")     ? meridia_tallow_tallow_io_filter_t_IO_FILTER_HIGH
                : textIs(f, "MEDIUM") ? meridia_tallow_tallow_io_filter_t_IO_FILTER_MEDIUM
                : textIs(f, "LOW")    ? meridia_tallow_tallow_io_filter_t_IO_FILTER_LOW
                                      : meridia_tallow_tallow_io_filter_t_IO_FILTER_UNKNOWN;
    in.hysteresis = getFloat(c, "hysteresis");
    in.threshold = getFloat(c, "threshold");
    in.report_cov = getFloat(c, "reportCoV");
    in.report_period = getU32(c, "reportPeriod");
  }
}

void readImt(Conf& cfg, json_object* root) {
  cfg.has_imt = true;
  auto& m = cfg.imt;
  defaultImt(m);
  json_object* o = member(root, "Imt");
  if (o == nullptr) return;
  // The two topics and the encryption switch read 0 or false when absent, while the TTL and the
  // startup event are tested for presence and keep their defaults.
  m.default_topic = getU32(o, "defaultTopic");
  m.serial_relay_topic = getU32(o, "serialRelayTopic");
  m.internal_message_encryption = getBool(o, "internalMessageEncryption");
  if (has(o, "defaultTTL")) m.default_ttl = getU32(o, "defaultTTL");
  if (has(o, "startupEventEnabled")) m.startup_event_enabled = getBool(o, "startupEventEnabled");
}

void readSvi(Conf& cfg, json_object* root) {
  cfg.has_svi = true;
  defaultSvi(cfg.svi);
  json_object* o = member(root, "SVI");
  if (o == nullptr) return;
  cfg.svi.report_duration = getU32(o, "reportDuration");
  // Without reportTopic in a present SVI object the topic becomes 0, not the 313 of defaultSvi.
  cfg.svi.report_topic = getU32(o, "reportTopic");
  cfg.svi.report_interval = getU32(o, "reportInterval");
}

// A value outside its accepted range keeps the default.
void takeInRange(json_object* o, const char* key, int64_t lo, int64_t hi, uint32_t& field) {
  // Compared as 64 bits before narrowing, so 4294967296 cannot slip in as 0. A missing key reads
  // 0, which is stored when lo is 0 and keeps the default when lo is 2.
  const int64_t v = getInt(o, key);
  if (v >= lo && v <= hi) field = static_cast<uint32_t>(v);
}

void readChart(Conf& cfg, json_object* root) {
  cfg.has_chart = true;
  auto& c = cfg.chart;
  defaultChart(c);
  json_object* o = member(root, "Chart");
  if (o == nullptr) return;
  const double epe = getDouble(o, "epeScale");
  // A missing scale reads 0.0 and a NaN fails both comparisons, so either keeps 1.0.
  if (epe >= 0.5 && epe <= 10.0) c.epe_scale = epe;
  takeInRange(o, "positionCompareTimer", 0, 300, c.position_compare_timer);
  takeInRange(o, "utcDifferenceLimit", 2, 10, c.utc_difference_limit);
  takeInRange(o, "utcDifferenceTimer", 0, 300, c.utc_difference_timer);
  takeInRange(o, "positionValidityTimer", 0, 300, c.position_validity_timer);
  c.error_circle = getBool(o, "errorCircle");
  c.error_limit_circle = getBool(o, "errorLimitCircle");
  c.testing_allowed = getBool(o, "testingAllowed");
}

// Rebuilds the whole record; nothing from the old one survives. A null root is valid input and
// yields the full set of defaults, because each read function then finds its section missing. The
// section flags tested by the getters all end up true.
void buildRecord(Conf& cfg, json_object* root) {
  cfg = Conf{};
  readSerial(cfg, root);
  readBle(cfg, root);
  readGnss(cfg, root);
  cfg.has_sensors = true;
  cfg.sensors.enabled = readEnabled(root, "Sensors", true);
  readSleep(cfg, root);
  readIo(cfg, root);
  cfg.has_leds = true;
  cfg.leds.enabled = readEnabled(root, "LEDS", true);
  readImt(cfg, root);
  cfg.has_buzzer = true;
  cfg.buzzer.enabled = readEnabled(root, "BUZZER", true);
  cfg.has_usb = true;
  cfg.usb.enabled = readEnabled(root, "USB", true);
  readSvi(cfg, root);
  readChart(cfg, root);
}

// ---- record -> tree ----

// Adds a member; false when the library could not allocate it.
bool put(json_object* obj, const char* key, json_object* value) {
  // json-c stores a null value as JSON null, so without this test a failed allocation would end up
  // in the file as null.
  if (value == nullptr) return false;
  // Adding passes ownership to obj; when it fails the value is still ours and has to be released.
  if (json_object_object_add(obj, key, value) != 0) {
    json_object_put(value);
    return false;
  }
  return true;
}

bool putBool(json_object* o, const char* key, bool v) { return put(o, key, json_object_new_boolean(v)); }
bool putInt(json_object* o, const char* key, int64_t v) { return put(o, key, json_object_new_int64(v)); }
bool putText(json_object* o, const char* key, const char* v) { return put(o, key, json_object_new_string(v)); }

// A number written with exactly two decimals. "%.2f" gives "inf" or "-nan"
// for non-finite values, which no reader takes back, and a cut text for very
// large ones; those keep the library's own form so that the file still loads.
bool putFixed2(json_object* o, const char* key, double v) {
  char text[48];
  // 0.1f widened to double is 0.10000000149011612; this prints "0.10". It also rounds: 0.126 is
  // saved as 0.13. A value of 1e50 needs 54 characters, does not fit and takes the library's form.
  const int n = std::snprintf(text, sizeof text, "%.2f", v);
  if (!std::isfinite(v) || n < 0 || static_cast<size_t>(n) >= sizeof text) {
    return put(o, key, json_object_new_double(v));
  }
  return put(o, key, json_object_new_double_s(v, text));
}

// The texts mirror readSerial, which also accepts the two _DUPLEX spellings; those are saved back
// in the short form.
const char* serialModeText(uint32_t m) {
  switch (m) {
    case 1: return "RS4XX_HALF";
    case 2: return "RS4XX_FULL";
    case 4: return "EMU_9603";
    default: return "RS232";
  }
}

const char* channelModeText(uint32_t m) {
  for (const auto& e : kChannelModes) {
    if (e.value == m) return e.text;
  }
  return "UNKNOWN";
}

const char* filterText(uint32_t f) {
  switch (f) {
    case 1: return "LOW";
    case 2: return "MEDIUM";
    case 3: return "HIGH";
    // readIo turns "UNKNOWN" into the unknown filter, so a byte outside the list settles there
    // after one save and load.
    default: return "UNKNOWN";
  }
}

// Owns a tree under construction; releases it unless taken.
class TreeHolder {
 public:
  explicit TreeHolder(json_object* t) : tree_(t) {}
  // json_object_put accepts null, so nothing is released here after release() has handed the tree
  // on.
  ~TreeHolder() { json_object_put(tree_); }
  TreeHolder(const TreeHolder&) = delete;
  TreeHolder& operator=(const TreeHolder&) = delete;
  json_object* get() const { return tree_; }
  json_object* release() {
    json_object* t = tree_;
    tree_ = nullptr;
    return t;
  }

 private:
  json_object* tree_;
};

// Adds a new object member and returns it (owned by the parent), or nullptr.
json_object* putObject(json_object* parent, const char* key) {
  json_object* o = json_object_new_object();
  // A failed allocation reaches put as null and is refused there, so one test covers both
  // failures.
  return put(parent, key, o) ? o : nullptr;
}

bool writeSerial(json_object* root, const Conf& cfg) {
  // The only section left out when its flag is false; the others are written from the record as it
  // stands, which is zeros if they were never set.
  if (!cfg.has_serial) return true;
  const auto& s = cfg.serial;
  json_object* o = putObject(root, "Serial");
  return o != nullptr && putBool(o, "Enabled", s.enabled) && putText(o, "mode", serialModeText(raw(s.mode))) &&
         putInt(o, "baud", s.baud) &&
         putText(o, "parity", raw(s.parity) == 0 ? "NONE" : raw(s.parity) == 1 ? "ODD" : "EVEN") &&
         putInt(o, "bits", raw(s.bits) != 0 ? 7 : 8) && putInt(o, "stop", raw(s.stop) != 0 ? 2 : 1);
}

bool writeGnss(json_object* root, const Conf& cfg) {
  const auto& g = cfg.gnss;
  json_object* o = putObject(root, "GNSS");
  if (o == nullptr) return false;
  const uint32_t kalman = raw(g.apnt_kalman_filter);
  const uint32_t mode = raw(g.apnt_mode);
  const uint32_t sens = raw(g.apnt_sensitivity);
  const bool custom = kalman == meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_CUSTOM;
  bool ok = putBool(o, "Enabled", g.enabled) && putBool(o, "nmeaForwardEnabled", g.nmea_forward_enabled) &&
            putInt(o, "reportInterval", g.report_interval) &&
            putText(o, "apntMode", mode == 2 ? "DYNAMIC" : mode == 3 ? "AUTO" : "STATIC");
  if (ok && custom) {
    ok = putFixed2(o, "customVtc", g.custom_vtc) && putFixed2(o, "customHtc", g.custom_htc) &&
         putFixed2(o, "customVss", g.custom_vss) && putFixed2(o, "customHss", g.custom_hss);
  }
  // Indexed by the stored byte. Slot 0 and bytes above 4 both give the default text, and the test
  // on 4 below keeps a byte sent by a peer from reading past the array.
  static constexpr const char* kKalmanText[] = {"MARITIME", "MARITIME", "WALKING", "DRIVING", "CUSTOM"};
  static constexpr const char* kSensText[] = {"HIGH", "LOW", "MEDIUM", "HIGH", "CUSTOM"};
  ok = ok &&
       putText(o, "apntKalmanFilter", kalman <= 4 ? kKalmanText[kalman] : "MARITIME") &&
       putText(o, "apntSensitivity", sens <= 4 ? kSensText[sens] : "HIGH") &&
       putText(o, "apntPowerSaving", raw(g.apnt_power_saving) == 2 ? "ECO" : "FAST");
  if (ok && g.has_nmea_sentences) {
    const auto& n = g.nmea_sentences;
    json_object* ns = putObject(o, "nmeaSentences");
    ok = ns != nullptr && putBool(ns, "GNGGA", n.gngga) && putBool(ns, "GNRMC", n.gnrmc) &&
         putBool(ns, "GPGGA", n.gpgga) && putBool(ns, "GPRMC", n.gprmc) && putBool(ns, "GPZDA", n.gpzda) &&
         putBool(ns, "PJLTPOS", n.pjltpos) && putBool(ns, "PJLTSTAT", n.pjltstat) &&
         putBool(ns, "PJLTSVI", n.pjltsvi) && putBool(ns, "PJLTVEL", n.pjltvel) &&
         putBool(ns, "AISVDO", n.aisvdo);
  }
  ok = ok && putBool(o, "apntFilterPosition", g.apnt_filter_position) && putBool(o, "apntHot", g.apnt_hot) &&
       putBool(o, "compactReport", g.compact_report);
  if (ok && g.which_compact_report_options == meridia_tallow_tallow_gnss_t_compact_location_v1_tag) {
    const auto& c = g.compact_report_options.compact_location_v1;
    json_object* opts = putObject(o, "compactReportOptions");
    // opts is tested first because the second object needs a real parent to be added to.
    json_object* v1 = opts != nullptr ? putObject(opts, "compactLocationV1") : nullptr;
    ok = v1 != nullptr && putBool(v1, "altitude", c.altitude) && putBool(v1, "power", c.power) &&
         putBool(v1, "temperature", c.temperature);
  }
  return ok;
}

bool writeEnabled(json_object* root, const char* key, bool enabled) {
  json_object* o = putObject(root, key);
  return o != nullptr && putBool(o, "Enabled", enabled);
}

bool writeIo(json_object* root, const Conf& cfg) {
  const auto& io = cfg.io;
  json_object* o = putObject(root, "IO");
  if (o == nullptr) return false;
  if (!putText(o, "IOtype", raw(io.io_type) == 1 ? "DIGITAL" : raw(io.io_type) == 2 ? "UNIVERSAL" : "NONE")) return false;
  json_object* arr = json_object_new_array();
  // From here on arr belongs to o, so the early returns below need not release it.
  if (!put(o, "IOchans", arr)) return false;
  // The cap keeps the loop inside io_chans whatever count the record holds.
  const size_t n = io.io_chans_count <= CFG_MAX_IO_CHANNELS ? io.io_chans_count : CFG_MAX_IO_CHANNELS;
  for (size_t i = 0; i < n; ++i) {
    const auto& ch = io.io_chans[i];
    const auto& in = ch.settings.internal;
    json_object* c = json_object_new_object();
    if (c == nullptr) return false;
    // The array takes ownership only on success, so a channel it refused is released here.
    if (json_object_array_add(arr, c) != 0) {
      json_object_put(c);
      return false;
    }
    if (!(putInt(c, "channelIndex", ch.channel_index) && putText(c, "channelType", "INTERNAL") &&
          putText(c, "channelMode", channelModeText(raw(in.channel_mode))) &&
          putText(c, "filter", filterText(raw(in.filter))) && putFixed2(c, "hysteresis", in.hysteresis) &&
          putFixed2(c, "threshold", in.threshold) && putFixed2(c, "reportCoV", in.report_cov) &&
          putInt(c, "reportPeriod", in.report_period))) {
      return false;
    }
  }
  return true;
}

bool writeChart(json_object* root, const Conf& cfg) {
  const auto& c = cfg.chart;
  json_object* o = putObject(root, "Chart");
  if (o == nullptr) return false;
  bool ok = true;
  // Values that readChart would refuse are left out rather than written. A utc_difference_limit of
  // 20 is therefore missing from the file and comes back as the default 3.
  if (c.epe_scale >= 0.5 && c.epe_scale <= 10.0) ok = ok && put(o, "epeScale", json_object_new_double(c.epe_scale));
  if (c.position_compare_timer <= 300) ok = ok && putInt(o, "positionCompareTimer", c.position_compare_timer);
  if (c.utc_difference_limit >= 2 && c.utc_difference_limit <= 10)
    ok = ok && putInt(o, "utcDifferenceLimit", c.utc_difference_limit);
  if (c.utc_difference_timer <= 300) ok = ok && putInt(o, "utcDifferenceTimer", c.utc_difference_timer);
  if (c.position_validity_timer <= 300) ok = ok && putInt(o, "positionValidityTimer", c.position_validity_timer);
  return ok && putBool(o, "errorCircle", c.error_circle) && putBool(o, "errorLimitCircle", c.error_limit_circle) &&
         putBool(o, "testingAllowed", c.testing_allowed);
}

json_object* buildTree(const Conf& cfg) {
  // Holds the tree so that a failure return releases what was built so far.
  TreeHolder root(json_object_new_object());
  if (root.get() == nullptr) return nullptr;
  json_object* r = root.get();
  const uint32_t sleep = raw(cfg.sleep.sleep_mode);
  const char* sleepText = sleep == 1   ? "SleepModeA"
                          : sleep == 2 ? "SleepModeB"
                                                      : "NONE";
  json_object* ble = nullptr;
  json_object* imt = nullptr;
  json_object* svi = nullptr;
  // One chain in file order: the first member that cannot be added stops it and the whole tree is
  // dropped, so callers get a full tree or nullptr. ble, imt and svi are assigned on the way and
  // stay owned by the root.
  const bool ok =
      writeSerial(r, cfg) && (ble = putObject(r, "BLE")) != nullptr && putBool(ble, "Enabled", cfg.ble.enabled) &&
      putInt(ble, "connectionTimeout", cfg.ble.connection_timeout) && writeGnss(r, cfg) &&
      writeEnabled(r, "Sensors", cfg.sensors.enabled) && writeIo(r, cfg) && putText(r, "SleepMode", sleepText) &&
      writeEnabled(r, "LEDS", cfg.leds.enabled) && (imt = putObject(r, "Imt")) != nullptr &&
      putInt(imt, "defaultTopic", cfg.imt.default_topic) && putInt(imt, "defaultTTL", cfg.imt.default_ttl) &&
      putInt(imt, "serialRelayTopic", cfg.imt.serial_relay_topic) &&
      putBool(imt, "startupEventEnabled", cfg.imt.startup_event_enabled) &&
      putBool(imt, "internalMessageEncryption", cfg.imt.internal_message_encryption) &&
      writeEnabled(r, "BUZZER", cfg.buzzer.enabled) && writeEnabled(r, "USB", cfg.usb.enabled) &&
      (svi = putObject(r, "SVI")) != nullptr && putInt(svi, "reportDuration", cfg.svi.report_duration) &&
      putInt(svi, "reportTopic", cfg.svi.report_topic) && putInt(svi, "reportInterval", cfg.svi.report_interval) &&
      writeChart(r, cfg);
  return ok ? root.release() : nullptr;
}

// ---- files ----

// Parses a whole buffer as one JSON value; nullptr unless the tokener
// finished without error. `*parsed` tells a successful parse of `null`
// apart from a failure.
json_object* parseText(const char* text, size_t len, bool* parsed) {
  *parsed = false;
  // The tokener takes an int length, so a larger size would not survive the cast below.
  if (text == nullptr || len > static_cast<size_t>(INT32_MAX)) return nullptr;
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  json_object* tree = json_tokener_parse_ex(tok, text, static_cast<int>(len));
  // A text that ends too early leaves the tokener at json_tokener_continue, which is not success,
  // so a cut-off object is refused here as well.
  if (json_tokener_get_error(tok) != json_tokener_success) {
    json_object_put(tree);
    tree = nullptr;
  } else {
    *parsed = true;
  }
  json_tokener_free(tok);
  return tree;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool validUtf8(const char* s, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  for (size_t i = 0; i < n;) {
    const uint8_t c = p[i];
    size_t more = 0;
    uint32_t cp = 0, least = 0;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // least is the smallest code point that needs this many bytes, for the overlong test below:
      // C0 80 decodes to 0, which is under 0x80, and is refused.
      more = 1, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // The sequence needs more + 1 bytes from i on; this keeps the loop below inside the buffer.
    if (n - i <= more) return false;
    for (size_t k = 1; k <= more; k++) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// Calls `fn` on every double of the tree; false as soon as one call is.
// Trees are at most the tokener's depth (32) deep.
template <typename Fn>
bool eachDouble(json_object* o, Fn fn) {
  // Recurses through objects and arrays; strings, integers, booleans and null count as passed.
  switch (json_object_get_type(o)) {
    case json_type_double:
      return fn(o);
    case json_type_object: {
      bool ok = true;
      json_object_object_foreach(o, key, value) {
        (void)key;
        // After a failure the remaining members are still walked, but fn is no longer called.
        ok = ok && eachDouble(value, fn);
      }
      return ok;
    }
    case json_type_array:
      for (size_t i = 0; i < json_object_array_length(o); i++) {
        if (!eachDouble(json_object_array_get_idx(o, i), fn)) return false;
      }
      return true;
    default:
      return true;
  }
}

bool finiteNumbers(json_object* o) {
  return eachDouble(o, [](json_object* d) { return std::isfinite(json_object_get_double(d)); });
}

// A given text is stored only if the next start takes it back and any JSON
// reader can read the file: printed longer than a file that reads as absent
// ("{}" would silently bring back the factory settings), finite numbers
// only, UTF-8 only.
bool storable(json_object* tree) {
  // Numbers are tested on the tree and not in the text, because json-c prints NaN and infinities
  // in forms that are not JSON.
  if (!finiteNumbers(tree)) return false;
  const char* text = json_object_to_json_string_ext(tree, JSON_C_TO_STRING_PRETTY);
  if (text == nullptr) return false;
  const size_t n = std::strlen(text);
  return n > kCfgFileAbsentSize && validUtf8(text, n);
}

// The library writes a parsed number back in its own text, trimmed: "-0e"
// becomes "-0", which reads back as the integer 0 and loses the sign, and a
// long "1...0e" reads back as a clipped integer. A double whose text has no
// fraction or exponent is written in the library's exact double form
// instead, so that every number reads back as it was.
void keepDoublesExact(json_object* tree) {
  (void)eachDouble(tree, [](json_object* d) {
    const char* text = json_object_to_json_string(d);
    // Only numbers whose text looks like an integer are changed; a "1.50" from putFixed2 has a
    // point and stays as written.
    if (text != nullptr && std::strpbrk(text, ".eE") == nullptr) {
      (void)json_object_set_double(d, json_object_get_double(d));
    }
    return true;
  });
}

// Writes a tree as pretty-printed text to `path`, the previous file kept as
// `bak`. Returns 1 when the whole text reached the file.
uint8_t saveTree(json_object* tree, const char* path, const char* bak) {
  if (tree == nullptr) return 0;
  // Has to come before the printing, since it changes the text that numbers print as.
  keepDoublesExact(tree);
  // The text belongs to the tree, so the tree must live until the file is written.
  const char* text = json_object_to_json_string_ext(tree, JSON_C_TO_STRING_PRETTY);
  if (text == nullptr) return 0;
  return cfgFileReplace(path, bak, text, std::strlen(text));
}

}  // namespace

// ---- files (volume A) ----

json_object* cfgUtilsLoadCfg(const char* path) {
  // The caller owns the returned tree and releases it with json_object_put. A file that cannot be
  // read, does not parse or holds only null gives nullptr alike.
  char* buf = nullptr;
  size_t len = 0;
  if (!cfgFileRead(path, &buf, &len)) return nullptr;
  bool parsed = false;
  json_object* tree = parseText(buf, len, &parsed);
  // The tree holds its own copies of the text, so the buffer can go now.
  vPortFree(buf);
  return tree;
}

// Changes only the record: saving and notifying are left to the caller. tree may be null, which
// gives the defaults, and it stays the caller's to release.
void cfgUtilsDeserialiseToTallowConf(json_object* tree) { buildRecord(tallowCfg, tree); }

uint8_t cfgUtilsSerialiseTallowConfToJson(json_object** out) {
  // On success the caller receives a new tree that it must release.
  if (out == nullptr) return 0;
  *out = buildTree(tallowCfg);
  return *out != nullptr ? 1 : 0;
}

uint8_t cfgUtilsSaveUserCfg() {
  // Taken before the tree is built, so that of two savers the one that writes last also read the
  // record last.
  MutexLock lock(cfgSaveMutex);
  json_object* tree = buildTree(tallowCfg);
  if (tree == nullptr) return 0;
  const uint8_t ok = saveTree(tree, kUserCfg, kUserBak);
  json_object_put(tree);
  return ok;
}

uint8_t cfgUtilsLoadUserCfg() {
  ensureSaveMutex();
  // A readable user.cfg is simply loaded, with no save and no notification.
  if (json_object* tree = cfgUtilsLoadCfg(kUserCfg)) {
    cfgUtilsDeserialiseToTallowConf(tree);
    json_object_put(tree);
    return 1;
  }
  // Otherwise the factory file, or the built-in defaults if that fails too, becomes the record and
  // is saved as the new user.cfg. The return value tells whether that save worked; the record is
  // filled either way.
  json_object* fac = cfgUtilsLoadCfg(kUserFac);
  cfgUtilsDeserialiseToTallowConf(fac);
  const uint8_t saved = cfgUtilsSaveUserCfg();
  notifyAll(CFG_FLAG_ALL);
  json_object_put(fac);
  return saved;
}

uint8_t cfgUtilsLoadDeviceCfg() {
  ensureSaveMutex();
  // Gives up the reference to the old tree; null is accepted on the first call.
  json_object_put(jsonDeviceCfg);
  jsonDeviceCfg = cfgUtilsLoadCfg(kDeviceCfg);
  if (jsonDeviceCfg != nullptr) return 1;
  jsonDeviceCfg = cfgUtilsLoadCfg(kDeviceFac);
  if (jsonDeviceCfg == nullptr) {
    // Nothing to restore from: the unreadable file is only moved aside.
    MutexLock lock(cfgSaveMutex);
    cfgFileMoveAside(kDeviceCfg, kDeviceBak);
    return 0;
  }
  // The factory tree is already in use at this point; a 0 from here means that only writing it
  // back as device.cfg failed.
  MutexLock lock(cfgSaveMutex);
  return saveTree(jsonDeviceCfg, kDeviceCfg, kDeviceBak);
}

uint8_t cfgUtilsSaveDeviceCfg() {
  MutexLock lock(cfgSaveMutex);
  // Without a device tree saveTree returns 0 and leaves the file untouched.
  return saveTree(jsonDeviceCfg, kDeviceCfg, kDeviceBak);
}

uint8_t cfgUtilsLoadKalmanCfg() {
  json_object_put(jsonKalmanCfg);
  // There is no fallback file: after a failed load no presets are left, not even the earlier ones.
  jsonKalmanCfg = cfgUtilsLoadCfg(kKalmanCfg);
  return jsonKalmanCfg != nullptr ? 1 : 0;
}

// ---- text entry points ----

int32_t cfgUtilsGetUserCfgStr(char* buf, size_t size) {
  // Built from the record and not from the file, so members that the record does not know are
  // missing from this text.
  json_object* tree = buildTree(tallowCfg);
  if (tree == nullptr) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return 0;
  }
  const char* text = json_object_to_json_string_ext(tree, JSON_C_TO_STRING_SPACED);
  int n = 0;
  if (text != nullptr) {
    // Returns the full length of the text even when buf cuts it: for 500 characters and a size of
    // 100, 99 are copied and 500 is returned. Without a buffer the text is only measured, so a
    // caller can size one first.
    n = (buf != nullptr && size > 0) ? std::snprintf(buf, size, "%s", text)
                                     : static_cast<int>(std::strlen(text));
  } else if (buf != nullptr && size > 0) {
    buf[0] = '\0';
  }
  json_object_put(tree);
  return n;
}

uint8_t cfgUtilsSetUserCfgStr(const char* text, size_t len) {
  bool parsed = false;
  json_object* tree = parseText(text, len, &parsed);
  if (!parsed) return 0;
  // Tested before the record changes, so a refused text leaves record and file as they were. The
  // JSON text null gives no tree, skips this test and means back to the defaults.
  if (tree != nullptr && !storable(tree)) {
    json_object_put(tree);
    return 0;
  }
  cfgUtilsDeserialiseToTallowConf(tree);
  {
    // Held only for the save and released before notifyAll, so a woken thread that saves at once
    // does not have to wait for this one.
    MutexLock lock(cfgSaveMutex);
    if (tree != nullptr) {
      // The given text itself is stored, so members this record does not
      // know stay in the file.
      (void)saveTree(tree, kUserCfg, kUserBak);
    } else {
      // With no tree to store, the defaults just loaded are written out.
      json_object* built = buildTree(tallowCfg);
      (void)saveTree(built, kUserCfg, kUserBak);
      json_object_put(built);
    }
  }
  notifyAll(CFG_FLAG_ALL);
  json_object_put(tree);
  // 1 means that the text was accepted and is in use; the result of the save is not passed on.
  return 1;
}

uint8_t cfgUtilsSetDeviceCfgStr(const char* text, size_t len) {
  // A device configuration can be given only while none is loaded; later calls change nothing.
  if (jsonDeviceCfg != nullptr) return 0;
  bool parsed = false;
  json_object* tree = parseText(text, len, &parsed);
  if (!parsed || tree == nullptr) return 0;
  if (!storable(tree)) {
    json_object_put(tree);
    return 0;
  }
  MutexLock lock(cfgSaveMutex);
  // The copy is tried only after the save has worked, and both must succeed before the tree is
  // taken into use.
  if (!saveTree(tree, kDeviceCfg, kDeviceBak) || !cfgFileCopy(kDeviceFac, kDeviceCfg)) {
    // Not stored: stay without a device tree so that the write can be
    // repeated.
    json_object_put(tree);
    return 0;
  }
  // Ownership passes to jsonDeviceCfg, so tree is not released on this path.
  jsonDeviceCfg = tree;
  return 1;
}

// ---- change notification ----

void cfgRegisterThreadToNotify(osThreadId_t thread) {
  // A null handle or a full list is ignored without a report. A thread registered twice takes two
  // places.
  if (thread == nullptr || threadToNotifyCount >= CFG_MAX_NOTIFY_THREADS) return;
  threadToNotify[threadToNotifyCount++] = thread;
}

// ---- section getters ----

const meridia_tallow_tallow_conf_t* cfgUtilsGetConfig() { return &tallowCfg; }

// The pointers go to the live record, not to a copy. nullptr means that the section is not set,
// which is the case until the first load or a setter call.
#define CFG_GETTER(Name, field)                                          \
  const meridia_tallow_tallow_##field##_t* cfgUtilsGet##Name() {        \
    return tallowCfg.has_##field ? &tallowCfg.field : nullptr;           \
  }
CFG_GETTER(Serial, serial)
CFG_GETTER(Ble, ble)
CFG_GETTER(Gnss, gnss)
CFG_GETTER(Sensors, sensors)
CFG_GETTER(Io, io)
CFG_GETTER(Imt, imt)
CFG_GETTER(Sleep, sleep)
CFG_GETTER(Leds, leds)
CFG_GETTER(Buzzer, buzzer)
CFG_GETTER(Usb, usb)
CFG_GETTER(Svi, svi)
CFG_GETTER(Chart, chart)
#undef CFG_GETTER

// ---- section setters ----

namespace {
// Replaces a section as a whole: first the record, then the file, then the threads, so that a
// woken thread finds the new values. 1 says that the section was taken; the result of the save is
// not passed on.
template <typename Section>
uint8_t storeWhole(bool& present, Section& slot, const Section* section, uint32_t flag) {
  if (section == nullptr) return 0;
  present = true;
  slot = *section;
  (void)cfgUtilsSaveUserCfg();
  notifyAll(flag);
  return 1;
}
}  // namespace

// In these setters the has_ flag, the slot and the notify bit must name the same section; the
// template checks only that slot and argument have one type.
uint8_t cfgUtilsSetSerial(const meridia_tallow_tallow_serial_t* s) {
  return storeWhole(tallowCfg.has_serial, tallowCfg.serial, s, CFG_FLAG_SERIAL);
}
uint8_t cfgUtilsSetBle(const meridia_tallow_tallow_ble_t* s) {
  return storeWhole(tallowCfg.has_ble, tallowCfg.ble, s, CFG_FLAG_BLE);
}
uint8_t cfgUtilsSetSensors(const meridia_tallow_tallow_sensors_t* s) {
  return storeWhole(tallowCfg.has_sensors, tallowCfg.sensors, s, CFG_FLAG_SENSORS);
}
uint8_t cfgUtilsSetLeds(const meridia_tallow_tallow_leds_t* s) {
  return storeWhole(tallowCfg.has_leds, tallowCfg.leds, s, CFG_FLAG_LEDS);
}
// Buzzer and USB share one flag, so a thread woken by it has to look at both sections.
uint8_t cfgUtilsSetBuzzer(const meridia_tallow_tallow_buzzer_t* s) {
  return storeWhole(tallowCfg.has_buzzer, tallowCfg.buzzer, s, CFG_FLAG_BUZZER_USB);
}
uint8_t cfgUtilsSetUsb(const meridia_tallow_tallow_usb_t* s) {
  return storeWhole(tallowCfg.has_usb, tallowCfg.usb, s, CFG_FLAG_BUZZER_USB);
}
uint8_t cfgUtilsSetSvi(const meridia_tallow_tallow_svi_t* s) {
  return storeWhole(tallowCfg.has_svi, tallowCfg.svi, s, CFG_FLAG_SVI);
}
uint8_t cfgUtilsSetChart(const meridia_tallow_tallow_chart_t* s) {
  return storeWhole(tallowCfg.has_chart, tallowCfg.chart, s, CFG_FLAG_CHART);
}

uint8_t cfgUtilsSetGnss(const meridia_tallow_tallow_gnss_t* s) {
  if (s == nullptr) return 0;
  tallowCfg.has_gnss = true;
  tallowCfg.gnss = *s;
  // Forced on so that sentences() finds the list and the next save writes it, even when s came
  // without one.
  tallowCfg.gnss.has_nmea_sentences = true;
  (void)cfgUtilsSaveUserCfg();
  notifyAll(CFG_FLAG_GNSS);
  return 1;
}

uint8_t cfgUtilsSetImt(const meridia_tallow_tallow_imt_t* s) {
  if (s == nullptr) return 0;
  // Read before the record is overwritten, because a TTL of 0 in s means keep the old one: with
  // 86400 stored, 0 leaves 86400.
  const uint32_t previousTtl = tallowCfg.imt.default_ttl;
  tallowCfg.has_imt = true;
  tallowCfg.imt = *s;
  if (s->default_ttl == 0) tallowCfg.imt.default_ttl = previousTtl;
  (void)cfgUtilsSaveUserCfg();
  notifyAll(CFG_FLAG_IMT);
  return 1;
}

uint8_t cfgUtilsSetSleep(const meridia_tallow_tallow_sleep_t* s) {
  if (s == nullptr) return 0;
  tallowCfg.has_sleep = true;
  // The mode byte is stored as it came, even when unknown. Both cfgUtilsGetUserSleepMode and the
  // sleepModeSet call below treat whatever is not mode B as 0.
  copyRaw(tallowCfg.sleep.sleep_mode, s->sleep_mode);
  (void)cfgUtilsSaveUserCfg();
  notifyAll(CFG_FLAG_SLEEP);
  (void)sleepModeSet(raw(s->sleep_mode) == meridia_tallow_tallow_sleep_mode_t_SLEEP_MODE_B ? 2 : 0);
  return 1;
}

uint8_t cfgUtilsSetIo(const meridia_tallow_tallow_io_t* s) {
  if (s == nullptr) return 0;
  tallowCfg.has_io = true;
  copyRaw(tallowCfg.io.io_type, s->io_type);
  // The count comes with the caller's data, so it is capped to keep the loop inside io_chans.
  const size_t given = s->io_chans_count <= CFG_MAX_IO_CHANNELS ? s->io_chans_count : CFG_MAX_IO_CHANNELS;
  for (size_t i = 0; i < given; ++i) {
    const auto& in = s->io_chans[i];
    for (auto& slot : tallowCfg.io.io_chans) {
      // Channels are matched by number, not by position, and no slot is added: an entry whose
      // number is not in the record changes nothing, and io_chans_count stays as it was. Of two
      // entries with the same number the later one stands.
      if (slot.channel_index != in.channel_index) continue;
      copyRaw(slot.channel_type, in.channel_type);
      slot.which_settings = in.which_settings;
      slot.settings = in.settings;
    }
  }
  (void)cfgUtilsSaveUserCfg();
  notifyAll(CFG_FLAG_IO);
  return 1;
}

// ---- typed accessors ----

uint8_t cfgutilsIsSerialEnabled() { return tallowCfg.serial.enabled ? 1 : 0; }
// Has no test of has_serial, so it reads 0 until the section is first loaded or set.
uint32_t cfgUtilsGetUserSerialBaudRate() { return tallowCfg.serial.baud; }
uint8_t cfgUtilsGetUserSerialMode() { return static_cast<uint8_t>(raw(tallowCfg.serial.mode)); }
uint32_t cfgUtilsGetUserSerialBits() { return 0; }
uint32_t cfgUtilsGetUserSerialParity() {
  switch (raw(tallowCfg.serial.parity)) {
    case meridia_tallow_tallow_serial_parity_t_SERIAL_PARITY_ODD: return 0x600;
    case meridia_tallow_tallow_serial_parity_t_SERIAL_PARITY_EVEN: return 0x400;
    default: return 0;
  }
}
uint32_t cfgUtilsGetUserSerialStopBits() { return raw(tallowCfg.serial.stop) != 0 ? 0x2000 : 0; }
uint8_t cfgUtilsGetUserSleepMode() {
  // 2 is the number that cfgUtilsSetSleep passes to sleepModeSet for mode B, so the two must
  // change together; mode A counts as 0.
  return tallowCfg.has_sleep && raw(tallowCfg.sleep.sleep_mode) == meridia_tallow_tallow_sleep_mode_t_SLEEP_MODE_B ? 2 : 0;
}

uint8_t cfgutilsIsBleEnabled() { return tallowCfg.ble.enabled ? 1 : 0; }
uint32_t cfgUtilsGetBleConnectionTimeout() {
  const uint32_t t = tallowCfg.ble.connection_timeout;
  // Outside 60 to 3600 the default is used and not the nearest limit: 30 gives 300, and so does
  // 4000.
  return t >= 60 && t <= 3600 ? t : 300;
}

uint8_t cfgutilsIsGnssEnabled() { return tallowCfg.gnss.enabled ? 1 : 0; }

namespace {
const meridia_tallow_tallow_gnss_t* gnss() { return tallowCfg.has_gnss ? &tallowCfg.gnss : nullptr; }
// nullptr both without a GNSS section and without a sentence list, so the sentence getters need a
// single test and answer 0 in either case.
const meridia_tallow_tallow_nmea_sentences_t* sentences() {
  const auto* g = gnss();
  return g != nullptr && g->has_nmea_sentences ? &g->nmea_sentences : nullptr;
}
}  // namespace

uint8_t cfgUtilsGetNmeaFwdEnabled() { return gnss() != nullptr && gnss()->nmea_forward_enabled ? 1 : 0; }
uint8_t cfgUtilsGetStlMode() {
  if (gnss() == nullptr) return 1;
  const uint32_t m = raw(gnss()->apnt_mode);
  // Modes 2 and 3 keep their stored numbers; static, unset and unknown bytes give 1, which is also
  // the answer without a section.
  return m == 2 || m == 3 ? static_cast<uint8_t>(m) : 1;
}
uint8_t cfgUtilsGetStlKalmanFilter() {
  if (gnss() == nullptr) return 2;
  // The numbering differs from the stored one, which writeGnss lists as 4 for CUSTOM: here custom
  // is 1. Maritime takes the default branch together with unset and unknown bytes.
  switch (raw(gnss()->apnt_kalman_filter)) {
    case meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_WALKING: return 3;
    case meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_DRIVING: return 4;
    case meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_CUSTOM: return 1;
    default: return 2;
  }
}
uint8_t cfgUtilsGetStlSens() {
  if (gnss() == nullptr) return 2;
  // Counts from 0, unlike the stored values, where writeGnss lists LOW as 1. HIGH is 2 and shares
  // the default branch with unset and unknown bytes.
  switch (raw(gnss()->apnt_sensitivity)) {
    case meridia_tallow_tallow_apnt_sensitivity_t_APNT_SENSITIVITY_LOW: return 0;
    case meridia_tallow_tallow_apnt_sensitivity_t_APNT_SENSITIVITY_MEDIUM: return 1;
    case meridia_tallow_tallow_apnt_sensitivity_t_APNT_SENSITIVITY_CUSTOM: return 3;
    default: return 2;
  }
}
uint8_t cfgUtilsGetStlPower() {
  return gnss() != nullptr &&
                 raw(gnss()->apnt_power_saving) == meridia_tallow_tallow_apnt_power_saving_t_APNT_POWER_SAVING_ECO
             ? 1
             : 0;
}
uint8_t cfgUtilsGetGnssApntFilterPosition() { return gnss() != nullptr && gnss()->apnt_filter_position ? 1 : 0; }
// On without a GNSS section, in line with apnt_hot in defaultGnss; the position filter and the
// compact report are off in that case.
uint8_t cfgUtilsGetGnssApntHot() { return gnss() == nullptr || gnss()->apnt_hot ? 1 : 0; }
uint8_t cfgUtilsGetGnssCompactReport() { return gnss() != nullptr && gnss()->compact_report ? 1 : 0; }
// The stored options are not consulted: the report always carries them.
uint8_t cfgUtilsGetGnssCompactLocationV1Altitude() { return 1; }
uint8_t cfgUtilsGetGnssCompactLocationV1Power() { return 1; }
uint8_t cfgUtilsGetGnssCompactLocationV1Temp() { return 1; }

#define CFG_SENTENCE(Name, field) \
  uint8_t cfgUtilsGetNmeaSentence##Name() { return sentences() != nullptr && sentences()->field ? 1 : 0; }
CFG_SENTENCE(Gngga, gngga)
CFG_SENTENCE(Gnrmc, gnrmc)
CFG_SENTENCE(Gpgga, gpgga)
CFG_SENTENCE(Gprmc, gprmc)
CFG_SENTENCE(Gpzda, gpzda)
CFG_SENTENCE(Pjltpos, pjltpos)
CFG_SENTENCE(Pjltstat, pjltstat)
CFG_SENTENCE(Pjltsvi, pjltsvi)
CFG_SENTENCE(Aisvdo, aisvdo)
#undef CFG_SENTENCE

uint32_t cfgUtilsGetGnssReportInterval() { return gnss() != nullptr ? gnss()->report_interval : 0; }

uint8_t cfgutilsIsSensorsEnabled() { return tallowCfg.sensors.enabled ? 1 : 0; }
uint8_t cfgUtilsGetUserIoMode() {
  return tallowCfg.has_io && raw(tallowCfg.io.io_type) == meridia_tallow_tallow_io_type_t_IO_TYPE_DIGITAL ? 1 : 0;
}

namespace {
// The settings of a channel slot, or nullptr for the defaults.
const meridia_tallow_tallow_io_channel_settings_internal_t* slotSettings(uint32_t slot) {
  // slot is a position in the list counted from 0, not the channel number: with the defaults, slot
  // 0 is channel 1. Slots past io_chans_count are still served and read as the cleared settings
  // that readIo left there, not as the defaults.
  if (!tallowCfg.has_io || slot >= CFG_MAX_IO_CHANNELS) return nullptr;
  return &tallowCfg.io.io_chans[slot].settings.internal;
}
}  // namespace

uint8_t cfgUtilGetIoChannelMode(uint32_t slot) {
  const auto* s = slotSettings(slot);
  return s != nullptr ? static_cast<uint8_t>(raw(s->channel_mode)) : 0;
}
uint32_t cfgUtilGetIoChannelFilter(uint32_t slot) {
  const auto* s = slotSettings(slot);
  if (s == nullptr) return 10;
  // HIGH shares the default branch with unknown bytes, and gives the same 10 as a slot without
  // settings.
  switch (raw(s->filter)) {
    case meridia_tallow_tallow_io_filter_t_IO_FILTER_LOW: return 40;
    case meridia_tallow_tallow_io_filter_t_IO_FILTER_MEDIUM: return 20;
    default: return 10;
  }
}
uint32_t cfgUtilGetIoChannelReportPeriod(uint32_t slot) {
  const auto* s = slotSettings(slot);
  return s != nullptr ? s->report_period : 0;
}
float cfgUtilGetIoChannelThres(uint32_t slot) {
  const auto* s = slotSettings(slot);
  // This 1.5, and the 0.1 in cfgUtilGetIoChannelHyst, repeat the values of defaultIo for a slot
  // without settings; keep them alike.
  return s != nullptr ? s->threshold : 1.5f;
}
float cfgUtilGetIoChannelHyst(uint32_t slot) {
  const auto* s = slotSettings(slot);
  return s != nullptr ? s->hysteresis : 0.1f;
}
uint8_t cfgUtilGetIoChannelOutConf(uint32_t slot) {
  const auto* s = slotSettings(slot);
  return s != nullptr && raw(s->channel_mode) == meridia_tallow_tallow_io_channel_mode_t_IO_CHANNEL_MODE_DIGITAL_OUT_CONFIRMED
             ? 1
             : 0;
}

uint32_t cfgUtilsGetUserImtDefaultTopic() { return tallowCfg.has_imt ? tallowCfg.imt.default_topic : 244; }
uint32_t cfgUtilsGetUserImtDefaultTTL() { return tallowCfg.has_imt ? tallowCfg.imt.default_ttl : 86400; }
uint8_t cfgUtilsIsStartupEventEnabled() {
  // The startup event, the LEDs and the buzzer count as on when their section is missing, as the
  // defaults have them.
  return !tallowCfg.has_imt || tallowCfg.imt.startup_event_enabled ? 1 : 0;
}
uint32_t cfgUtilGetSerialRelayTopic() {
  if (!tallowCfg.has_imt) return 0;
  const uint32_t t = tallowCfg.imt.serial_relay_topic;
  // A stored topic outside 64 to 65535 answers 0, the same as a missing section: 63 gives 0 and 64
  // gives 64.
  return t >= 64 && t <= 65535 ? t : 0;
}

uint8_t cfgUtilsIsLedsEnabled() { return !tallowCfg.has_leds || tallowCfg.leds.enabled ? 1 : 0; }
uint8_t cfgUtilsIsBuzzerEnabled() { return !tallowCfg.has_buzzer || tallowCfg.buzzer.enabled ? 1 : 0; }
uint8_t cfgUtilsGetUsbEnabled() { return tallowCfg.usb.enabled ? 1 : 0; }

uint32_t cfgUtilsGetGnssSviDuration() { return tallowCfg.has_svi ? tallowCfg.svi.report_duration : 0; }
uint32_t cfgUtilsGetGnssSviTopic() { return tallowCfg.has_svi ? tallowCfg.svi.report_topic : 313; }

namespace {
const meridia_tallow_tallow_chart_t* chart() { return tallowCfg.has_chart ? &tallowCfg.chart : nullptr; }
}  // namespace

// The fallbacks here and in the getters below repeat defaultChart: scale 1.0, limit 3, timers 0
// and circles off.
double cfgUtilsGetGnssEpeScale() { return chart() != nullptr ? chart()->epe_scale : 1.0; }
uint32_t cfgUtilsGetGnssPosCompTimer() { return chart() != nullptr ? chart()->position_compare_timer : 0; }
uint32_t cfgUtilsGetGnssUtcDiffLimit() { return chart() != nullptr ? chart()->utc_difference_limit : 3; }
uint32_t cfgUtilsGetGnssUtcDiffTimer() { return chart() != nullptr ? chart()->utc_difference_timer : 0; }
uint32_t cfgUtilsGetGnssPosValidityTimer() { return chart() != nullptr ? chart()->position_validity_timer : 0; }
uint8_t cfgUtilsGetGnssErrorCircle() { return chart() != nullptr && chart()->error_circle ? 1 : 0; }
uint8_t cfgUtilsGetGnssErrorLimitCircle() { return chart() != nullptr && chart()->error_limit_circle ? 1 : 0; }

void cfgUtilsGetCustomKalman(cfgUtilsKalman_t* out) {
  if (out == nullptr) return;
  *out = cfgUtilsKalman_t{};
  const auto* g = gnss();
  // The output was cleared above, so this return leaves valid at 0 and the coefficients at zero.
  if (g == nullptr || raw(g->apnt_kalman_filter) != meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_CUSTOM) {
    return;
  }
  out->valid = 1;
  out->vtc = g->custom_vtc;
  out->htc = g->custom_htc;
  out->vss = g->custom_vss;
  out->hss = g->custom_hss;
}

void cfgUtilsGetKalmanFilter(cfgUtilsKalman_t* out, const char* presetName) {
  if (out == nullptr) return;
  *out = cfgUtilsKalman_t{};
  if (presetName == nullptr) return;
  // The name is looked up exactly, with case; a missing file or preset leaves valid at 0.
  json_object* p = member(jsonKalmanCfg, presetName);
  if (p == nullptr || !json_object_is_type(p, json_type_object)) return;
  // Marks the preset as found, not as complete: a missing coefficient reads 0.
  out->valid = 1;
  out->vtc = getDouble(p, "vtc");
  out->htc = getDouble(p, "htc");
  out->vss = getDouble(p, "vss");
  out->hss = getDouble(p, "hss");
}

// ---- device configuration ----

const char* cfgUtilsGetDeviceString(const char* key, int32_t index) {
  if (key == nullptr) return nullptr;
  json_object* v = nullptr;
  if (jsonDeviceCfg == nullptr || !json_object_object_get_ex(jsonDeviceCfg, key, &v)) return nullptr;
  // A negative index asks for the value itself, which for an array or object is its JSON text; 0
  // and up pick an element and need an array. The returned text is owned by the device tree, so
  // callers must not free it.
  if (index < 0) return json_object_get_string(v);
  if (!json_object_is_type(v, json_type_array)) return nullptr;
  if (static_cast<size_t>(index) >= json_object_array_length(v)) return nullptr;
  return json_object_get_string(json_object_array_get_idx(v, static_cast<size_t>(index)));
}

namespace {
uint8_t variantHas(const char* what) {
  const char* v = cfgUtilsGetDeviceString("Variant", -1);
  // A case-sensitive substring test, so one Variant text can answer yes to several of the
  // questions below.
  return v != nullptr && std::strstr(v, what) != nullptr ? 1 : 0;
}
uint8_t deviceBool(const char* key) {
  json_object* v = nullptr;
  if (jsonDeviceCfg == nullptr || !json_object_object_get_ex(jsonDeviceCfg, key, &v)) return 0;
  // json-c counts a non-zero number and a non-empty string as true, so the string "false" reads as
  // 1.
  return json_object_get_boolean(v) ? 1 : 0;
}
}  // namespace

uint8_t cfgUtilsIsOem() { return variantHas("OEM"); }
uint8_t cfgUtilsIs2000() { return variantHas("2000"); }
uint8_t cfgUtilsIs0183() { return variantHas("0183"); }
uint8_t cfgUtilsGetDeviceStlFitted() { return deviceBool("stlFitted"); }
uint8_t cfgUtilsGetDeviceLocalM10() { return deviceBool("localM10"); }
uint8_t cfgUtilsGetDeviceCanFitted() { return deviceBool("canFitted"); }
uint8_t cfgUtilsGetDeviceSerialRelayEnabled() { return deviceBool("serialRelayEnabled"); }

// ---- 9603 modem emulation ----

void cfgUtilsSet9603Emu(uint8_t flag) { cfgUtils9603Emu = flag != 0 ? 1 : 0; }
// This getter and the two echo getters share one flag, so emulation turns serial and USB echo on
// together.
uint8_t cfgUtilsGet9603Emu() { return cfgUtils9603Emu; }
uint8_t cfgUtilGetSerialEcho() { return cfgUtils9603Emu; }
uint8_t cfgUtilGetUsbEcho() { return cfgUtils9603Emu; }
