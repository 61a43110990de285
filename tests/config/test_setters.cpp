// Section setters: what they store, that they save.
#include "config_fixture.h"

namespace {

using SetterTest = ConfigTest;

// A time-to-live of 0 in the argument means that none was given, so the stored 7200 stays. This
// holds for that field only: the start-up event arrives as false and does replace the stored
// value.
TEST_F(SetterTest, ImtWithoutTimeToLiveKeepsTheStoredOne) {
  recordFrom(R"({"Imt": {"defaultTopic": 300, "defaultTTL": 7200}})");
  // The values follow the order of the struct's fields: topic, time-to-live, start-up event, relay
  // topic, encryption. Reordering the fields would change what this line means.
  meridia_tallow_tallow_imt_t imt{500, 0, false, 4000, true};
  EXPECT_EQ(cfgUtilsSetImt(&imt), 1);
  const auto* m = cfgUtilsGetImt();
  EXPECT_EQ(m->default_topic, 500u);
  EXPECT_EQ(m->default_ttl, 7200u);
  EXPECT_FALSE(m->startup_event_enabled);
  EXPECT_EQ(m->serial_relay_topic, 4000u);
  EXPECT_TRUE(m->internal_message_encryption);
  imt.default_ttl = 60;
  cfgUtilsSetImt(&imt);
  EXPECT_EQ(cfgUtilsGetUserImtDefaultTTL(), 60u);
}

// The setter looks up stored channels by channel_index, not by their place in the argument. It
// never adds, removes or renumbers a channel. The stored list uses number 2 twice, in slots 1 and
// 2, to show that the search does not stop at the first hit.
TEST_F(SetterTest, IoSetterUpdatesStoredChannelsByNumberOnly) {
  recordFrom(R"({"IO": {"IOtype": "DIGITAL", "IOchans": [
      {"channelIndex": 1, "channelMode": "digitalInput", "filter": "HIGH", "threshold": 1.5},
      {"channelIndex": 2, "channelMode": "digitalInput", "filter": "HIGH", "threshold": 1.5},
      {"channelIndex": 2, "channelMode": "digitalOutput", "filter": "LOW", "threshold": 1.5}]}})");

  meridia_tallow_tallow_io_t io{};
  io.io_type = meridia_tallow_tallow_io_type_t_IO_TYPE_UNIVERSAL;
  io.io_chans_count = 2;
  io.io_chans[0].channel_index = 7;  // no such channel
  io.io_chans[0].which_settings = meridia_tallow_tallow_io_channel_t_internal_tag;
  io.io_chans[0].settings.internal.channel_mode =
      meridia_tallow_tallow_io_channel_mode_t_IO_CHANNEL_MODE_VOLTAGE_INPUT;
  io.io_chans[1].channel_index = 2;
  io.io_chans[1].channel_type = meridia_tallow_tallow_io_channel_type_t_IO_CHANNEL_TYPE_INTERNAL;
  io.io_chans[1].which_settings = meridia_tallow_tallow_io_channel_t_internal_tag;
  // In field order: mode, filter, threshold, hysteresis, report period, report change. Each
  // differs from what is stored, so a field that was not copied is noticed.
  io.io_chans[1].settings.internal = {meridia_tallow_tallow_io_channel_mode_t_IO_CHANNEL_MODE_DIGITAL_OUT_PWM,
                                      meridia_tallow_tallow_io_filter_t_IO_FILTER_MEDIUM, 3.5f, 0.5f, 45, 0.25f};
  EXPECT_EQ(cfgUtilsSetIo(&io), 1);

  const auto* s = cfgUtilsGetIo();
  EXPECT_EQ(s->io_type, meridia_tallow_tallow_io_type_t_IO_TYPE_UNIVERSAL);
  // Count and numbers stay; channel 1 is untouched and 7 appears nowhere.
  ASSERT_EQ(s->io_chans_count, 3);
  EXPECT_EQ(s->io_chans[0].channel_index, 1u);
  EXPECT_EQ(cfgUtilGetIoChannelMode(0), 1);
  EXPECT_EQ(cfgUtilGetIoChannelFilter(0), 10u);
  EXPECT_EQ(cfgUtilGetIoChannelThres(0), 1.5f);
  // Goes over the whole array, beyond the count too, so channel 7 may not be left even in an
  // unused slot.
  for (const auto& ch : s->io_chans) EXPECT_NE(ch.channel_index, 7u);
  // Every slot with the number takes the settings.
  for (uint32_t slot : {1u, 2u}) {
    EXPECT_EQ(s->io_chans[slot].channel_index, 2u);
    EXPECT_EQ(cfgUtilGetIoChannelMode(slot), 10);
    EXPECT_EQ(cfgUtilGetIoChannelFilter(slot), 20u);
    EXPECT_EQ(cfgUtilGetIoChannelThres(slot), 3.5f);
    EXPECT_EQ(cfgUtilGetIoChannelHyst(slot), 0.5f);
    EXPECT_EQ(cfgUtilGetIoChannelReportPeriod(slot), 45u);
    EXPECT_EQ(s->io_chans[slot].settings.internal.report_cov, 0.25f);
  }
  // Slot 3 is the first one after the three stored channels. Mode 0 confirms that nothing was
  // appended there.
  EXPECT_EQ(cfgUtilGetIoChannelMode(3), 0);
}

TEST_F(SetterTest, GnssSetterMarksTheSentencesPresent) {
  // A copy, so the edits below reach the record only through the setter.
  meridia_tallow_tallow_gnss_t g = *cfgUtilsGetGnss();
  g.has_nmea_sentences = false;
  g.nmea_sentences.gpzda = true;
  g.report_interval = 600;
  EXPECT_EQ(cfgUtilsSetGnss(&g), 1);
  // The accessor answers 1 only when the sub-section is marked present. The argument said it was
  // absent, so the setter must have set that mark itself.
  EXPECT_EQ(cfgUtilsGetNmeaSentenceGpzda(), 1);
  EXPECT_EQ(cfgUtilsGetGnssReportInterval(), 600u);
}

// The supervisor is told 2 for mode B and 0 for both other modes, while the record keeps the exact
// mode, so A can still be told from NONE afterwards.
TEST_F(SetterTest, SleepSetterTellsTheSupervisor) {
  struct Case {
    meridia_tallow_tallow_sleep_mode_t mode;
    int told;
  };
  static constexpr Case kCases[] = {
      {meridia_tallow_tallow_sleep_mode_t_SLEEP_MODE_B, 2},
      {meridia_tallow_tallow_sleep_mode_t_SLEEP_MODE_A, 0},
      {meridia_tallow_tallow_sleep_mode_t_SLEEP_MODE_NONE, 0},
  };
  for (const auto& c : kCases) {
    // Reset before each call, because two rows in a row expect 0 and the second could otherwise
    // pass on the value left by the first.
    lastSleepModeSet = -1;
    meridia_tallow_tallow_sleep_t s{c.mode};
    EXPECT_EQ(cfgUtilsSetSleep(&s), 1);
    EXPECT_EQ(lastSleepModeSet, c.told);
    EXPECT_EQ(cfgUtilsGetSleep()->sleep_mode, c.mode);
  }
}

TEST_F(SetterTest, EverySetterStoresAPresentSectionAndSavesIt) {
  auto& r = *const_cast<Conf*>(cfgUtilsGetConfig());
  // With each has_ flag cleared, a section can only become present through its setter. For the
  // LEDs and the buzzer an absent section reads as on, so the 0 expected below also proves that
  // presence was marked.
  r = Conf{};  // nothing present yet
  meridia_tallow_tallow_serial_t serial{};
  serial.enabled = true;
  serial.mode = meridia_tallow_tallow_serial_mode_t_SERIAL_MODE_RS4XX_HALF;
  serial.baud = 4800;
  meridia_tallow_tallow_ble_t ble{true, 120};
  meridia_tallow_tallow_sensors_t sensors{false};
  meridia_tallow_tallow_leds_t leds{false};
  meridia_tallow_tallow_buzzer_t buzzer{false};
  meridia_tallow_tallow_usb_t usb{false};
  meridia_tallow_tallow_svi_t svi{30, 500, 60};
  // These values lie within the accepted ranges. One outside them would be left out of the saved
  // text and come back as its default, which would break the comparison at the end.
  meridia_tallow_tallow_chart_t chart{4.0, 10, 5, 20, 30, true, false, true};
  EXPECT_EQ(cfgUtilsSetSerial(&serial), 1);
  EXPECT_EQ(cfgUtilsSetBle(&ble), 1);
  EXPECT_EQ(cfgUtilsSetSensors(&sensors), 1);
  EXPECT_EQ(cfgUtilsSetLeds(&leds), 1);
  EXPECT_EQ(cfgUtilsSetBuzzer(&buzzer), 1);
  EXPECT_EQ(cfgUtilsSetUsb(&usb), 1);
  EXPECT_EQ(cfgUtilsSetSvi(&svi), 1);
  EXPECT_EQ(cfgUtilsSetChart(&chart), 1);
  // A null section is refused with 0, and the mode check that follows shows that the section
  // stored before is still there.
  EXPECT_EQ(cfgUtilsSetSerial(nullptr), 0);

  EXPECT_EQ(cfgUtilsGetUserSerialMode(), 1);
  EXPECT_EQ(cfgUtilsGetBleConnectionTimeout(), 120u);
  EXPECT_EQ(cfgutilsIsSensorsEnabled(), 0);
  EXPECT_EQ(cfgUtilsIsLedsEnabled(), 0);
  EXPECT_EQ(cfgUtilsIsBuzzerEnabled(), 0);
  EXPECT_EQ(cfgUtilsGetUsbEnabled(), 0);
  EXPECT_EQ(cfgUtilsGetGnssSviTopic(), 500u);
  EXPECT_EQ(cfgUtilsGetGnssEpeScale(), 4.0);
  EXPECT_EQ(cfgUtilsGetGnssErrorCircle(), 1);
  EXPECT_EQ(cfgUtilsGetGnssErrorLimitCircle(), 0);
  // Taken before the record is reset, as the reference for what the reload must bring back.
  const std::string stored = encodeConf(*cfgUtilsGetConfig());

  // What the next start reads is what the setters stored.
  cfgUtilsDeserialiseToTallowConf(nullptr);
  ASSERT_EQ(cfgUtilsLoadUserCfg(), 1);
  auto& after = *const_cast<Conf*>(cfgUtilsGetConfig());
  // Sections no setter touched come back with their defaults; compare the rest.
  after.has_gnss = after.has_io = after.has_imt = after.has_sleep = false;
  after.gnss = {};
  after.io = {};
  after.imt = {};
  after.sleep = {};
  EXPECT_EQ(encodeConf(after), stored);
}

}  // namespace
