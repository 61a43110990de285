// The management envelope as our nanopb code encodes and decodes it, against
// two independent peers reading the same schema: protoc's --encode/--decode
// (libprotobuf) and python3-protobuf. For each envelope the bytes agree both
// ways and both peers print the same text.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "peers.h"

namespace {

using namespace mgmt_test;
using Fill = std::function<void(Envelope&)>;

void copy(char* dst, std::size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src);
}
#define COPY(field, text) copy(field, sizeof(field), text)

void firmware(T(firmware_info_t) & f, T(firmware_kind_t) kind, const char* version,
              bool updatable) {
  f.kind = kind;
  COPY(f.version, version);
  f.updatable = updatable;
}

struct Case {
  const char* name;
  const char* text;  // as protoc --decode prints it
  Fill fill;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"empty_request_keeps_its_member", "id: 7\nconfig_request {\n}\n",
       [](Envelope& m) {
         m.id = 7;
         m.which_payload = T(message_t_config_request_tag);
       }},
      {"largest_id_and_refusal_list",
       "id: 18446744073709551615\nupdate_serial_response {\n  errors: UPDATE_SERIAL_ERROR_MODE\n"
       "  errors: UPDATE_SERIAL_ERROR_PARITY\n  errors: UPDATE_SERIAL_ERROR_BITS\n}\n",
       [](Envelope& m) {
         m.id = UINT64_MAX;
         m.which_payload = T(message_t_update_serial_response_tag);
         auto& r = m.payload.update_serial_response;
         r.errors_count = 3;
         r.errors[0] = T(update_serial_error_t_UPDATE_SERIAL_ERROR_MODE);
         r.errors[1] = T(update_serial_error_t_UPDATE_SERIAL_ERROR_PARITY);
         r.errors[2] = T(update_serial_error_t_UPDATE_SERIAL_ERROR_BITS);
       }},
      {"status_with_negative_temperature",
       "id: 42\nstatus_response {\n  success: true\n  system_info {\n"
       "    serial_number: \"A1.B2.C3\"\n    application {\n      kind: FIRMWARE_KIND_APPLICATION\n"
       "      version: \"01.02.03\"\n      updatable: true\n    }\n    uptime: 3600\n"
       "    utc_time: 1797000000\n    modem_firmware {\n      kind: FIRMWARE_KIND_MODEM\n"
       "      version: \"4.5.6\"\n      updatable: true\n    }\n    model: MODEL_APNT\n"
       "    ble_firmware {\n      kind: FIRMWARE_KIND_BLE\n      version: \"00.00.00\"\n"
       "      updatable: true\n      updating: true\n    }\n    pcb_temperature: 4294967291\n"
       "    mcu_temperature: 31\n    free_heap: 81234\n    reset_cause: RESET_CAUSE_WATCHDOG\n"
       "    bootloader {\n      kind: FIRMWARE_KIND_BOOTLOADER\n      version: \"02.00.01\"\n"
       "      updatable: true\n    }\n    gnss_firmware {\n      kind: FIRMWARE_KIND_GNSS\n"
       "      version: \"SPG 05.10\"\n    }\n  }\n  modem_info {\n    imei: \"300534061234560\"\n"
       "    serial_number: \"R12345\"\n    iccid: \"8988169771000012345\"\n    model: \"9704\"\n"
       "    signal_bars: 4\n    signal_level: -92\n    messaging_provisioned: true\n  }\n}\n",
       [](Envelope& m) {
         m.id = 42;
         m.which_payload = T(message_t_status_response_tag);
         auto& r = m.payload.status_response;
         r.success = true;
         r.has_system_info = r.has_modem_info = true;
         auto& s = r.system_info;
         COPY(s.serial_number, "A1.B2.C3");
         s.has_application = s.has_modem_firmware = s.has_ble_firmware = true;
         s.has_bootloader = s.has_gnss_firmware = true;
         firmware(s.application, T(firmware_kind_t_FIRMWARE_KIND_APPLICATION), "01.02.03", true);
         firmware(s.modem_firmware, T(firmware_kind_t_FIRMWARE_KIND_MODEM), "4.5.6", true);
         firmware(s.ble_firmware, T(firmware_kind_t_FIRMWARE_KIND_BLE), "00.00.00", true);
         s.ble_firmware.updating = true;
         firmware(s.bootloader, T(firmware_kind_t_FIRMWARE_KIND_BOOTLOADER), "02.00.01", true);
         firmware(s.gnss_firmware, T(firmware_kind_t_FIRMWARE_KIND_GNSS), "SPG 05.10", false);
         s.uptime = 3600;
         s.utc_time = 1797000000;
         s.model = T(model_t_MODEL_APNT);
         s.pcb_temperature = static_cast<uint32_t>(-5);
         s.mcu_temperature = 31;
         s.free_heap = 81234;
         s.reset_cause = T(reset_cause_t_RESET_CAUSE_WATCHDOG);
         auto& i = r.modem_info;
         COPY(i.imei, "300534061234560");
         COPY(i.serial_number, "R12345");
         COPY(i.iccid, "8988169771000012345");
         COPY(i.model, "9704");
         i.signal_bars = 4;
         i.signal_level = -92;
         i.messaging_provisioned = true;
       }},
      {"location_with_both_fixes",
       "id: 9\nlocation_response {\n  success: true\n  gnss_fix {\n    time: 1797000123\n"
       "    latitude: -33.5\n    longitude: 151.25\n    altitude: -12\n    course: -1\n"
       "    speed: 0.5\n    hdop: 0.75\n    satellites: 11\n  }\n  apnt_fix {\n"
       "    time: 1797000124\n    latitude: -33.5\n    longitude: 151.25\n    course: 270\n"
       "    hdop: 1.5\n    satellites: 6\n    bursts_received: 120\n    bursts_processed: 118\n"
       "    epe: \">5000m\"\n  }\n}\n",
       [](Envelope& m) {
         m.id = 9;
         m.which_payload = T(message_t_location_response_tag);
         auto& r = m.payload.location_response;
         r.success = true;
         r.has_gnss_fix = r.has_apnt_fix = true;
         r.gnss_fix = {1797000123, -33.5, 151.25, -12, -1, 0.5, 0.75, 11};
         auto& a = r.apnt_fix;
         a.time = 1797000124;
         a.latitude = -33.5;
         a.longitude = 151.25;
         a.course = 270;
         a.hdop = 1.5;
         a.satellites = 6;
         a.bursts_received = 120;
         a.bursts_processed = 118;
         COPY(a.epe, ">5000m");
       }},
      {"config_with_sections_and_oneof",
       "id: 3\nconfig_response {\n  success: true\n  config {\n    serial {\n      enabled: true\n"
       "      mode: SERIAL_MODE_RS4XX_FULL\n      baud: 115200\n    }\n    gnss {\n"
       "      enabled: true\n      report_interval: 600\n      apnt_mode: APNT_MODE_AUTO\n"
       "      custom_vtc: 2.5\n      nmea_sentences {\n        gnrmc: true\n        aisvdo: true\n"
       "      }\n      compact_report: true\n      compact_location_v1 {\n        power: true\n"
       "      }\n    }\n    io {\n      io_type: IO_TYPE_DIGITAL\n      io_chans {\n"
       "        channel_index: 2\n        channel_type: IO_CHANNEL_TYPE_INTERNAL\n"
       "        internal {\n          channel_mode: IO_CHANNEL_MODE_VOLTAGE_INPUT\n"
       "          threshold: 1.25\n          report_period: 60\n        }\n      }\n    }\n"
       "    imt {\n      default_topic: 244\n      default_ttl: 86400\n"
       "      startup_event_enabled: true\n    }\n  }\n}\n",
       [](Envelope& m) {
         m.id = 3;
         m.which_payload = T(message_t_config_response_tag);
         auto& r = m.payload.config_response;
         r.success = true;
         r.has_config = true;
         auto& c = r.config;
         c.has_serial = c.has_gnss = c.has_io = c.has_imt = true;
         c.serial.enabled = true;
         c.serial.mode = T(serial_mode_t_SERIAL_MODE_RS4XX_FULL);
         c.serial.baud = 115200;
         c.gnss.enabled = true;
         c.gnss.report_interval = 600;
         c.gnss.apnt_mode = T(apnt_mode_t_APNT_MODE_AUTO);
         c.gnss.custom_vtc = 2.5;
         c.gnss.has_nmea_sentences = true;
         c.gnss.nmea_sentences.gnrmc = c.gnss.nmea_sentences.aisvdo = true;
         c.gnss.compact_report = true;
         c.gnss.which_compact_report_options = T(gnss_t_compact_location_v1_tag);
         c.gnss.compact_report_options.compact_location_v1.power = true;
         c.io.io_type = T(io_type_t_IO_TYPE_DIGITAL);
         c.io.io_chans_count = 1;
         auto& ch = c.io.io_chans[0];
         ch.channel_index = 2;
         ch.channel_type = T(io_channel_type_t_IO_CHANNEL_TYPE_INTERNAL);
         ch.which_settings = T(io_channel_t_internal_tag);
         ch.settings.internal.channel_mode = T(io_channel_mode_t_IO_CHANNEL_MODE_VOLTAGE_INPUT);
         ch.settings.internal.threshold = 1.25f;
         ch.settings.internal.report_period = 60;
         c.imt.default_topic = 244;
         c.imt.default_ttl = 86400;
         c.imt.startup_event_enabled = true;
       }},
      {"io_values_each_kind",
       "io_value_response {\n  success: true\n  time: 1797000000\n  values {\n"
       "    channel_index: 1\n    channel_mode: IO_CHANNEL_MODE_DIGITAL_INPUT\n"
       "    digital: IO_DIGITAL_STATE_ACTIVE\n  }\n  values {\n    channel_index: 2\n"
       "    channel_mode: IO_CHANNEL_MODE_CURRENT_INPUT\n    analog: 0\n  }\n  values {\n"
       "    channel_index: 3\n    channel_mode: IO_CHANNEL_MODE_DIGITAL_COUNT_RISING\n"
       "    count: 77\n  }\n  values {\n    channel_index: 4\n"
       "    channel_mode: IO_CHANNEL_MODE_DIGITAL_OUT_PWM\n"
       "    errors: IO_CHANNEL_VALUE_ERROR_NO_VALUE\n  }\n}\n",
       [](Envelope& m) {
         m.which_payload = T(message_t_io_value_response_tag);
         auto& r = m.payload.io_value_response;
         r.success = true;
         r.time = 1797000000;
         r.values_count = 4;
         r.values[0] = {1,
                        T(io_channel_mode_t_IO_CHANNEL_MODE_DIGITAL_INPUT),
                        T(io_channel_value_t_digital_tag),
                        {},
                        0,
                        {}};
         r.values[0].value.digital = T(io_digital_state_t_IO_DIGITAL_STATE_ACTIVE);
         // A oneof member equal to zero is still sent: it says which member.
         r.values[1] = {2,
                        T(io_channel_mode_t_IO_CHANNEL_MODE_CURRENT_INPUT),
                        T(io_channel_value_t_analog_tag),
                        {},
                        0,
                        {}};
         r.values[1].value.analog = 0.0f;
         r.values[2] = {3,
                        T(io_channel_mode_t_IO_CHANNEL_MODE_DIGITAL_COUNT_RISING),
                        T(io_channel_value_t_count_tag),
                        {},
                        0,
                        {}};
         r.values[2].value.count = 77;
         r.values[3] = {4, T(io_channel_mode_t_IO_CHANNEL_MODE_DIGITAL_OUT_PWM), 0, {}, 1, {}};
         r.values[3].errors[0] = T(io_channel_value_error_t_IO_CHANNEL_VALUE_ERROR_NO_VALUE);
       }},
      {"time_spoof_test",
       "id: 1234567890123\ngnss_spoof_request {\n  time_spoof {\n"
       "    direction: TIME_SPOOF_DIRECTION_FORWARD\n    offset: 240\n  }\n}\n",
       [](Envelope& m) {
         m.id = 1234567890123ULL;
         m.which_payload = T(message_t_gnss_spoof_request_tag);
         auto& r = m.payload.gnss_spoof_request;
         r.which_test = T(gnss_spoof_request_t_time_spoof_tag);
         r.test.time_spoof.direction = T(time_spoof_direction_t_TIME_SPOOF_DIRECTION_FORWARD);
         r.test.time_spoof.offset = 240;
       }},
  };
  return all;
}

class Golden : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Golden, NanopbAndProtocAgreeBothWays) {
  const Case& c = cases()[GetParam()];
  static Envelope mine;
  mine = T(message_t_init_zero);
  c.fill(mine);
  const std::string ours = nanopbEncode(mine);
  Peer peer;

  const std::string theirs = peer.protocEncode(c.text);
  EXPECT_EQ(hex(ours), hex(theirs));
  EXPECT_EQ(peer.protocDecode(ours), c.text);

  // Their bytes through our decoder and back give their bytes again.
  static Envelope back;
  back = T(message_t_init_zero);
  ASSERT_TRUE(nanopbDecode(theirs, back));
  EXPECT_EQ(hex(nanopbEncode(back)), hex(theirs));
  EXPECT_EQ(back.id, mine.id);
  EXPECT_EQ(back.which_payload, mine.which_payload);
}

TEST_P(Golden, NanopbAndPythonAgreeBothWays) {
  if (!havePython()) GTEST_SKIP() << "python3-protobuf is not installed (scripts/setup.sh)";
  const Case& c = cases()[GetParam()];
  static Envelope mine;
  mine = T(message_t_init_zero);
  c.fill(mine);
  const std::string ours = nanopbEncode(mine);
  Peer peer;
  EXPECT_EQ(hex(peer.pythonEncode(c.text)), hex(ours));
  EXPECT_EQ(peer.pythonFields(ours, c.text), "same\n");
}

INSTANTIATE_TEST_SUITE_P(Envelopes, Golden, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

// The streamed block data goes through the field callbacks on both sides of
// our codec and reaches the peer as plain bytes.
TEST(GoldenStreamed, BlockDataThroughCallbacks) {
  static const std::string kData = std::string("block\0data", 10);
  static Envelope mine;
  mine = T(message_t_init_zero);
  mine.id = 5;
  mine.which_payload = T(message_t_transfer_block_tag);
  mine.payload.transfer_block.block = 3;
  mine.payload.transfer_block.data.funcs.encode = [](pb_ostream_t* s, const pb_field_t* f,
                                                     void* const*) {
    return pb_encode_tag_for_field(s, f) &&
           pb_encode_string(s, reinterpret_cast<const pb_byte_t*>(kData.data()), kData.size());
  };
  const std::string ours = nanopbEncode(mine);
  const std::string text = "id: 5\ntransfer_block {\n  block: 3\n  data: \"block\\000data\"\n}\n";
  Peer peer;
  EXPECT_EQ(hex(ours), hex(peer.protocEncode(text)));
  EXPECT_EQ(peer.protocDecode(ours), text);

  static Envelope back;
  back = T(message_t_init_zero);
  static std::string got;
  got.clear();
  // A oneof member is zeroed when it is selected, so the data callback is
  // attached by the envelope's hook, once the payload's tag is known.
  back.cb_payload.funcs.decode = [](pb_istream_t*, const pb_field_t* f, void**) {
    if (f->tag != T(message_t_transfer_block_tag)) return true;
    auto* block = static_cast<T(transfer_block_t)*>(f->pData);
    block->data.funcs.decode = [](pb_istream_t* s, const pb_field_t*, void**) {
      while (s->bytes_left) {
        pb_byte_t b;
        if (!pb_read(s, &b, 1)) return false;
        got.push_back(static_cast<char>(b));
      }
      return true;
    };
    return true;
  };
  ASSERT_TRUE(nanopbDecode(ours, back));
  EXPECT_EQ(back.payload.transfer_block.block, 3u);
  EXPECT_EQ(got, kData);
}

}  // namespace
