// The management handlers called directly, with the rig's configuration
// record, fixes and receiver answers: validation and its codes, updates
// stored only when clean, status fields, location sources, tests.
#include <gtest/gtest.h>
#include <pb_encode.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "Tavik-CDM-handlers.h"
#include "Tavik-CDM.h"
#include "gnss/Tavik-GNSS.h"
#include "gnss/nmea-Parse.h"
#include "io/Tavik-Disc-Io.h"
#include "rig.h"

namespace {

using namespace mgmt_rig;
using Msg = meridia_tallow_tallow_message_t;
// Pastes a payload member's name into nanopb's constant for it: TAG(update_serial_response)
// becomes meridia_tallow_tallow_message_t_update_serial_response_tag, the number which_payload
// holds while that member is in use.
#define TAG(member) meridia_tallow_tallow_message_t_##member##_tag
// Prefixes enum types as well as their values, so PB(serial_parity_t) names a type to cast to and
// PB(sleep_mode_t_SLEEP_MODE_A) a number to store.
#define PB(x) meridia_tallow_tallow_##x

// Fixture with one request q and one response r, both static and so shared by all the tests here.
// SetUp must clear them and renew the rig, or a test would see the flags, counts and stored
// configuration of the one before.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh();
    q = meridia_tallow_tallow_message_t_init_zero;
    r = meridia_tallow_tallow_message_t_init_zero;
  }
  // The response must also encode within the frame's limit.
  void expectEncodes() {
    // The buffer is a frame less its CRC, so pb_encode runs out of room and fails as soon as the
    // response is one byte too long for a frame.
    static pb_byte_t buf[kCdmFrameBytes - kCdmCrcBytes];
    pb_ostream_t out = pb_ostream_from_buffer(buf, sizeof buf);
    // nanopb encodes just the member that which_payload names, so this says something about a
    // response only after a handler has filled r and set its tag.
    EXPECT_TRUE(pb_encode(&out, meridia_tallow_tallow_message_t_fields, &r)) << PB_GET_ERROR(&out);
  }
  static Msg q;
  static Msg r;
};
Msg Handlers::q;
Msg Handlers::r;

// Turns a response's error list into plain integers, since the responses have differing enum
// types. N comes from the array itself, and the loop stops there: a count of 8 over seven elements
// reads seven and never past the end.
template <typename E, std::size_t N>
std::vector<int> codes(pb_size_t count, const E (&errors)[N]) {
  std::vector<int> v;
  for (pb_size_t i = 0; i < count && i < N; ++i) v.push_back(static_cast<int>(errors[i]));
  return v;
}

TEST_F(Handlers, SerialUpdateNamesEveryFaultAndStoresNothing) {
  auto& s = q.payload.update_serial_request;
  s.has_serial = true;
  s.serial.mode = PB(serial_mode_t_SERIAL_MODE_EMU_9603);
  s.serial.baud = 9600;
  // Three fields are at fault here: the mode, parity 3 and seven bits. Baud 9600 and the zero stop
  // and flow control pass, so the list is 1, 3, 4 and the codes between are missing.
  s.serial.parity = static_cast<PB(serial_parity_t)>(3);
  s.serial.bits = PB(serial_bits_t_SERIAL_BITS_SEVEN);
  ASSERT_EQ(cdmHandleUpdateSerialRequest(&q, &r, 0), 1);
  ASSERT_EQ(r.which_payload, TAG(update_serial_response));
  // A reference into r, not a copy: after r is cleared and the handler called again below, m shows
  // the second response.
  const auto& m = r.payload.update_serial_response;
  EXPECT_FALSE(m.success);
  EXPECT_EQ(codes(m.errors_count, m.errors), (std::vector<int>{1, 3, 4}));
  // The rig counts stores, so zero means that the handler checked the whole section before handing
  // anything to the configuration.
  EXPECT_EQ(rig().sets, 0u);
  EXPECT_FALSE(rig().conf.has_serial);
  // Every fault at once: all six codes, within the capacity of seven.
  s.serial.baud = 1200;
  s.serial.stop = static_cast<PB(serial_stop_t)>(2);
  s.serial.flow_control = static_cast<PB(serial_flow_control_t)>(1);
  // Without this the codes of the first call would still be in the list, and the six expected
  // below could not be put down to the second call alone.
  r = meridia_tallow_tallow_message_t_init_zero;
  (void)cdmHandleUpdateSerialRequest(&q, &r, 0);
  EXPECT_EQ(codes(m.errors_count, m.errors), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// Enumerated fields hold whatever number came over the wire: a negative
// mode is out of range, not below it, and a number beyond the enum is
// refused without being read as one.
TEST_F(Handlers, EnumeratedFieldsBeyondTheirValuesAreRefused) {
  auto& s = q.payload.update_serial_request;
  s.has_serial = true;
  s.serial.baud = 9600;
  const std::uint32_t minusOne = 0xFFFFFFFFu;
  // Copies the bits instead of casting, because a cast of a number outside an enum's range has no
  // defined result. All ones read as -1 if the enum is signed and as 4294967295 if not; both must
  // give code 1.
  std::memcpy(&s.serial.mode, &minusOne, sizeof s.serial.mode);
  (void)cdmHandleUpdateSerialRequest(&q, &r, 0);
  EXPECT_EQ(codes(r.payload.update_serial_response.errors_count,
                  r.payload.update_serial_response.errors),
            (std::vector<int>{1}));
  const std::uint32_t beyond = 58;
  // The payload is a union, so the serial bytes just written, the all-ones mode among them, would
  // otherwise be read as part of the sleep request.
  q = meridia_tallow_tallow_message_t_init_zero;
  r = meridia_tallow_tallow_message_t_init_zero;
  q.payload.update_sleep_request.has_sleep = true;
  std::memcpy(&q.payload.update_sleep_request.sleep.sleep_mode, &beyond,
              sizeof q.payload.update_sleep_request.sleep.sleep_mode);
  (void)cdmHandleUpdateSleepRequest(&q, &r, 0);
  EXPECT_EQ(codes(r.payload.update_sleep_response.errors_count,
                  r.payload.update_sleep_response.errors),
            (std::vector<int>{1}));
  // The rig is not renewed between the two updates, so this count covers both refusals.
  EXPECT_EQ(rig().sets, 0u);
}

TEST_F(Handlers, ValidationExamples) {
  // One row of the table: a setter for the request, the handler, and a reader for the response,
  // which is needed because each response is a different union member with its own list. An empty
  // want means the update must be accepted.
  struct Case {
    const char* what;
    std::function<void(Msg&)> set;
    std::uint8_t (*handler)(const Msg*, Msg*, std::uint8_t);
    std::function<std::vector<int>(const Msg&)> errors;
    std::vector<int> want;
  };
  // Makes a setter for one timeout. The inner lambda is run long after ble() has returned, so it
  // must capture t by value.
  auto ble = [](std::uint32_t t) {
    return [t](Msg& m) {
      m.payload.update_ble_request.has_ble = true;
      m.payload.update_ble_request.ble.connection_timeout = t;
    };
  };
  auto bleErrors = [](const Msg& m) {
    return codes(m.payload.update_ble_response.errors_count, m.payload.update_ble_response.errors);
  };
  // The BLE rows stand on both sides of each bound: 59 gives code 1 and 3601 code 2, while 60 and
  // 3600 pass, so the range includes its ends.
  const Case cases[] = {
      {"ble 59", ble(59), cdmHandleUpdateBleRequest, bleErrors, {1}},
      {"ble 3601", ble(3601), cdmHandleUpdateBleRequest, bleErrors, {2}},
      {"ble 60", ble(60), cdmHandleUpdateBleRequest, bleErrors, {}},
      {"ble 3600", ble(3600), cdmHandleUpdateBleRequest, bleErrors, {}},
      {"imt 63 / 604801",
       [](Msg& m) {
         m.payload.update_imt_request.has_imt = true;
         m.payload.update_imt_request.imt.default_topic = 63;
         // Both fields are out of range in one message, so the handler must go on after its first
         // finding and list 1 and 2. The next row puts 65535 and 604800 together, which must pass.
         m.payload.update_imt_request.imt.default_ttl = 604801;
       },
       cdmHandleUpdateImtRequest,
       [](const Msg& m) {
         return codes(m.payload.update_imt_response.errors_count,
                      m.payload.update_imt_response.errors);
       },
       {1, 2}},
      {"imt 65535 / 604800",
       [](Msg& m) {
         m.payload.update_imt_request.has_imt = true;
         m.payload.update_imt_request.imt.default_topic = 65535;
         m.payload.update_imt_request.imt.default_ttl = 604800;
       },
       cdmHandleUpdateImtRequest,
       [](const Msg& m) {
         return codes(m.payload.update_imt_response.errors_count,
                      m.payload.update_imt_response.errors);
       },
       {}},
      {"sleep A",
       [](Msg& m) {
         m.payload.update_sleep_request.has_sleep = true;
         // Mode A is a named value of the enum and still refused, so a check that the number
         // belongs to the enum would not be enough. The universal I/O type below is the same kind
         // of case.
         m.payload.update_sleep_request.sleep.sleep_mode = PB(sleep_mode_t_SLEEP_MODE_A);
       },
       cdmHandleUpdateSleepRequest,
       [](const Msg& m) {
         return codes(m.payload.update_sleep_response.errors_count,
                      m.payload.update_sleep_response.errors);
       },
       {1}},
      {"io universal",
       [](Msg& m) {
         m.payload.update_io_request.has_io = true;
         m.payload.update_io_request.io.io_type = PB(io_type_t_IO_TYPE_UNIVERSAL);
       },
       cdmHandleUpdateIoRequest,
       [](const Msg& m) {
         return codes(m.payload.update_io_response.errors_count,
                      m.payload.update_io_response.errors);
       },
       {1}},
  };
  for (const Case& c : cases) {
    // Called by hand because gtest runs it once per test, not per row. Without it the store count
    // would add up, reading 2 at the second accepted row instead of 1, and old union bytes would
    // leak into the next request.
    SetUp();
    c.set(q);
    ASSERT_EQ(c.handler(&q, &r, 0), 1) << c.what;
    EXPECT_EQ(c.errors(r), c.want) << c.what;
    // Exactly one store for a clean row, so an accepted update that is dropped or stored twice
    // fails as well.
    EXPECT_EQ(rig().sets, c.want.empty() ? 1u : 0u) << c.what << ": stored only when clean";
  }
}

TEST_F(Handlers, AcceptedUpdateIsStoredWholeAndReadBack) {
  q.payload.update_ble_request.has_ble = true;
  q.payload.update_ble_request.ble.enabled = true;
  q.payload.update_ble_request.ble.connection_timeout = 900;
  ASSERT_EQ(cdmHandleUpdateBleRequest(&q, &r, 1), 1);
  EXPECT_TRUE(r.payload.update_ble_response.success);
  // The update's response and the read's response share the union, so r is cleared to make sure
  // that the enabled flag and the 900 below come out of the stored record.
  r = meridia_tallow_tallow_message_t_init_zero;
  ASSERT_EQ(cdmHandleBleRequest(&q, &r, 0), 1);
  ASSERT_TRUE(r.payload.ble_response.has_ble);
  EXPECT_TRUE(r.payload.ble_response.ble.enabled);
  EXPECT_EQ(r.payload.ble_response.ble.connection_timeout, 900u);
}

// An update that carries no section must not store a section of zeros.
TEST_F(Handlers, UpdateWithoutItsSectionChangesNothing) {
  // The record starts with values that differ from zero, so a store of the empty section would
  // show: enabled would turn false and the interval go from 60 to 0.
  rig().conf.has_gnss = true;
  rig().conf.gnss.enabled = true;
  rig().conf.gnss.report_interval = 60;
  q.which_payload = TAG(update_gnss_request);
  ASSERT_EQ(cdmHandleUpdateGnssRequest(&q, &r, 0), 1);
  EXPECT_TRUE(r.payload.update_gnss_response.success);
  EXPECT_EQ(rig().sets, 0u);
  EXPECT_TRUE(rig().conf.gnss.enabled);
  EXPECT_EQ(rig().conf.gnss.report_interval, 60u);
  // Nor is a section of zeros refused that was never sent.
  r = meridia_tallow_tallow_message_t_init_zero;
  // The timeout in this request reads 0, which is below 60 and would earn code 1. The handler
  // therefore has to look at has_ble before it validates anything.
  ASSERT_EQ(cdmHandleUpdateBleRequest(&q, &r, 0), 1);
  EXPECT_TRUE(r.payload.update_ble_response.success);
  EXPECT_EQ(r.payload.update_ble_response.errors_count, 0u);
  EXPECT_EQ(rig().sets, 0u);
}

TEST_F(Handlers, AbsentSectionReadsAbsentAndBuzzerUpdateIsRefused) {
  ASSERT_EQ(cdmHandleSerialRequest(&q, &r, 0), 1);
  // A section that is not configured is no error. The response succeeds and has_serial tells the
  // peer that there is nothing, which zeros in the fields could not.
  EXPECT_TRUE(r.payload.serial_response.success);
  EXPECT_FALSE(r.payload.serial_response.has_serial);
  r = meridia_tallow_tallow_message_t_init_zero;
  q.payload.update_buzzer_request.has_buzzer = true;
  // The section is present and its field is plausible, yet the answer is code 1 and no store: the
  // refusal does not depend on what was sent.
  q.payload.update_buzzer_request.buzzer.enabled = true;
  ASSERT_EQ(cdmHandleUpdateBuzzerRequest(&q, &r, 0), 1);
  EXPECT_FALSE(r.payload.update_buzzer_response.success);
  EXPECT_EQ(
      codes(r.payload.update_buzzer_response.errors_count, r.payload.update_buzzer_response.errors),
      (std::vector<int>{1}));
  EXPECT_EQ(rig().sets, 0u);
}

TEST_F(Handlers, StatusWithoutStlReceiverAndWithBadTemperatures) {
  rig().stlFitted = 0;
  // Converting NaN or an infinity to an integer is undefined in C++, so the handler must catch
  // both before the cast; the response then carries 0.
  rig().mcuTemp = std::numeric_limits<float>::quiet_NaN();
  rig().pcbTemp = -std::numeric_limits<float>::infinity();
  ASSERT_EQ(cdmHandleStatusRequest(&q, &r, 0), 1);
  const auto& s = r.payload.status_response.system_info;
  EXPECT_EQ(s.model, PB(model_t_MODEL_STANDARD));
  // nanopb leaves out a submessage whose has_ flag is false, so a version that was filled in
  // without its flag would never reach the peer.
  EXPECT_TRUE(s.has_application && s.has_modem_firmware && s.has_ble_firmware && s.has_bootloader &&
              s.has_gnss_firmware);
  EXPECT_EQ(s.mcu_temperature, 0u);
  EXPECT_EQ(s.pcb_temperature, 0u);
  EXPECT_STREQ(s.serial_number, "T100.B7.00042");
  rig().pcbTemp = -4.7f;
  r = meridia_tallow_tallow_message_t_init_zero;
  (void)cdmHandleStatusRequest(&q, &r, 0);
  // The field is unsigned and carries a negative temperature as two's complement. -4.7 is cut
  // toward zero to -4, sent as 4294967292, and the cast brings -4 back; rounding would have given
  // -5.
  EXPECT_EQ(static_cast<std::int32_t>(r.payload.status_response.system_info.pcb_temperature), -4);
  expectEncodes();
}

// Before the receiver's first version message its type is empty: the entry
// still has the field widths; a BLE update in progress shows as updating.
TEST_F(Handlers, StatusFirmwareEntriesBeforeTheReceiverAnswersAndDuringABleUpdate) {
  rig().ubxType = "";
  rig().bleUpdating = 1;
  ASSERT_EQ(cdmHandleStatusRequest(&q, &r, 0), 1);
  const auto& s = r.payload.status_response.system_info;
  // Four blanks stand where the receiver's type would be, so the version 05.10 keeps its place in
  // a text of nine characters.
  EXPECT_STREQ(s.gnss_firmware.version, "    05.10");
  EXPECT_EQ(s.gnss_firmware.kind, PB(firmware_kind_t_FIRMWARE_KIND_GNSS));
  EXPECT_TRUE(s.ble_firmware.updating);
  EXPECT_STREQ(s.ble_firmware.version, "07.04.12");
}

// Fills a fix with both of its valid flags set. Callers vary the latitude, which later tells them
// which source a response was built from.
void setFix(GnssFix& f, float lat, int sec) {
  f.rmcValid = 1;
  f.ggaValid = 1;
  f.time = GnssTime{sec, 0, 12, 1, 2, 126, 0, 0, 0};
  f.latitude = lat;
  f.longitude = -63.5f;
  // Chosen so that cutting and rounding differ: the response must show 12, not 13.
  f.altitude = 12.9f;
  f.satellites = 9;
}

TEST_F(Handlers, LocationSources) {
  // No time at all: refused with 1.
  ASSERT_EQ(cdmHandleLocationRequest(&q, &r, 0), 1);
  const auto& m = r.payload.location_response;
  EXPECT_FALSE(m.success);
  EXPECT_EQ(codes(m.errors_count, m.errors), (std::vector<int>{1}));
  // A GNSS fix alone.
  setFix(gnssFixData, 44.5f, 7);
  r = meridia_tallow_tallow_message_t_init_zero;
  (void)cdmHandleLocationRequest(&q, &r, 0);
  EXPECT_TRUE(m.success);
  EXPECT_TRUE(m.has_gnss_fix);
  EXPECT_FALSE(m.has_apnt_fix);
  EXPECT_EQ(m.errors_count, 0u);
  EXPECT_EQ(m.gnss_fix.altitude, 12);
  EXPECT_FLOAT_EQ(static_cast<float>(m.gnss_fix.latitude), 44.5f);
  // A report with the APNT filter on takes the filtered fixes and starts a
  // new selection; a request at the same time takes the current ones.
  setFix(apntFixData, 44.6f, 8);
  // Latitudes 10 and 11 are far from the 44.5 and 44.6 of the current fixes, so one comparison
  // shows whether the filtered or the current fix was used.
  setFix(filteredGnssFixData, 10.0f, 9);
  setFix(filteredApntFixData, 11.0f, 9);
  rig().apntFilter = 1;
  rig().pfom = 9;
  r = meridia_tallow_tallow_message_t_init_zero;
  (void)cdmHandleLocationRequest(&q, &r, 0);
  EXPECT_FLOAT_EQ(static_cast<float>(m.apnt_fix.latitude), 44.6f);
  // The handler turns the PFOM into a text for the estimated error: 9 gives >5000m here, and
  // further down 3 gives <12m and 0 an empty text.
  EXPECT_STREQ(m.apnt_fix.epe, ">5000m");
  // Still valid after a request, because asking for the location must not use up the fix that is
  // being selected for the next report.
  EXPECT_EQ(filteredApntFixData.ggaValid, 1);
  // A global flag that makes the call count as a report, which also has no request to pass. It is
  // put back to 0 right after, or the later requests would take the filtered fixes, whose
  // selection has just been restarted.
  reportEventTriggered = 1;
  r = meridia_tallow_tallow_message_t_init_zero;
  (void)cdmHandleLocationRequest(nullptr, &r, 0);
  reportEventTriggered = 0;
  EXPECT_FLOAT_EQ(static_cast<float>(m.gnss_fix.latitude), 10.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(m.apnt_fix.latitude), 11.0f);
  EXPECT_EQ(filteredApntFixData.ggaValid, 0);
  // A PFOM whose EPE is 0 metres: no text.
  rig().pfom = 0;
  r = meridia_tallow_tallow_message_t_init_zero;
  (void)cdmHandleLocationRequest(&q, &r, 0);
  EXPECT_STREQ(m.apnt_fix.epe, "");
  rig().pfom = 3;
  r = meridia_tallow_tallow_message_t_init_zero;
  (void)cdmHandleLocationRequest(&q, &r, 0);
  EXPECT_STREQ(m.apnt_fix.epe, "<12m");
  expectEncodes();
}

TEST_F(Handlers, GnssFixNeedsATime) {
  ASSERT_EQ(cdmHandleGnssFixRequest(&q, &r, 0), 1);
  EXPECT_FALSE(r.payload.gnss_fix_response.success);
  EXPECT_EQ(codes(r.payload.gnss_fix_response.errors_count, r.payload.gnss_fix_response.errors),
            (std::vector<int>{1}));
  // The response's time comes from this value and not from the clock fields that setFix writes
  // into the fix.
  rig().fixTime = 1797000000;
  setFix(gnssFixData, 44.5f, 0);
  r = meridia_tallow_tallow_message_t_init_zero;
  (void)cdmHandleGnssFixRequest(&q, &r, 0);
  EXPECT_TRUE(r.payload.gnss_fix_response.success);
  EXPECT_EQ(r.payload.gnss_fix_response.fix.time, 1797000000u);
  EXPECT_EQ(r.payload.gnss_fix_response.fix.satellites, 9);
}

TEST_F(Handlers, SpoofTestsRunOnlyOverBleWithCan) {
  auto& t = q.payload.gnss_spoof_request;
  t.which_test = PB(gnss_spoof_request_t_gnss_spoof_tag);
  t.test.gnss_spoof.direction = static_cast<PB(spoof_direction_t)>(2);
  t.test.gnss_spoof.distance = 1000;
  ASSERT_EQ(cdmHandleGnssSpoofRequest(&q, &r, kCdmTransportSatellite), 1);
  // Success says that the request was valid, not that a test ran: over satellite the answer is the
  // same but the receiver gets no call.
  EXPECT_TRUE(r.payload.gnss_spoof_response.success);
  EXPECT_TRUE(rig().stlCalls.empty()) << "no test over satellite";
  (void)cdmHandleGnssSpoofRequest(&q, &r, kCdmTransportBle);
  EXPECT_EQ(rig().stlCalls, (std::vector<std::string>{"spoof 2 1000"}));
  // Stays 0 for the rest of the test, so the table below exercises validation without starting
  // anything on the receiver.
  rig().canFitted = 0;
  (void)cdmHandleGnssSpoofRequest(&q, &r, kCdmTransportBle);
  EXPECT_EQ(rig().stlCalls.size(), 1u) << "no test without a CAN transceiver";
  // Bounds and the receiver.
  struct {
    pb_size_t test;
    std::uint32_t value;
    std::uint8_t stl;
    // Code 1 stands for no receiver fitted and 2 for a value out of bounds. 10001 without a
    // receiver gives both, in that order, while a request that selects no test is accepted even
    // without one.
    std::vector<int> want;
  } const cases[] = {
      {PB(gnss_spoof_request_t_gnss_spoof_tag), 49, 1, {2}},
      {PB(gnss_spoof_request_t_gnss_spoof_tag), 10001, 0, {1, 2}},
      {PB(gnss_spoof_request_t_gnss_spoof_tag), 50, 1, {}},
      {PB(gnss_spoof_request_t_time_spoof_tag), 9, 1, {2}},
      {PB(gnss_spoof_request_t_time_spoof_tag), 240, 1, {}},
      {PB(gnss_spoof_request_t_gnss_jam_tag), 0, 0, {1}},
      {0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    rig().stlFitted = c.stl;
    t.which_test = c.test;
    t.test.gnss_spoof.distance = c.value;
    // The tests' parameters share a union, so the offset has to be written after the distance, or
    // the distance could overwrite it.
    if (c.test == PB(gnss_spoof_request_t_time_spoof_tag)) t.test.time_spoof.offset = c.value;
    r = meridia_tallow_tallow_message_t_init_zero;
    (void)cdmHandleGnssSpoofRequest(&q, &r, 0);
    const auto& m = r.payload.gnss_spoof_response;
    EXPECT_EQ(codes(m.errors_count, m.errors), c.want) << c.test << " " << c.value;
    EXPECT_EQ(m.success, c.want.empty());
  }
}

TEST_F(Handlers, StlKeyOnlyForTheFittedReceiver) {
  auto& k = q.payload.update_apnt_key_request;
  k.has_key = true;
  // The rig's receiver is STL-0042. One digit off must give code 2, and the key must not be passed
  // on.
  std::strcpy(k.key.serial_number, "STL-0041");
  std::strcpy(k.key.key, "K123");
  (void)cdmHandleUpdateStlKeyRequest(&q, &r, 0);
  EXPECT_EQ(codes(r.payload.update_apnt_key_response.errors_count,
                  r.payload.update_apnt_key_response.errors),
            (std::vector<int>{2}));
  EXPECT_TRUE(rig().stlCalls.empty());
  std::strcpy(k.key.serial_number, "STL-0042");
  r = meridia_tallow_tallow_message_t_init_zero;
  (void)cdmHandleUpdateStlKeyRequest(&q, &r, 0);
  EXPECT_TRUE(r.payload.update_apnt_key_response.success);
  EXPECT_EQ(rig().stlCalls, (std::vector<std::string>{"key STL-0042 K123"}));
}

// More refused entries than the response carries: the first four, and the
// response still encodes.
TEST_F(Handlers, RefusedOutputEntriesAreCappedAtTheMessagesMaximum) {
  auto& u = q.payload.update_io_value_request;
  // Six digital entries for channels that have no output mode, so six refusals. The list holds
  // four, and nanopb fails the whole encode when a count exceeds its array, so the handler must
  // stop counting at four.
  u.channels_count = 6;
  for (pb_size_t i = 0; i < 6; ++i) {
    u.channels[i].channel_index = i + 1;
    u.channels[i].which_value = PB(io_channel_request_t_digital_tag);
  }
  ASSERT_EQ(cdmHandleUpdateIoValueRequest(&q, &r, 0), 1);
  const auto& m = r.payload.update_io_value_response;
  EXPECT_FALSE(m.success);
  EXPECT_EQ(codes(m.errors_count, m.errors), (std::vector<int>{1, 1, 1, 1}));
  expectEncodes();
}

TEST_F(Handlers, IoValueListsTheAskedChannels) {
  rig().io[1].mode = kIoModeOutPwm;
  auto& v = q.payload.io_value_request;
  v.channels_count = 3;
  // Channel numbers on the wire start at 1, so 2 is io[1]. 0 and 41 name no channel and leave no
  // entry in the values.
  v.channels[0] = 2;
  v.channels[1] = 0;
  v.channels[2] = 41;
  ASSERT_EQ(cdmHandleIoValueRequest(&q, &r, 0), 1);
  const auto& m = r.payload.io_value_response;
  EXPECT_FALSE(m.success);
  EXPECT_EQ(m.time, 1797000000u);
  ASSERT_EQ(m.values_count, 1u);
  EXPECT_EQ(m.values[0].channel_index, 2u);
  EXPECT_EQ(m.values[0].channel_mode, PB(io_channel_mode_t_IO_CHANNEL_MODE_DIGITAL_OUT_PWM));
  EXPECT_EQ(codes(m.values[0].errors_count, m.values[0].errors), (std::vector<int>{1}));
  // The marks were cleared: a report now lists nothing.
  EXPECT_EQ(rig().io[1].report, 0);
  r = meridia_tallow_tallow_message_t_init_zero;
  (void)cdmHandleIoValueRequest(nullptr, &r, 0);
  EXPECT_EQ(r.payload.io_value_response.values_count, 0u);
}

// Each mode's value member, read from the channel model; all channels
// asked, so only the configured ones answer.
TEST_F(Handlers, IoValueByModeForAllChannels) {
  struct Case {
    std::uint8_t mode;
    pb_size_t tag;  // 0: no value, errors [1]
    float analog;
    std::uint32_t whole;  // digital state or count
  };
  const pb_size_t kDigital = PB(io_channel_value_t_digital_tag);
  const pb_size_t kAnalog = PB(io_channel_value_t_analog_tag);
  const pb_size_t kCount = PB(io_channel_value_t_count_tag);
  const Case cases[] = {
      {kIoModeDigitalInput, kDigital, 0, 3},  // input active
      {kIoModeInIntFalling, kDigital, 0, 2},  // input not active
      {kIoModeDigitalOutput, kDigital, 0, 2},
      {kIoModeOutConfirmed, kDigital, 0, 1},
      {kIoModeVoltageInput, kAnalog, 11.75f, 0},
      {kIoModeCurrentInput, kAnalog, 0.0125f, 0},
      {kIoModeCountChange, kCount, 0, 1234},
      {kIoModeOutOneShot, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    fresh();
    r = meridia_tallow_tallow_message_t_init_zero;
    q = meridia_tallow_tallow_message_t_init_zero;
    auto& ch = rig().io[2];
    ch.mode = c.mode;
    // An input reads 3 when active and 2 when not, so the wanted number is turned back into the
    // pin state: 3 sets 1, 2 sets 0. Outputs hand back opState as it is.
    ch.ipState = c.whole == 3 ? 1 : 0;
    // The cast keeps the low byte, which is enough for the states. For the count row it leaves 210
    // of 1234, and the full number must then come from pulses.
    ch.opState = static_cast<std::uint8_t>(c.whole);
    ch.volts = ch.amps = c.analog;
    ch.pulses = c.whole;
    q.payload.io_value_request.all_channels = true;
    ASSERT_EQ(cdmHandleIoValueRequest(&q, &r, 0), 1);
    const auto& m = r.payload.io_value_response;
    ASSERT_EQ(m.values_count, 1u);
    const auto& v = m.values[0];
    EXPECT_EQ(v.channel_index, 3u);
    // The wire enum and the channel model use the same numbers for these modes, so they compare
    // without a table.
    EXPECT_EQ(static_cast<int>(v.channel_mode), c.mode);
    EXPECT_EQ(m.success, c.tag != 0);
    if (c.tag == 0) {
      EXPECT_EQ(codes(v.errors_count, v.errors), (std::vector<int>{1}));
      continue;
    }
    EXPECT_EQ(v.errors_count, 0u);
    // Must stop the test on a mismatch, because the value read next is a union member that is
    // valid only under this tag.
    ASSERT_EQ(v.which_value, c.tag);
    if (c.tag == kDigital) {
      EXPECT_EQ(static_cast<std::uint32_t>(v.value.digital), c.whole);
    } else if (c.tag == kAnalog) {
      EXPECT_FLOAT_EQ(v.value.analog, c.analog);
    } else {
      EXPECT_EQ(v.value.count, c.whole);
    }
    expectEncodes();
  }
}

// A report (no request) lists only the channels the model flagged.
TEST_F(Handlers, IoValueReportListsTheFlaggedChannels) {
  // Configured but not flagged, so it must stay out of the report; io[3] is listed as channel 4
  // and its flag cleared, so that the next report does not repeat it.
  rig().io[0].mode = kIoModeCountRising;
  rig().io[3].mode = kIoModeVoltageInput;
  rig().io[3].report = 1;
  (void)cdmHandleIoValueRequest(nullptr, &r, 0);
  const auto& m = r.payload.io_value_response;
  ASSERT_EQ(m.values_count, 1u);
  EXPECT_EQ(m.values[0].channel_index, 4u);
  EXPECT_TRUE(m.success);
  EXPECT_EQ(rig().io[3].report, 0);
}

// Only digital values for outputs are applied; everything else is refused
// one error each, and one applied entry makes the response a success.
TEST_F(Handlers, OutputUpdateAppliesDigitalValuesToOutputsOnly) {
  rig().io[0].mode = kIoModeDigitalOutput;
  rig().io[1].mode = kIoModeDigitalInput;
  rig().io[2].mode = kIoModeOutConfirmed;
  auto& u = q.payload.update_io_value_request;
  // Appends a digital entry at the end of the list. The count starts at 0 because SetUp cleared
  // the request.
  const auto digital = [&](std::uint32_t ch, std::uint32_t state) {
    auto& c = u.channels[u.channels_count++];
    c.channel_index = ch;
    c.which_value = PB(io_channel_request_t_digital_tag);
    c.value.digital = static_cast<PB(io_digital_state_t)>(state);
  };
  digital(1, 2);    // applied
  digital(2, 2);    // an input
  // Channel 3 is an output, so it is the state 0 that gets this entry refused; the analog entry
  // after it is refused on the same channel for its kind of value.
  digital(3, 0);    // not a state
  {
    auto& c = u.channels[u.channels_count++];
    c.channel_index = 3;
    c.which_value = PB(io_channel_request_t_analog_tag);
    c.value.analog = 1.0f;
  }
  ASSERT_EQ(cdmHandleUpdateIoValueRequest(&q, &r, 0), 1);
  const auto& m = r.payload.update_io_value_response;
  EXPECT_TRUE(m.success);
  EXPECT_EQ(codes(m.errors_count, m.errors), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(rig().io[0].opState, 2);
  // No entry for channel 3 was applied, so it must still have the 1 it had in the fresh rig.
  EXPECT_EQ(rig().io[2].opState, 1);
  expectEncodes();
}

}  // namespace
