// Building the record from a tree, the tree from the record, and the typed
// accessors over the record.
#include <cfloat>
#include <cmath>
#include <limits>
#include <cstring>
#include <string>

#include "config_fixture.h"

namespace {

// The getter hands out a pointer to const, and the cast drops that const so a test can write
// straight into the live record. Changes are visible at once to the accessors and to the tree
// writer, which lets a test store values that no configuration text can produce.
Conf& rawRecord() { return *const_cast<Conf*>(cfgUtilsGetConfig()); }

// The result is borrowed from the parent object: json_object_object_get_ex adds no reference, so
// the caller must not release it. A key holding JSON null also gives nullptr here, since json-c
// represents null that way. Tests that care about mere presence call json_object_object_get_ex
// directly.
json_object* get(json_object* o, const char* key) {
  json_object* v = nullptr;
  return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// Walks down one key at a time. Once a step finds nothing, o stays null and the remaining keys are
// skipped, so a missing middle section gives nullptr just as a missing last key does. The result
// belongs to the tree and is valid only until the root is released.
json_object* path(json_object* o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) o = o != nullptr ? get(o, k) : nullptr;
  return o;
}

// Spells out the whole default record by hand. Conf c{} zeroes everything first, so a field that
// is not named below is expected to be 0 or false, and a section whose has_ flag is not set is
// expected to be absent. A changed default in the configuration code needs the matching change
// here.
Conf expectedDefaults() {
  Conf c{};
  c.has_serial = true;
  c.serial.enabled = true;
  c.serial.baud = 115200;
  c.has_ble = true;
  c.ble.enabled = true;
  c.ble.connection_timeout = 300;
  c.has_gnss = true;
  auto& g = c.gnss;
  g.enabled = true;
  g.apnt_mode = meridia_tallow_tallow_apnt_mode_t_APNT_MODE_STATIC;
  g.apnt_sensitivity = meridia_tallow_tallow_apnt_sensitivity_t_APNT_SENSITIVITY_HIGH;
  g.apnt_power_saving = meridia_tallow_tallow_apnt_power_saving_t_APNT_POWER_SAVING_FAST;
  // The sub-section is present but each sentence flag stays false from the zeroing, so by default
  // no sentence is forwarded.
  g.has_nmea_sentences = true;
  g.apnt_kalman_filter = meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_MARITIME;
  g.apnt_hot = true;
  // This tag says which member of the union is in use, so it has to agree with the member filled
  // on the next line.
  g.which_compact_report_options = meridia_tallow_tallow_gnss_t_compact_location_v1_tag;
  g.compact_report_options.compact_location_v1 = {true, true, true};
  c.has_sensors = true;
  c.sensors.enabled = true;
  c.has_io = true;
  c.io.io_type = meridia_tallow_tallow_io_type_t_IO_TYPE_DIGITAL;
  c.io.io_chans_count = 4;
  // Slots count from 0 and channel numbers from 1: slot 0 holds channel 1 and slot 3 holds channel
  // 4. The test i < 2 makes channels 1 and 2 inputs, 3 and 4 outputs.
  for (uint32_t i = 0; i < 4; ++i) {
    auto& ch = c.io.io_chans[i];
    ch.channel_index = i + 1;
    ch.channel_type = meridia_tallow_tallow_io_channel_type_t_IO_CHANNEL_TYPE_INTERNAL;
    ch.which_settings = meridia_tallow_tallow_io_channel_t_internal_tag;
    ch.settings.internal.channel_mode =
        i < 2 ? meridia_tallow_tallow_io_channel_mode_t_IO_CHANNEL_MODE_DIGITAL_INPUT
              : meridia_tallow_tallow_io_channel_mode_t_IO_CHANNEL_MODE_DIGITAL_OUTPUT;
    ch.settings.internal.filter = meridia_tallow_tallow_io_filter_t_IO_FILTER_HIGH;
    ch.settings.internal.threshold = 1.5f;
    ch.settings.internal.hysteresis = 0.1f;
  }
  c.has_imt = true;
  c.imt.default_topic = 244;
  c.imt.default_ttl = 86400;
  c.imt.startup_event_enabled = true;
  // Only the flag is set: the section is present with sleep mode 0.
  c.has_sleep = true;
  c.has_leds = true;
  c.leds.enabled = true;
  c.has_buzzer = true;
  c.buzzer.enabled = true;
  c.has_usb = true;
  c.usb.enabled = true;
  c.has_svi = true;
  c.svi.report_topic = 313;
  c.has_chart = true;
  c.chart.epe_scale = 1.0;
  c.chart.utc_difference_limit = 3;
  return c;
}

using RecordTest = ConfigTest;

// The records are compared in encoded form, which covers all encoded fields in one check and is
// not disturbed by padding or unused union bytes, as a raw memory comparison could be. The second
// text does contain a "lan" object, and still no LAN section may appear.
TEST_F(RecordTest, NoTreeGivesExactlyTheDefaultsWithoutLanAndFirewall) {
  cfgUtilsDeserialiseToTallowConf(nullptr);
  EXPECT_EQ(encodeConf(*cfgUtilsGetConfig()), encodeConf(expectedDefaults()));
  // An object that names nothing known is the same as no tree.
  EXPECT_EQ(encodeConf(recordFrom(R"({"Other": 1, "lan": {"enabled": true}})")), encodeConf(expectedDefaults()));
  EXPECT_FALSE(cfgUtilsGetConfig()->has_lan);
  EXPECT_FALSE(cfgUtilsGetConfig()->has_firewall);
}

// A section that is present but empty is not the same as a missing one. Flags and plain numbers
// are read as if they were 0, so enabled and apnt_hot drop from their default true to false, while
// the four enumerations and the compact report options fall back to their defaults.
TEST_F(RecordTest, EmptyGnssObjectReadsEveryKeyAsAbsent) {
  const auto& g = recordFrom(R"({"GNSS": {}})").gnss;
  EXPECT_FALSE(g.enabled);
  EXPECT_EQ(g.report_interval, 0u);
  EXPECT_FALSE(g.apnt_hot);
  EXPECT_EQ(g.apnt_mode, meridia_tallow_tallow_apnt_mode_t_APNT_MODE_STATIC);
  EXPECT_EQ(g.apnt_kalman_filter, meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_MARITIME);
  EXPECT_EQ(g.apnt_sensitivity, meridia_tallow_tallow_apnt_sensitivity_t_APNT_SENSITIVITY_HIGH);
  EXPECT_EQ(g.apnt_power_saving, meridia_tallow_tallow_apnt_power_saving_t_APNT_POWER_SAVING_FAST);
  EXPECT_TRUE(g.has_nmea_sentences);
  meridia_tallow_tallow_nmea_sentences_t none{};
  // Comparing with a zeroed struct checks all sentence flags at once, including one added later.
  EXPECT_EQ(std::memcmp(&g.nmea_sentences, &none, sizeof none), 0);
  // A fatal check, because the three reads below make sense only while the tag selects this union
  // member.
  ASSERT_EQ(g.which_compact_report_options, meridia_tallow_tallow_gnss_t_compact_location_v1_tag);
  EXPECT_TRUE(g.compact_report_options.compact_location_v1.altitude);
  EXPECT_TRUE(g.compact_report_options.compact_location_v1.power);
  EXPECT_TRUE(g.compact_report_options.compact_location_v1.temperature);
  // Sections the text leaves out keep their defaults.
  EXPECT_TRUE(cfgUtilsGetConfig()->ble.enabled);
}

// The text from the file is searched for inside each keyword, ignoring case, and not the other way
// round. The search goes on after a hit, so a later keyword overrides an earlier one: "ING" lies
// in WALKING (2) and in DRIVING (3) and gives 3. An empty text would lie in every keyword, which
// is why it needs its own rule. The order in which keywords are tried is therefore part of the
// behaviour.
TEST_F(RecordTest, GnssTextsMatchByContainmentAndTheLastMatchWins) {
  struct Case {
    const char* key;
    const char* text;
    // Kept as int because the rows cover four different enumeration types.
    int expected;
  };
  static constexpr Case kCases[] = {
      {"apntSensitivity", "M", 4},          // in MEDIUM, then in CUSTOM
      {"apntSensitivity", "medium", 2},
      {"apntSensitivity", "low", 1},
      {"apntSensitivity", "", 3},           // empty: the default, not the last keyword
      {"apntSensitivity", "FASTEST", 3},    // matches nothing
      {"apntKalmanFilter", "walking", 2},
      {"apntKalmanFilter", "ING", 3},       // WALKING, then DRIVING
      {"apntKalmanFilter", "Mari", 1},
      {"apntMode", "DYN", 2},
      {"apntMode", "a", 3},                 // in all three: AUTO is tried last
      {"apntMode", "stat", 1},
      {"apntPowerSaving", "eco", 2},
      {"apntPowerSaving", "E", 2},
      {"apntPowerSaving", "turbo", 1},
  };
  for (const auto& c : kCases) {
    // Joins the pieces into a complete document, for example {"GNSS": {"apntMode": "DYN"}}.
    const std::string text = std::string(R"({"GNSS": {")") + c.key + R"(": ")" + c.text + R"("}})";
    const auto& g = recordFrom(text.c_str()).gnss;
    // Picks the field that belongs to the key of the row. The last branch takes any key not named
    // before it, so a row with a fifth key needs its own branch here, or it would be compared with
    // the power saving value.
    const int got = std::strcmp(c.key, "apntSensitivity") == 0    ? int{g.apnt_sensitivity}
                    : std::strcmp(c.key, "apntKalmanFilter") == 0 ? int{g.apnt_kalman_filter}
                    : std::strcmp(c.key, "apntMode") == 0         ? int{g.apnt_mode}
                                                                  : int{g.apnt_power_saving};
    EXPECT_EQ(got, c.expected) << c.key << " = \"" << c.text << "\"";
  }
}

// Both texts carry the same three numbers and differ only in the filter, so the filter alone
// decides whether they are stored.
TEST_F(RecordTest, CustomKalmanNumbersAreReadOnlyForTheCustomFilter) {
  const char* numbers = R"("customVtc": 1.25, "customHtc": 2.5, "customVss": 3.75)";
  auto g = recordFrom((std::string(R"({"GNSS": {"apntKalmanFilter": "custom", )") + numbers + "}}").c_str()).gnss;
  // 1.25, 2.5 and 3.75 have exact binary forms, so comparing doubles for equality is sound here.
  // The fourth number is left out of the text and reads 0.
  EXPECT_EQ(g.custom_vtc, 1.25);
  EXPECT_EQ(g.custom_htc, 2.5);
  EXPECT_EQ(g.custom_vss, 3.75);
  EXPECT_EQ(g.custom_hss, 0.0);
  cfgUtilsKalman_t k{};
  cfgUtilsGetCustomKalman(&k);
  EXPECT_EQ(k.valid, 1);
  EXPECT_EQ(k.htc, 2.5);

  g = recordFrom((std::string(R"({"GNSS": {"apntKalmanFilter": "DRIVING", )") + numbers + "}}").c_str()).gnss;
  EXPECT_EQ(g.custom_vtc, 0.0);
  // k still holds the values of the first call, with vtc at 1.25. The getter therefore has to
  // overwrite them when the filter is not CUSTOM, not merely return early.
  cfgUtilsGetCustomKalman(&k);
  EXPECT_EQ(k.valid, 0);
  EXPECT_EQ(k.vtc, 0.0);
}

// Unlike the GNSS texts, these must match in full and in case: "even" and "rs4xx_full" give 0, the
// same as a missing key. The data bits work differently: 8 gives 0, while 7 and also 9 give 1. For
// stop bits, 2 gives 1 and 1 gives 0.
TEST_F(RecordTest, SerialKeysAreReadOnlyWhenPresentWithExactTexts) {
  struct Case {
    const char* serial;
    int mode, parity, bits, stop;
  };
  static constexpr Case kCases[] = {
      {R"({"mode": "RS232", "bits": 9})", 0, 0, 1, 0},
      {R"({"mode": "RS4XX_FULL_DUPLEX", "parity": "EVEN", "bits": 8, "stop": 2})", 2, 2, 0, 1},
      {R"({"mode": "RS4XX_HALF", "parity": "ODD", "bits": 7, "stop": 1})", 1, 1, 1, 0},
      {R"({"mode": "EMU_9603", "parity": "even"})", 4, 0, 0, 0},
      {R"({"mode": "rs4xx_full"})", 0, 0, 0, 0},
      {R"({"baud": 9600})", 0, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    const std::string text = std::string(R"({"Serial": )") + c.serial + "}";
    const auto& s = recordFrom(text.c_str()).serial;
    EXPECT_EQ(s.mode, c.mode) << c.serial;
    EXPECT_EQ(s.parity, c.parity) << c.serial;
    EXPECT_EQ(s.bits, c.bits) << c.serial;
    EXPECT_EQ(s.stop, c.stop) << c.serial;
    EXPECT_TRUE(s.enabled) << c.serial;  // never named: the default stays
  }
  // The baud rate is checked apart from the table. A section that names other keys only, as in the
  // second text, keeps the default of 115200 instead of dropping to 0.
  EXPECT_EQ(recordFrom(R"({"Serial": {"baud": 9600}})").serial.baud, 9600u);
  EXPECT_EQ(recordFrom(R"({"Serial": {"Enabled": false}})").serial.baud, 115200u);
}

// The rows probe both sides of each limit, and the limits themselves are accepted: epeScale runs
// from 0.5 to 10, utcDifferenceLimit from 2 to 10, and the compare and difference timers go up to
// 300. So 0.49 leaves 1.0 in place while 0.5 is stored, and 301 leaves a timer at 0. A refused
// value does not affect its neighbours.
TEST_F(RecordTest, ChartValuesOutsideTheirRangeKeepTheDefault) {
  struct Case {
    const char* chart;
    double epe;
    uint32_t compareTimer, limit, diffTimer, validityTimer;
  };
  static constexpr Case kCases[] = {
      {R"({"epeScale": 20})", 1.0, 0, 3, 0, 0},
      {R"({"epeScale": 0.49, "utcDifferenceLimit": 1, "positionCompareTimer": 301})", 1.0, 0, 3, 0, 0},
      {R"({"epeScale": 0.5, "utcDifferenceLimit": 2, "positionCompareTimer": 300})", 0.5, 300, 2, 0, 0},
      {R"({"epeScale": 10.0, "utcDifferenceLimit": 10, "utcDifferenceTimer": 300, "positionValidityTimer": 7})",
       10.0, 0, 10, 300, 7},
      {R"({"utcDifferenceLimit": 11, "utcDifferenceTimer": 301, "positionValidityTimer": -1})", 1.0, 0, 3, 0, 0},
      {R"({"positionCompareTimer": 4294967356})", 1.0, 0, 3, 0, 0},  // 2^32 + 60 is out of range, not 60
  };
  for (const auto& c : kCases) {
    const std::string text = std::string(R"({"Chart": )") + c.chart + "}";
    // Each call has to start again from the defaults. The fourth row stores a limit of 10 and the
    // fifth expects 3, so nothing may be left over from the row before.
    const auto& ch = recordFrom(text.c_str()).chart;
    EXPECT_EQ(ch.epe_scale, c.epe) << c.chart;
    EXPECT_EQ(ch.position_compare_timer, c.compareTimer) << c.chart;
    EXPECT_EQ(ch.utc_difference_limit, c.limit) << c.chart;
    EXPECT_EQ(ch.utc_difference_timer, c.diffTimer) << c.chart;
    EXPECT_EQ(ch.position_validity_timer, c.validityTimer) << c.chart;
  }
}

// Switches one section off at a time and reads all four switches. A section that is not named
// keeps its default of on, so exactly one accessor may answer 0. Two accessors swapped by mistake,
// or a key read into the wrong section, would show up.
TEST_F(RecordTest, OneSwitchSectionsReadEnabledFromTheirOwnKey) {
  struct Case {
    const char* key;
    // The accessors are called through this pointer, so a new row must use a function with exactly
    // this signature.
    uint8_t (*accessor)();
  };
  static constexpr Case kCases[] = {
      {"Sensors", cfgutilsIsSensorsEnabled},
      {"LEDS", cfgUtilsIsLedsEnabled},
      {"BUZZER", cfgUtilsIsBuzzerEnabled},
      {"USB", cfgUtilsGetUsbEnabled},
  };
  for (const auto& c : kCases) {
    std::string text = std::string("{\"") + c.key + R"(": {"Enabled": false}})";
    recordFrom(text.c_str());
    for (const auto& other : kCases) {
      // Both references point into the same table, so comparing addresses tells whether the inner
      // row is the one just switched off.
      EXPECT_EQ(other.accessor(), &other == &c ? 0 : 1) << "after " << c.key << " off, " << other.key;
    }
    // A present object without the key reads false.
    text = std::string("{\"") + c.key + R"(": {}})";
    recordFrom(text.c_str());
    EXPECT_EQ(c.accessor(), 0) << c.key;
  }
}

// "SleepMode" is a plain text at the top level, not an object, and is matched exactly: another
// spelling leaves mode 0.
TEST_F(RecordTest, SleepAndImtRules) {
  EXPECT_EQ(recordFrom(R"({"SleepMode": "SleepModeB"})").sleep.sleep_mode, 2);
  EXPECT_EQ(recordFrom(R"({"SleepMode": "SleepModeA"})").sleep.sleep_mode, 1);
  EXPECT_EQ(recordFrom(R"({"SleepMode": "sleepmodeb"})").sleep.sleep_mode, 0);

  // Topic, relay topic and encryption are read unconditionally; the
  // time-to-live and the start-up event only when present.
  const auto& m = recordFrom(R"({"Imt": {"internalMessageEncryption": true}})").imt;
  // The default topic is 244, so 0 shows that the missing key was read as a number and replaced
  // the default.
  EXPECT_EQ(m.default_topic, 0u);
  EXPECT_EQ(m.serial_relay_topic, 0u);
  EXPECT_TRUE(m.internal_message_encryption);
  EXPECT_EQ(m.default_ttl, 86400u);
  EXPECT_TRUE(m.startup_event_enabled);

  const auto& s = recordFrom(R"({"SVI": {"reportDuration": 60}})").svi;
  EXPECT_EQ(s.report_duration, 60u);
  // Same rule as for the Imt topic: naming only the duration replaces the default topic of 313 by
  // 0.
  EXPECT_EQ(s.report_topic, 0u);
}

// The place in the array decides the slot, not channelIndex. Channel 9 goes to slot 0 and channel
// 3 to slot 1; nothing is sorted and the numbers need not follow on from each other.
TEST_F(RecordTest, IoChannelsComeFromTheArrayInOrder) {
  const auto& io = recordFrom(R"({"IO": {"IOtype": "UNIVERSAL", "IOchans": [
      {"channelIndex": 9, "channelType": "EXTERNAL", "channelMode": "digitalOutConfirmed",
       "filter": "LOW", "hysteresis": 0.25, "threshold": 2.75, "reportCoV": 0.5, "reportPeriod": 30},
      {"channelIndex": 3, "channelMode": "digitaloutput", "filter": "high"}]}})")
                      .io;
  EXPECT_EQ(io.io_type, meridia_tallow_tallow_io_type_t_IO_TYPE_UNIVERSAL);
  ASSERT_EQ(io.io_chans_count, 2);
  const auto& a = io.io_chans[0];
  EXPECT_EQ(a.channel_index, 9u);
  // The text says EXTERNAL, yet the stored type is INTERNAL, in agreement with the union member
  // selected in the next check.
  EXPECT_EQ(a.channel_type, meridia_tallow_tallow_io_channel_type_t_IO_CHANNEL_TYPE_INTERNAL);
  EXPECT_EQ(a.which_settings, meridia_tallow_tallow_io_channel_t_internal_tag);
  EXPECT_EQ(a.settings.internal.channel_mode, 8);
  EXPECT_EQ(a.settings.internal.filter, 1);
  // 0.25, 2.75 and 0.5 are exact in float, so no rounding can spoil these comparisons.
  EXPECT_EQ(a.settings.internal.hysteresis, 0.25f);
  EXPECT_EQ(a.settings.internal.threshold, 2.75f);
  EXPECT_EQ(a.settings.internal.report_cov, 0.5f);
  EXPECT_EQ(a.settings.internal.report_period, 30u);
  // Texts are exact; absent numbers read 0.
  const auto& b = io.io_chans[1];
  // "digitaloutput" differs from the known text only in case and is not recognised. The same goes
  // for the filter "high", which gives 0 and not the number for HIGH.
  EXPECT_EQ(b.settings.internal.channel_mode, 0);
  EXPECT_EQ(b.settings.internal.filter, 0);
  EXPECT_EQ(b.settings.internal.threshold, 0.0f);
  // Channels are addressed by slot; slots past the list hold no channel.
  EXPECT_EQ(cfgUtilGetIoChannelOutConf(0), 1);
  // The accessor gives a number of its own, not the stored enumeration value: LOW is stored as 1
  // and read as 40.
  EXPECT_EQ(cfgUtilGetIoChannelFilter(0), 40u);
  EXPECT_EQ(cfgUtilGetIoChannelReportPeriod(0), 30u);
  // Slot 2 exists in the record's array but lies beyond the count of 2, so the accessor has to
  // look at the count and not only at the array size.
  EXPECT_EQ(cfgUtilGetIoChannelMode(2), 0);
  // Slots run from 0 to 39, so 40 is the first number outside the array. The accessor answers with
  // the default threshold instead of reading there.
  EXPECT_EQ(cfgUtilGetIoChannelThres(40), 1.5f);  // no such slot
  EXPECT_EQ(cfgUtilsGetUserIoMode(), 0);          // only DIGITAL gives 1
}

// An empty list is a valid choice and must survive being written: it gives no channels, whereas a
// missing list gives the four default ones. If the writer dropped the empty array, the next read
// would bring the defaults back.
TEST_F(RecordTest, EmptyChannelArrayLeavesNoChannelsAndIsWrittenEmpty) {
  EXPECT_EQ(recordFrom(R"({"IO": {"IOtype": "DIGITAL", "IOchans": []}})").io.io_chans_count, 0);
  EXPECT_EQ(cfgUtilGetIoChannelMode(0), 0);
  // The caller owns this tree and releases it with json_object_put. chans points into it and must
  // not be used after that.
  json_object* t = currentTree();
  json_object* chans = path(t, {"IO", "IOchans"});
  ASSERT_NE(chans, nullptr);
  ASSERT_TRUE(json_object_is_type(chans, json_type_array));
  EXPECT_EQ(json_object_array_length(chans), 0u);
  json_object_put(t);
  // Without "IOchans" the default channels stay.
  EXPECT_EQ(recordFrom(R"({"IO": {"IOtype": "DIGITAL"}})").io.io_chans_count, 4);
}

// json-c converts between types on request, so a value of the wrong type still gives a result:
// 9600.9 is cut to 9600, "120" becomes 120, true becomes 1, and a non-empty text such as "yes"
// counts as true. Where a keyword is wanted, a number or an object matches none, and the value for
// unknown text results.
TEST_F(RecordTest, ValuesOfTheWrongTypeAreConvertedNotRefused) {
  const auto& c = recordFrom(R"({
      "BLE": {"Enabled": 0, "connectionTimeout": "120"},
      "Serial": {"baud": 9600.9, "mode": 4, "bits": "8"},
      "GNSS": {"Enabled": "yes", "apntMode": 2, "reportInterval": true},
      "IO": {"IOtype": ["DIGITAL"], "IOchans": {"channelIndex": 1}},
      "Imt": 5, "SleepMode": {"a": 1}, "Chart": "wide"})");
  EXPECT_FALSE(c.ble.enabled);
  EXPECT_EQ(c.ble.connection_timeout, 120u);
  EXPECT_EQ(c.serial.baud, 9600u);
  EXPECT_EQ(c.serial.mode, 0);
  EXPECT_EQ(c.serial.bits, 0);
  EXPECT_TRUE(c.gnss.enabled);
  // The number 2 is not taken as the enumeration value. It names no mode, so the default STATIC,
  // stored as 1, is expected.
  EXPECT_EQ(c.gnss.apnt_mode, 1);
  EXPECT_EQ(c.gnss.report_interval, 1u);
  EXPECT_EQ(c.io.io_type, 0);
  EXPECT_EQ(c.io.io_chans_count, 4);  // not an array: no channel list to take
  // A section that is not an object acts like one without keys. Imt therefore loses its default
  // topic of 244, while Chart, whose keys count only when present, keeps all its defaults.
  EXPECT_EQ(c.imt.default_topic, 0u);
  EXPECT_EQ(c.sleep.sleep_mode, 0);
  EXPECT_EQ(c.chart.epe_scale, 1.0);
  EXPECT_EQ(c.chart.utc_difference_limit, 3u);
}

// The file's numbers are doubles but the record holds floats, and in C++ converting a finite
// double beyond the float range is undefined. Such values must therefore be limited before the
// conversion, keeping their sign: -1e39 becomes -FLT_MAX. Infinity does exist as a float and
// passes through unchanged.
TEST_F(RecordTest, ChannelNumbersBeyondTheFloatRangeSaturate) {
  const auto& chans = recordFrom(R"({"IO": {"IOchans": [
      {"threshold": 1e300, "hysteresis": -1e39, "reportCoV": 2.5},
      {"threshold": Infinity, "hysteresis": 3.4028234e38}]}})").io.io_chans;
  EXPECT_EQ(chans[0].settings.internal.threshold, FLT_MAX);
  EXPECT_EQ(chans[0].settings.internal.hysteresis, -FLT_MAX);
  EXPECT_EQ(chans[0].settings.internal.report_cov, 2.5f);
  EXPECT_EQ(chans[1].settings.internal.threshold, std::numeric_limits<float>::infinity());
  // 3.4028234e38 is slightly below FLT_MAX and within range. FLT_MAX is the nearest float, so
  // ordinary rounding gives it here, not the limit.
  EXPECT_EQ(chans[1].settings.internal.hysteresis, FLT_MAX);
}

// The record has room for 40 channels and the text brings 1000. The surplus must be dropped
// without writing past the array and without refusing the whole list.
TEST_F(RecordTest, AChannelListLongerThanTheRecordKeepsTheFirstForty) {
  std::string text = R"({"IO": {"IOchans": [)";
  for (int i = 1; i <= 1000; ++i) {
    if (i > 1) text += ",";
    text += R"({"channelIndex": )" + std::to_string(i) + R"(, "channelMode": "voltageInput"})";
  }
  text += "]}}";
  const auto& io = recordFrom(text.c_str()).io;
  ASSERT_EQ(io.io_chans_count, 40);
  // The last slot, 39, holds the fortieth entry, so the beginning of the list is kept and not its
  // end.
  EXPECT_EQ(io.io_chans[39].channel_index, 40u);
  EXPECT_EQ(cfgUtilGetIoChannelMode(39), 6);
  encodeConf(*cfgUtilsGetConfig());  // still within the schema's maximum
}

// ---- record -> tree ----

TEST_F(RecordTest, WrittenTextsForEnumerationsAndFlags) {
  // The record is filled directly, with setRaw for numbers that have no regular text. The writer
  // must still put out something the reader understands: mode 3 becomes "RS232", sensitivity 0
  // becomes "HIGH", GNSS mode 7 becomes "STATIC" and I/O type 9 becomes "NONE". In the channels,
  // filter 0 and mode 200 are written as "UNKNOWN".
  auto& r = rawRecord();
  setRaw(r.serial.mode, 3);
  r.serial.parity = meridia_tallow_tallow_serial_parity_t_SERIAL_PARITY_EVEN;
  r.serial.bits = meridia_tallow_tallow_serial_bits_t_SERIAL_BITS_SEVEN;
  r.serial.stop = meridia_tallow_tallow_serial_stop_t_SERIAL_STOP_TWO;
  setRaw(r.gnss.apnt_sensitivity, 0);
  setRaw(r.gnss.apnt_mode, 7);
  r.gnss.apnt_power_saving = meridia_tallow_tallow_apnt_power_saving_t_APNT_POWER_SAVING_ECO;
  setRaw(r.io.io_type, 9);
  setRaw(r.io.io_chans[0].settings.internal.filter, 0);
  setRaw(r.io.io_chans[1].settings.internal.channel_mode, 200);
  r.io.io_chans[2].settings.internal.channel_mode =
      meridia_tallow_tallow_io_channel_mode_t_IO_CHANNEL_MODE_DIGITAL_COUNT_CHANGE;
  r.sleep.sleep_mode = meridia_tallow_tallow_sleep_mode_t_SLEEP_MODE_B;
  r.usb.enabled = false;
  r.leds.enabled = true;
  r.buzzer.enabled = false;

  json_object* t = currentTree();
  struct Case {
    // An initializer_list does not own its elements. The keys live as long as the cases array
    // because that is initialised in place; a Case copied somewhere to outlive it would point to
    // keys that are gone.
    std::initializer_list<const char*> keys;
    const char* expected;
  };
  const Case cases[] = {
      {{"Serial", "mode"}, "RS232"},        {{"Serial", "parity"}, "EVEN"},
      {{"Serial", "bits"}, "7"},            {{"Serial", "stop"}, "2"},
      {{"GNSS", "apntSensitivity"}, "HIGH"}, {{"GNSS", "apntMode"}, "STATIC"},
      {{"GNSS", "apntPowerSaving"}, "ECO"}, {{"GNSS", "apntKalmanFilter"}, "MARITIME"},
      {{"IO", "IOtype"}, "NONE"},           {{"SleepMode"}, "SleepModeB"},
      {{"USB", "Enabled"}, "false"},        {{"LEDS", "Enabled"}, "true"},
      {{"BUZZER", "Enabled"}, "false"},     {{"Sensors", "Enabled"}, "true"},
  };
  for (const auto& c : cases) {
    json_object* v = path(t, c.keys);
    ASSERT_NE(v, nullptr) << *c.keys.begin();
    // json_object_get_string also gives text for values that are not strings, so one column can
    // hold "7" and "false" beside real texts. The returned pointer belongs to the value and ends
    // with the tree. The message shows the first and the last key of the path.
    EXPECT_STREQ(json_object_get_string(v), c.expected) << *c.keys.begin() << "." << *(c.keys.end() - 1);
  }
  json_object* chans = path(t, {"IO", "IOchans"});
  ASSERT_EQ(json_object_array_length(chans), 4u);
  EXPECT_STREQ(json_object_get_string(get(json_object_array_get_idx(chans, 0), "filter")), "UNKNOWN");
  EXPECT_STREQ(json_object_get_string(get(json_object_array_get_idx(chans, 1), "channelMode")), "UNKNOWN");
  EXPECT_STREQ(json_object_get_string(get(json_object_array_get_idx(chans, 2), "channelMode")),
               "digitalCountChange");
  EXPECT_STREQ(json_object_get_string(get(json_object_array_get_idx(chans, 2), "channelType")), "INTERNAL");
  // The custom numbers appear only with the CUSTOM filter.
  EXPECT_EQ(path(t, {"GNSS", "customVtc"}), nullptr);
  // Released only now, because chans and every text read above belong to this tree.
  json_object_put(t);
}

// The custom filter is set first, since the writer leaves the custom numbers out for any other
// filter.
TEST_F(RecordTest, FractionalNumbersAreWrittenWithTwoDecimals) {
  auto& r = rawRecord();
  r.gnss.apnt_kalman_filter = meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_CUSTOM;
  r.gnss.custom_vtc = 1.234;
  r.gnss.custom_hss = 3;
  r.chart.epe_scale = 2.5;
  char buf[8192];
  // The function returns the length of the full text without its terminator. It must be strictly
  // less than the buffer size, as a length equal to it would leave no room for the terminator and
  // cost the last character.
  ASSERT_LT(cfgUtilsGetUserCfgStr(buf, sizeof buf), static_cast<int32_t>(sizeof buf));
  const std::string text = buf;
  // The pieces are searched for in the raw text, not read back through the parser, because a
  // parsed 3.00 is simply 3 and the written decimals would be lost. The threshold and hysteresis
  // come from the default channels, which is why they are not set above.
  for (const char* want : {R"("customVtc": 1.23)", R"("customHss": 3.00)", R"("customHtc": 0.00)",
                           R"("threshold": 1.50)", R"("hysteresis": 0.10)", R"("reportCoV": 0.00)",
                           R"("epeScale": 2.5)", R"("reportPeriod": 0)", R"("baud": 115200)"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // One line, spaced.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// The writer applies the same limits as the reader: 11 is above 10, 301 above 300, and 1 below 2,
// so those three keys are left out, while 300 is just allowed. When the tree is read back, a
// missing key gives the default.
TEST_F(RecordTest, ChartValuesOutsideTheirRangeAreNotWritten) {
  auto& ch = rawRecord().chart;
  ch.epe_scale = 11;
  ch.position_compare_timer = 301;
  ch.utc_difference_limit = 1;
  ch.utc_difference_timer = 300;
  json_object* t = currentTree();
  json_object* c = get(t, "Chart");
  // Passing nullptr for the value asks only whether the key exists, which is the question here.
  EXPECT_FALSE(json_object_object_get_ex(c, "epeScale", nullptr));
  EXPECT_FALSE(json_object_object_get_ex(c, "positionCompareTimer", nullptr));
  EXPECT_FALSE(json_object_object_get_ex(c, "utcDifferenceLimit", nullptr));
  EXPECT_TRUE(json_object_object_get_ex(c, "utcDifferenceTimer", nullptr));
  EXPECT_TRUE(json_object_object_get_ex(c, "testingAllowed", nullptr));
  json_object_put(t);
}

// Serial is the one section here whose flag decides whether it is written. The rate of 1200 is
// stored to make the outcome visible: had it been written or kept, the final check would find 1200
// and not 115200.
TEST_F(RecordTest, AbsentSerialIsOmittedAndComesBackAsDefaults) {
  auto& r = rawRecord();
  r.has_serial = false;
  r.serial.baud = 1200;
  r.has_ble = false;  // other sections are written regardless of their flag
  r.ble.connection_timeout = 900;
  json_object* t = currentTree();
  EXPECT_EQ(get(t, "Serial"), nullptr);
  EXPECT_EQ(json_object_get_int(path(t, {"BLE", "connectionTimeout"})), 900);
  // The tree is released right after it has been read and before the record is checked, so the
  // record must not keep pointers into it.
  cfgUtilsDeserialiseToTallowConf(t);
  json_object_put(t);
  EXPECT_TRUE(cfgUtilsGetConfig()->has_serial);
  EXPECT_EQ(cfgUtilsGetConfig()->serial.baud, 115200u);
}

// Each key must be found further on than the one before. Starting from 0 works for the first key
// as well, because the opening brace takes position 0. The quotes belong to the search text, so
// "IO" cannot be found inside "IOtype".
TEST_F(RecordTest, MembersAreWrittenInTheFileOrder) {
  char buf[8192];
  cfgUtilsGetUserCfgStr(buf, sizeof buf);
  const std::string text = buf;
  size_t last = 0;
  for (const char* key : {"\"Serial\"", "\"BLE\"", "\"GNSS\"", "\"Sensors\"", "\"IO\"", "\"SleepMode\"",
                          "\"LEDS\"", "\"Imt\"", "\"BUZZER\"", "\"USB\"", "\"SVI\"", "\"Chart\""}) {
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
}

// A buffer of 16 takes 15 characters and the terminator, yet the returned length is that of the
// full text, so a caller can see that it was cut. Filling the buffer with 'x' beforehand makes
// sure that the zero at the end comes from the function.
TEST_F(RecordTest, TextIsCutToTheBufferAndTheFullLengthReturned) {
  char full[8192];
  const int32_t n = cfgUtilsGetUserCfgStr(full, sizeof full);
  char small[16];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(cfgUtilsGetUserCfgStr(small, sizeof small), n);
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
  EXPECT_EQ(std::strncmp(small, full, sizeof small - 1), 0);
}

// ---- accessors ----

TEST_F(RecordTest, AccessorsDeliverTheDriversNumbers) {
  // The numbers for the drivers are not the stored ones. HIGH sensitivity is stored as 3 and read
  // as 2, WALKING is stored as 2 and read as 3, and SleepModeA is stored as 1 and read as 0. The
  // table fixes this translation, so renumbering on either side needs care.
  struct Case {
    const char* json;
    // Accessors that return uint32_t are entered directly. Those with a smaller return type are
    // wrapped in a lambda without captures, which converts to this pointer type and widens the
    // result.
    uint32_t (*read)();
    uint32_t expected;
  };
  // Some rows test limits that the accessor applies, not the reader. A connection timeout counts
  // from 60 to 3600 seconds inclusive and otherwise reads 300; a relay topic counts from 64 to
  // 65535 and otherwise reads 0.
  static const Case kCases[] = {
      {R"({"GNSS": {"apntSensitivity": "HIGH"}})", [] { return uint32_t{cfgUtilsGetStlSens()}; }, 2},
      {R"({"GNSS": {"apntSensitivity": "LOW"}})", [] { return uint32_t{cfgUtilsGetStlSens()}; }, 0},
      {R"({"GNSS": {"apntSensitivity": "MEDIUM"}})", [] { return uint32_t{cfgUtilsGetStlSens()}; }, 1},
      {R"({"GNSS": {"apntSensitivity": "CUSTOM"}})", [] { return uint32_t{cfgUtilsGetStlSens()}; }, 3},
      {R"({"GNSS": {"apntKalmanFilter": "WALKING"}})", [] { return uint32_t{cfgUtilsGetStlKalmanFilter()}; }, 3},
      {R"({"GNSS": {"apntKalmanFilter": "DRIVING"}})", [] { return uint32_t{cfgUtilsGetStlKalmanFilter()}; }, 4},
      {R"({"GNSS": {"apntKalmanFilter": "CUSTOM"}})", [] { return uint32_t{cfgUtilsGetStlKalmanFilter()}; }, 1},
      {R"({"GNSS": {}})", [] { return uint32_t{cfgUtilsGetStlKalmanFilter()}; }, 2},
      {R"({"GNSS": {"apntMode": "AUTO"}})", [] { return uint32_t{cfgUtilsGetStlMode()}; }, 3},
      {R"({"GNSS": {"apntPowerSaving": "ECO"}})", [] { return uint32_t{cfgUtilsGetStlPower()}; }, 1},
      {R"({"GNSS": {}})", [] { return uint32_t{cfgUtilsGetStlPower()}; }, 0},
      {R"({"Serial": {"parity": "ODD"}})", cfgUtilsGetUserSerialParity, 0x600},
      {R"({"Serial": {"parity": "EVEN", "bits": 7}})", cfgUtilsGetUserSerialParity, 0x400},
      {R"({"Serial": {"bits": 7}})", cfgUtilsGetUserSerialBits, 0},
      {R"({"Serial": {"stop": 2}})", cfgUtilsGetUserSerialStopBits, 0x2000},
      {R"({"Serial": {"mode": "EMU_9603"}})", [] { return uint32_t{cfgUtilsGetUserSerialMode()}; }, 4},
      {R"({"SleepMode": "SleepModeA"})", [] { return uint32_t{cfgUtilsGetUserSleepMode()}; }, 0},
      {R"({"SleepMode": "SleepModeB"})", [] { return uint32_t{cfgUtilsGetUserSleepMode()}; }, 2},
      {R"({"BLE": {"connectionTimeout": 30}})", cfgUtilsGetBleConnectionTimeout, 300},
      {R"({"BLE": {"connectionTimeout": 60}})", cfgUtilsGetBleConnectionTimeout, 60},
      {R"({"BLE": {"connectionTimeout": 3600}})", cfgUtilsGetBleConnectionTimeout, 3600},
      {R"({"BLE": {"connectionTimeout": 3601}})", cfgUtilsGetBleConnectionTimeout, 300},
      {R"({"Imt": {"serialRelayTopic": 63}})", cfgUtilGetSerialRelayTopic, 0},
      {R"({"Imt": {"serialRelayTopic": 64}})", cfgUtilGetSerialRelayTopic, 64},
      {R"({"Imt": {"serialRelayTopic": 65535}})", cfgUtilGetSerialRelayTopic, 65535},
      {R"({"Imt": {"serialRelayTopic": 65536}})", cfgUtilGetSerialRelayTopic, 0},
      {R"({"IO": {"IOchans": [{"filter": "MEDIUM"}]}})", [] { return cfgUtilGetIoChannelFilter(0); }, 20},
      {R"({"IO": {"IOchans": [{"filter": "HIGH"}]}})", [] { return cfgUtilGetIoChannelFilter(0); }, 10},
  };
  for (const auto& c : kCases) {
    // The returned record is not needed: the accessors read the shared one that this call has just
    // filled.
    recordFrom(c.json);
    EXPECT_EQ(c.read(), c.expected) << c.json;
  }
  // A stored 0 reads as HIGH.
  setRaw(rawRecord().gnss.apnt_sensitivity, 0);
  EXPECT_EQ(cfgUtilsGetStlSens(), 2);
  // Values no text gives, as a management update may store them.
  auto& r = rawRecord();
  // 200 matches no named value, so each translation needs a fallback. The expected results are the
  // numbers for the defaults: HIGH, STATIC, MARITIME, FAST, no parity and the HIGH filter.
  setRaw(r.gnss.apnt_sensitivity, 200);
  setRaw(r.gnss.apnt_mode, 200);
  setRaw(r.gnss.apnt_kalman_filter, 200);
  setRaw(r.gnss.apnt_power_saving, 200);
  setRaw(r.serial.parity, 200);
  setRaw(r.io.io_chans[0].settings.internal.filter, 200);
  EXPECT_EQ(cfgUtilsGetStlSens(), 2);
  EXPECT_EQ(cfgUtilsGetStlMode(), 1);
  EXPECT_EQ(cfgUtilsGetStlKalmanFilter(), 2);
  EXPECT_EQ(cfgUtilsGetStlPower(), 0);
  EXPECT_EQ(cfgUtilsGetUserSerialParity(), 0u);
  EXPECT_EQ(cfgUtilGetIoChannelFilter(0), 10u);
}

// Clearing the record also clears each has_ flag. The accessors then fall into two groups: some
// read the zeroed fields anyway, others test the flag first and answer with a built-in default. A
// caller therefore cannot assume that an absent section reads like the default record.
TEST_F(RecordTest, AccessorsOfAbsentSectionsGiveTheirDefaults) {
  auto& r = rawRecord();
  r = Conf{};
  // Sections read "all the same" see the zeroed record.
  EXPECT_EQ(cfgutilsIsSerialEnabled(), 0);
  EXPECT_EQ(cfgUtilsGetUsbEnabled(), 0);
  // The stored timeout is 0 here, which lies outside 60 to 3600, so the range rule gives 300
  // without any test of the flag.
  EXPECT_EQ(cfgUtilsGetBleConnectionTimeout(), 300u);
  // The others carry their own default.
  EXPECT_EQ(cfgUtilsGetUserSleepMode(), 0);
  EXPECT_EQ(cfgUtilsGetStlMode(), 1);
  EXPECT_EQ(cfgUtilsGetStlKalmanFilter(), 2);
  EXPECT_EQ(cfgUtilsGetStlSens(), 2);
  EXPECT_EQ(cfgUtilsGetGnssApntHot(), 1);
  EXPECT_EQ(cfgUtilsGetNmeaFwdEnabled(), 0);
  EXPECT_EQ(cfgUtilsGetNmeaSentenceGngga(), 0);
  EXPECT_EQ(cfgUtilGetIoChannelFilter(0), 10u);
  EXPECT_EQ(cfgUtilGetIoChannelThres(0), 1.5f);
  EXPECT_EQ(cfgUtilGetIoChannelHyst(0), 0.1f);
  EXPECT_EQ(cfgUtilsGetUserImtDefaultTopic(), 244u);
  EXPECT_EQ(cfgUtilsGetUserImtDefaultTTL(), 86400u);
  EXPECT_EQ(cfgUtilsIsStartupEventEnabled(), 1);
  EXPECT_EQ(cfgUtilsIsLedsEnabled(), 1);
  EXPECT_EQ(cfgUtilsIsBuzzerEnabled(), 1);
  EXPECT_EQ(cfgUtilsGetGnssSviTopic(), 313u);
  EXPECT_EQ(cfgUtilsGetGnssEpeScale(), 1.0);
  EXPECT_EQ(cfgUtilsGetGnssUtcDiffLimit(), 3u);
  // The accessors for whole sections answer nullptr when the section is absent, so their callers
  // must check before using the result.
  EXPECT_EQ(cfgUtilsGetSerial(), nullptr);
  EXPECT_EQ(cfgUtilsGetChart(), nullptr);
  // A GNSS section without its sentence sub-section forwards nothing.
  r.has_gnss = true;
  // The flag is set while its sub-section is still marked absent. It must not count until
  // has_nmea_sentences is true as well.
  r.gnss.nmea_sentences.gprmc = true;
  EXPECT_EQ(cfgUtilsGetNmeaSentenceGprmc(), 0);
  r.gnss.has_nmea_sentences = true;
  EXPECT_EQ(cfgUtilsGetNmeaSentenceGprmc(), 1);
  EXPECT_EQ(cfgUtilsGetNmeaSentenceGpgga(), 0);
}

// Sets one sentence at a time and reads all nine, so an accessor tied to a neighbour's flag fails
// in two places: it answers 1 for the wrong sentence and 0 for its own. Sentences that the text
// does not name must read 0.
TEST_F(RecordTest, EachSentenceAccessorReadsItsOwnFlag) {
  struct Case {
    const char* name;
    uint8_t (*read)();
  };
  static constexpr Case kCases[] = {
      {"GNGGA", cfgUtilsGetNmeaSentenceGngga},     {"GNRMC", cfgUtilsGetNmeaSentenceGnrmc},
      {"GPGGA", cfgUtilsGetNmeaSentenceGpgga},     {"GPRMC", cfgUtilsGetNmeaSentenceGprmc},
      {"GPZDA", cfgUtilsGetNmeaSentenceGpzda},     {"PJLTPOS", cfgUtilsGetNmeaSentencePjltpos},
      {"PJLTSTAT", cfgUtilsGetNmeaSentencePjltstat}, {"PJLTSVI", cfgUtilsGetNmeaSentencePjltsvi},
      {"AISVDO", cfgUtilsGetNmeaSentenceAisvdo},
  };
  for (const auto& c : kCases) {
    const std::string text = std::string(R"({"GNSS": {"nmeaSentences": {")") + c.name + R"(": true}}})";
    recordFrom(text.c_str());
    for (const auto& other : kCases) {
      EXPECT_EQ(other.read(), &other == &c ? 1 : 0) << c.name << " set, reading " << other.name;
    }
  }
}

// A preset is valid as soon as its entry is an object. WALKING gives only vtc, and its other
// numbers read 0 without making it invalid. DRIVING is a plain number and CUSTOM is not in the
// file, so neither is valid.
TEST_F(RecordTest, KalmanPresetsComeFromTheKalmanFile) {
  RamVolume::writeFile("/kalman.cfg", R"({"MARITIME": {"vtc": 1.5, "htc": 2, "vss": 0.25, "hss": 4},
      "WALKING": {"vtc": 7}, "DRIVING": 3})");
  ASSERT_EQ(cfgUtilsLoadKalmanCfg(), 1);
  cfgUtilsKalman_t k{};
  cfgUtilsGetKalmanFilter(&k, "MARITIME");
  EXPECT_EQ(k.valid, 1);
  EXPECT_EQ(k.vtc, 1.5);
  EXPECT_EQ(k.htc, 2.0);
  EXPECT_EQ(k.vss, 0.25);
  EXPECT_EQ(k.hss, 4.0);
  cfgUtilsGetKalmanFilter(&k, "WALKING");
  EXPECT_EQ(k.valid, 1);
  EXPECT_EQ(k.vtc, 7.0);
  EXPECT_EQ(k.hss, 0.0);
  for (const char* name : {"DRIVING", "CUSTOM"}) {
    // The fields start with non-zero values, so the zeros checked below must have been written by
    // the getter. Without this, a getter that returned early could pass with old zeros.
    k = {1, 9, 9, 9, 9};
    cfgUtilsGetKalmanFilter(&k, name);
    EXPECT_EQ(k.valid, 0) << name;
    EXPECT_EQ(k.vtc + k.htc + k.vss + k.hss, 0.0) << name;
  }
  // With the file gone, loading reports 0 and must also drop the presets loaded before: MARITIME
  // was valid above and may not be any more.
  ASSERT_EQ(lfs_remove(&lfsDiskA, "/kalman.cfg"), 0);
  EXPECT_EQ(cfgUtilsLoadKalmanCfg(), 0);
  cfgUtilsGetKalmanFilter(&k, "MARITIME");
  EXPECT_EQ(k.valid, 0);
}

}  // namespace
