// The host library stand-in talking to the world's module model, with the
// test as the MCU's UART: what the terminal's BLE code will do, call by
// call, and what the phone sees of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ble_module.h"
#include "ble_phone.h"
#include "hal_sim.h"
#include "sl_bt_api.h"
#include "world.h"

namespace {

using sim::ble::Bytes;
using sim::ble::Module;
using world::kMs;
using world::kSec;
using world::Time;

// The UART between the stand-in and the model, on the world's clock: a
// receive waits (in virtual time) up to a second as the terminal's does.
struct Line {
  world::World* w = nullptr;
  Module* m = nullptr;
  // Each byte carries the time it arrives. rx() takes bytes from the front while ready() counts
  // them by time, so the queue has to stay in time order.
  std::deque<std::pair<Time, std::uint8_t>> toHost;
  unsigned reads = 0;

  std::size_t ready() const {
    std::size_t n = 0;
    for (const auto& [t, b] : toHost)
      if (t <= w->now()) ++n;
    return n;
  }
};
Line line;

void tx(uint32_t len, uint8_t* data) {
  const Time frame = hal_sim::frameTime(line.m->line);
  for (uint32_t i = 0; i < len; ++i)
    line.m->fromBoard(*line.w, line.w->now(), data[i], line.m->line);
  // Sending costs virtual time: the clock moves on by one frame per byte, and the module can
  // already queue its answer while it does.
  line.w->runUntil(line.w->now() + frame * len);
}
int32_t rx(uint32_t len, uint8_t* data) {
  ++line.reads;
  const Time until = line.w->now() + 1 * kSec;
  while (line.ready() < len && line.w->now() < until) line.w->runUntil(line.w->now() + 2 * kMs);
  std::uint32_t n = 0;
  while (n < len && line.ready() > 0) {
    data[n++] = line.toHost.front().second;
    line.toHost.pop_front();
  }
  return static_cast<int32_t>(n);
}
int32_t peek() {
  return static_cast<int32_t>(line.ready());
}

const uuid_128 kMgmtUuid = {{0x00, 0x00, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88,
                             0x88, 0x88, 0x00, 0x00}};
// Byte 0 tells the characteristics apart, and byte 1 set to 0x01 separates them all from the
// service, whose first two bytes are 0.
uuid_128 charUuid(std::uint8_t x) {
  uuid_128 u = kMgmtUuid;
  u.data[0] = x;
  u.data[1] = 0x01;
  return u;
}

class HostModule : public ::testing::Test {
 public:
  HostModule() : w(world::Options{}) {
    line = Line{};
    line.w = &w;
    line.m = &m;
    w.attach(Module::kUart, &m);
    m.onSend = [](Time t, std::uint8_t b) { line.toHost.emplace_back(t, b); };
    EXPECT_EQ(sl_bt_api_initialize_nonblock(tx, rx, peek), SL_STATUS_OK);
  }
  // Members are destroyed in reverse order, so the module goes before the world; detaching it
  // first keeps the world from holding a pointer to a dead device.
  ~HostModule() override { w.attach(Module::kUart, nullptr); }

  // ASSERT_TRUE leaves only this function. A test that calls run() goes on after a failure, though
  // it is still marked as failed.
  void run(Time d) { ASSERT_TRUE(w.runUntil(w.now() + d)); }
  void powerUp() {
    // The power pin is active low: false switches the module on. The reset pin is the other way
    // round, and true releases it.
    m.boardPinChanged(w, sim::ble::kPowerPin, false, w.now());
    m.boardPinChanged(w, sim::ble::kResetPin, true, w.now());
  }
  // The next event within `d`; its identifier, 0 for none.
  std::uint32_t nextEvent(Time d, sl_bt_msg_t* out = nullptr) {
    // Time advances in 5 ms steps only while nothing is pending. With d = 0 the clock stands still
    // and the call just pops what has already arrived, which the drain in connect() and the order
    // test use.
    const Time until = w.now() + d;
    sl_bt_msg_t msg{};
    while (!sl_bt_event_pending() && w.now() < until) run(5 * kMs);
    if (sl_bt_pop_event(&msg) != SL_STATUS_OK) return 0;
    if (out != nullptr) *out = msg;
    return SL_BT_MSG_ID(msg.header);
  }
  // Boots, builds the management service with its status and first data
  // characteristics, and advertises, as the terminal does at each boot.
  void bootAndBuild() {
    // The boot event has to come first, because a booting module has an empty database. The
    // handles learned below are valid until the next boot.
    powerUp();
    ASSERT_EQ(nextEvent(1 * kSec), sl_bt_evt_system_boot_id);
    uint16_t session = 0, service = 0;
    ASSERT_EQ(sl_bt_gattdb_new_session(&session), SL_STATUS_OK);
    ASSERT_EQ(
        sl_bt_gattdb_add_service(session, sl_bt_gattdb_primary_service,
                                 SL_BT_GATTDB_ADVERTISED_SERVICE, 16, kMgmtUuid.data, &service),
        SL_STATUS_OK);
    // Both status values start at 2, the idle state of the transfer: 1 announces a chunk and 2
    // says it was taken.
    const uint8_t two = 2;
    ASSERT_EQ(sl_bt_gattdb_add_uuid128_characteristic(session, service, 0x1A, 0, 0, charUuid(0x00),
                                                      sl_bt_gattdb_fixed_length_value, 1, 1, &two,
                                                      &moStatus),
              SL_STATUS_OK);
    ASSERT_EQ(sl_bt_gattdb_add_uuid128_characteristic(session, service, 0x1A, 0, 0, charUuid(0x01),
                                                      sl_bt_gattdb_fixed_length_value, 1, 1, &two,
                                                      &mtStatus),
              SL_STATUS_OK);
    // The first five rounds create 0x10 to 0x14 for MO and the other five 0x20 to 0x24 for MT.
    // Their values are user managed, with no length or initial value given, so each read or write
    // by the phone becomes a request that the host must answer.
    for (std::uint8_t i = 0; i < 10; ++i) {
      uint16_t* h = i < 5 ? &moData[i] : &mtData[i - 5];
      ASSERT_EQ(sl_bt_gattdb_add_uuid128_characteristic(
                    session, service, 0x0A, 0, 0,
                    charUuid(static_cast<std::uint8_t>(i < 5 ? 0x10 + i : 0x20 + i - 5)),
                    sl_bt_gattdb_user_managed_value, 0, 0, nullptr, h),
                SL_STATUS_OK);
    }
    moData1 = moData[0];
    mtData1 = mtData[0];
    ASSERT_EQ(sl_bt_gattdb_start_service(session, service), SL_STATUS_OK);
    ASSERT_EQ(sl_bt_gattdb_commit(session), SL_STATUS_OK);
    // Looking a characteristic up by UUID must give the same handle as adding it did; this is done
    // after the commit, when the database is complete.
    uint16_t found = 0;
    const uuid_128 u = charUuid(0x20);
    ASSERT_EQ(sl_bt_gatt_server_find_attribute(service, 16, u.data, &found), SL_STATUS_OK);
    EXPECT_EQ(found, mtData1);
    ASSERT_EQ(sl_bt_advertiser_create_set(&set), SL_STATUS_OK);
    ASSERT_EQ(sl_bt_legacy_advertiser_generate_data(set, sl_bt_advertiser_general_discoverable),
              SL_STATUS_OK);
    ASSERT_EQ(sl_bt_legacy_advertiser_start(set, sl_bt_legacy_advertiser_connectable),
              SL_STATUS_OK);
    ASSERT_TRUE(m.advertising());
  }
  // The phone connects; the host sees the link open and takes its handle.
  void connect(std::uint16_t mtu) {
    ASSERT_TRUE(m.phone().connect(w, mtu));
    sl_bt_msg_t e{};
    ASSERT_EQ(nextEvent(1 * kSec, &e), sl_bt_evt_connection_opened_id);
    // The module assigns the connection handle, and later calls have to name it; a different one
    // is refused as invalid.
    conn = e.data.evt_connection_opened.connection;
    EXPECT_NE(conn, 0);
    // Discovery raises events of its own. They are given a second to finish and are then thrown
    // away, so that a test starts with an empty queue and sees only what it causes itself.
    run(1 * kSec);  // discovery
    while (nextEvent(0) != 0) {
    }
    ASSERT_NE(m.phone().log().find("discovered 1 services 12 characteristics"), std::string::npos)
        << m.phone().log();
  }
  // Events up to `id` (others dropped), within `d`.
  bool eventUntil(std::uint32_t id, Time d, sl_bt_msg_t* out = nullptr) {
    const Time until = w.now() + d;
    // Each round passes on only the time that remains, so unrelated events cannot stretch the
    // limit. They do overwrite *out, which holds the wanted event only when the result is true.
    while (w.now() < until)
      if (nextEvent(until - w.now(), out) == id) return true;
    return false;
  }

  world::World w;
  Module m;
  uint16_t moStatus = 0, mtStatus = 0, moData1 = 0, mtData1 = 0;
  uint16_t moData[5] = {}, mtData[5] = {};
  uint8_t set = 0xFF, conn = 0;
};

TEST_F(HostModule, BootsOnlyWithPowerAndResetReleased) {
  m.boardPinChanged(w, sim::ble::kPowerPin, false, w.now());
  // A second is more than enough for a boot, so a module that ignored its reset line would be
  // caught here.
  run(1 * kSec);
  EXPECT_EQ(m.power(), Module::Power::Off);  // still held in reset
  m.boardPinChanged(w, sim::ble::kResetPin, true, w.now());
  sl_bt_msg_t e{};
  EXPECT_EQ(nextEvent(Module::kBootTime + 100 * kMs, &e), sl_bt_evt_system_boot_id);
  EXPECT_EQ(e.data.evt_system_boot.major, 7);
  bd_addr a{};
  uint8_t type = 9;
  ASSERT_EQ(sl_bt_system_get_identity_address(&a, &type), SL_STATUS_OK);
  EXPECT_EQ(a.addr[0], m.identity.address[5]);  // least significant first
  EXPECT_EQ(a.addr[5], m.identity.address[0]);
  EXPECT_EQ(type, 0);
  // The reset line low again: off, and no answers.
  m.boardPinChanged(w, sim::ble::kResetPin, false, w.now());
  EXPECT_EQ(sl_bt_system_get_identity_address(&a, &type), SL_STATUS_TIMEOUT);
}

TEST_F(HostModule, AnswersTheApplicationsUserMessages) {
  powerUp();
  ASSERT_EQ(nextEvent(1 * kSec), sl_bt_evt_system_boot_id);
  uint8_t answer[17] = {};
  size_t n = 0;
  const uint8_t one = 1, two = 2, three = 3;
  // The 12 is the most the caller accepts, not the size it expects; the real size comes back in n.
  // The last call asks the same question with room for 4 and gets an error instead of a shortened
  // answer.
  ASSERT_EQ(sl_bt_user_message_to_target(1, &one, 12, &n, answer), SL_STATUS_OK);
  ASSERT_EQ(n, 12u);
  EXPECT_EQ(answer[0], 2);
  EXPECT_EQ(answer[4], 4);
  EXPECT_EQ(answer[8], 1);
  ASSERT_EQ(sl_bt_user_message_to_target(1, &two, 17, &n, answer), SL_STATUS_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), n), "BRD4314A");
  EXPECT_EQ(sl_bt_user_message_to_target(1, &three, 17, &n, answer), SL_STATUS_INVALID_PARAMETER);
  // An answer longer than the caller takes is refused, not cut.
  EXPECT_EQ(sl_bt_user_message_to_target(1, &one, 4, &n, answer), SL_STATUS_WOULD_OVERFLOW);
}

TEST_F(HostModule, DatabaseHandlesAndLocalValues) {
  bootAndBuild();
  // One service and twelve characteristics: two for status and ten for data.
  ASSERT_EQ(m.database().size(), 13u);
  EXPECT_TRUE(m.database()[0].service);
  // Declaration, value and configuration per notifying characteristic.
  EXPECT_EQ(moStatus, 3);
  EXPECT_EQ(mtStatus, 6);
  EXPECT_EQ(moData1, 9);
  EXPECT_EQ(mtData1, 19);
  uint8_t v = 0;
  size_t n = 0;
  ASSERT_EQ(sl_bt_gatt_server_read_attribute_value(moStatus, 0, 1, &n, &v), SL_STATUS_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(v, 2);
  const uint8_t one = 1;
  ASSERT_EQ(sl_bt_gatt_server_write_attribute_value(moStatus, 0, 1, &one), SL_STATUS_OK);
  ASSERT_EQ(sl_bt_gatt_server_read_attribute_value(moStatus, 0, 1, &n, &v), SL_STATUS_OK);
  EXPECT_EQ(v, 1);
  // A user-managed value lives in the host: the module has none to read.
  EXPECT_NE(sl_bt_gatt_server_read_attribute_value(moData1, 0, 20, &n, &v), SL_STATUS_OK);
  uint16_t h = 0;
  // No characteristic was built with 0x77, so this lookup has to fail instead of returning a
  // neighbour.
  const uuid_128 none = charUuid(0x77);
  EXPECT_EQ(sl_bt_gatt_server_find_attribute(1, 16, none.data, &h), SL_STATUS_NOT_FOUND);
  // A module boot forgets it all: the host builds it again.
  m.boardPinChanged(w, sim::ble::kResetPin, false, w.now());
  // Pulling the reset line low and letting it go is enough for a new boot; the power pin stays as
  // it is.
  m.boardPinChanged(w, sim::ble::kResetPin, true, w.now());
  ASSERT_EQ(nextEvent(1 * kSec), sl_bt_evt_system_boot_id);
  EXPECT_TRUE(m.database().empty());
  EXPECT_FALSE(m.advertising());
}

TEST_F(HostModule, PhoneLinkRelaysOperationsAtTheLinksPace) {
  bootAndBuild();
  connect(247);
  EXPECT_FALSE(m.advertising());  // a connection ends advertising
  ASSERT_EQ(sl_bt_connection_set_parameters(conn, 24, 40, 0, 200, 0, 0xFFFF), SL_STATUS_OK);
  sl_bt_msg_t e{};
  ASSERT_TRUE(eventUntil(sl_bt_evt_connection_parameters_id, 2 * kSec, &e));
  EXPECT_EQ(e.data.evt_connection_parameters.interval, 24);
  EXPECT_EQ(m.link().mtu, 247);
  // conn + 1 names no open link, and the command must report that rather than apply to the one
  // link there is.
  EXPECT_EQ(sl_bt_connection_set_parameters(conn + 1, 24, 40, 0, 200, 0, 0xFFFF),
            SL_STATUS_INVALID_HANDLE);

  // A write of a user-managed value waits for the host's answer.
  Module::Link link = m.link();
  // The time is noted before the write is handed to the phone, so that the difference covers the
  // wait for the connection event.
  const Time asked = w.now();
  m.phone().write(w, mtData1, Bytes{'h', 'i'}, "mt-data1");
  ASSERT_TRUE(eventUntil(sl_bt_evt_gatt_server_user_write_request_id, 1 * kSec, &e));
  const Time arrived = w.now();
  const auto& wr = e.data.evt_gatt_server_user_write_request;
  EXPECT_EQ(wr.characteristic, mtData1);
  EXPECT_EQ(wr.value.len, 2);
  EXPECT_EQ(wr.value.data[1], 'i');
  // At a connection event, not before.
  EXPECT_LE(arrived - asked, Time{link.interval} * 1250 + 10 * kMs);
  // The host has seen the request but not answered it, so the phone must not report a result yet.
  EXPECT_EQ(m.phone().log().find("write mt-data1"), std::string::npos);
  // The closing 0 is the ATT error code for success. This answer is what completes the write on
  // the phone's side.
  ASSERT_EQ(sl_bt_gatt_server_send_user_write_response(conn, mtData1, 0), SL_STATUS_OK);
  run(100 * kMs);
  EXPECT_NE(m.phone().log().find("write mt-data1 ok"), std::string::npos);
  // A second answer to the same request has nothing to answer.
  EXPECT_EQ(sl_bt_gatt_server_send_user_write_response(conn, mtData1, 0), SL_STATUS_INVALID_STATE);

  // Reads: the host's answer, cut to what one PDU holds.
  m.phone().read(w, moData1, "mo-data1");
  ASSERT_TRUE(eventUntil(sl_bt_evt_gatt_server_user_read_request_id, 1 * kSec, &e));
  EXPECT_EQ(e.data.evt_gatt_server_user_read_request.att_opcode, SL_BT_ATT_READ_REQUEST);
  const uint8_t data[3] = {1, 2, 3};
  uint16_t sent = 0;
  ASSERT_EQ(sl_bt_gatt_server_send_user_read_response(conn, moData1, 0, 3, data, &sent),
            SL_STATUS_OK);
  // The three bytes fit easily into an MTU of 247, so none are cut and the count equals what was
  // offered.
  EXPECT_EQ(sent, 3);
  run(100 * kMs);
  EXPECT_NE(m.phone().log().find("read mo-data1 hex:010203"), std::string::npos);

  // Notifications go only to a subscriber.
  const uint8_t one = 1;
  EXPECT_EQ(sl_bt_gatt_server_send_notification(conn, moStatus, 1, &one), SL_STATUS_INVALID_STATE);
  m.phone().subscribe(w, moStatus, "mo-status");
  // The phone subscribes by writing the configuration descriptor, which the host learns from this
  // event; flag 1 stands for notifications. The same call that failed just above then succeeds.
  ASSERT_TRUE(eventUntil(sl_bt_evt_gatt_server_characteristic_status_id, 1 * kSec, &e));
  EXPECT_EQ(e.data.evt_gatt_server_characteristic_status.client_config_flags, 1);
  ASSERT_EQ(sl_bt_gatt_server_send_notification(conn, moStatus, 1, &one), SL_STATUS_OK);
  run(100 * kMs);
  EXPECT_NE(m.phone().log().find("notify mo-status hex:01"), std::string::npos);

  // A status written by the phone stays in the module and is told.
  m.phone().write(w, mtStatus, Bytes{1}, "mt-status");
  ASSERT_TRUE(eventUntil(sl_bt_evt_gatt_server_attribute_value_id, 1 * kSec, &e))
      << m.phone().log() << m.log();
  EXPECT_EQ(e.data.evt_gatt_server_attribute_value.attribute, mtStatus);
  uint8_t v = 0;
  size_t n = 0;
  ASSERT_EQ(sl_bt_gatt_server_read_attribute_value(mtStatus, 0, 1, &n, &v), SL_STATUS_OK);
  EXPECT_EQ(v, 1);
  // A fixed-length value of the wrong length is the module's own refusal.
  m.phone().write(w, mtStatus, Bytes{1, 1}, "mt-status");
  run(200 * kMs);
  // 0x0d is the ATT error for an invalid value length. The characteristic is fixed at one byte, so
  // the two-byte write fails without the host being asked.
  EXPECT_NE(m.phone().log().find("write mt-status error 0x0d"), std::string::npos);

  // The host closes the link: the phone sees it go, advertising is the
  // host's to restart.
  ASSERT_EQ(sl_bt_connection_close(conn), SL_STATUS_OK);
  // Closing is only requested by the command; the event confirms it, and the phone's state is
  // looked at after that.
  ASSERT_TRUE(eventUntil(sl_bt_evt_connection_closed_id, 1 * kSec, &e));
  EXPECT_EQ(e.data.evt_connection_closed.connection, conn);
  EXPECT_FALSE(m.phone().connected());
}

TEST_F(HostModule, UnansweredRequestStallsThePhoneUntilAttTimesOut) {
  bootAndBuild();
  connect(0);
  EXPECT_EQ(m.link().mtu, Module::kDefaultMtu);
  m.phone().read(w, moData1, "mo-data1");
  ASSERT_TRUE(eventUntil(sl_bt_evt_gatt_server_user_read_request_id, 1 * kSec));
  // The read request is left without an answer on purpose. Running one second past the limit makes
  // the phone give up, count one stall and drop the link.
  run(Module::kAttTimeout + 1 * kSec);
  EXPECT_EQ(m.attStalls(), 1u);
  EXPECT_FALSE(m.phone().connected());
  EXPECT_TRUE(eventUntil(sl_bt_evt_connection_closed_id, 1 * kSec));
}

TEST_F(HostModule, ReadAnswersAreCutToOnePdu) {
  bootAndBuild();
  connect(0);  // no exchange: 23
  const uint8_t thirty[30] = {};
  struct Case {
    std::uint8_t opcode;
    std::uint16_t sent;
  };
  // Thirty bytes are offered each time. At MTU 23 a read response has a one-byte header, leaving
  // 22. A read by type response also spends one byte on a length and two on the handle, leaving
  // 19.
  for (const Case c :
       {Case{SL_BT_ATT_READ_REQUEST, 22}, Case{SL_BT_ATT_READ_BY_TYPE_REQUEST, 19}}) {
    m.phone().read(w, moData1, "mo-data1", c.opcode);
    sl_bt_msg_t e{};
    ASSERT_TRUE(eventUntil(sl_bt_evt_gatt_server_user_read_request_id, 1 * kSec, &e));
    EXPECT_EQ(e.data.evt_gatt_server_user_read_request.att_opcode, c.opcode);
    uint16_t sent = 0;
    ASSERT_EQ(sl_bt_gatt_server_send_user_read_response(conn, moData1, 0, 30, thirty, &sent),
              SL_STATUS_OK);
    EXPECT_EQ(sent, c.sent);
    // The answer needs time to reach the phone: a client may have only one request open at a time,
    // so the next read must wait for it.
    run(200 * kMs);
  }
  // A blob read carries its offset.
  m.phone().read(w, moData1, "mo-data1", SL_BT_ATT_READ_BLOB_REQUEST, 25);
  sl_bt_msg_t e{};
  ASSERT_TRUE(eventUntil(sl_bt_evt_gatt_server_user_read_request_id, 1 * kSec, &e));
  EXPECT_EQ(e.data.evt_gatt_server_user_read_request.offset, 25);
  // A non-zero error code refuses the read, so there is no data to pass and the count of sent
  // bytes is not asked for. Code 0x07, invalid offset, must reach the phone unchanged.
  ASSERT_EQ(sl_bt_gatt_server_send_user_read_response(conn, moData1, SL_BT_ATT_ERR_INVALID_OFFSET,
                                                      0, nullptr, nullptr),
            SL_STATUS_OK);
  run(200 * kMs);
  EXPECT_NE(m.phone().log().find("read mo-data1 error 0x07"), std::string::npos);
}

TEST_F(HostModule, FaultsOnTheLineEndInATimeOutOrAnErrorAndTheNextCommandWorks) {
  powerUp();
  ASSERT_EQ(nextEvent(1 * kSec), sl_bt_evt_system_boot_id);
  struct Case {
    const char* what;
    std::function<void()> fault;
    sl_status_t expected;
  };
  // Faults on a single command are keyed by its identifier, which is looked up by name here.
  const auto ask = *sim::ble::commandByName("system_get_identity_address");
  const Case cases[] = {
      {"dropped response", [&] { m.faults.dropNext[ask] = 1; }, SL_STATUS_TIMEOUT},
      {"command error", [&] { m.faults.errorNext[0] = 0x0181; }, 0x0181},
      {"truncated response", [&] { m.faults.truncateNext = 1; }, SL_STATUS_TIMEOUT},
      {"noise before the response",
       [&] {
         m.sendRaw(w, Bytes{0x00, 0x55, 0xFF, 0xA1, 0x13});
       },
       SL_STATUS_OK},
  };
  for (const Case& c : cases) {
    c.fault();
    // The counters run on from command to command, so a timeout is recognised by the difference to
    // this snapshot and not by an absolute number.
    const auto before = sl_bt_host::counters();
    bd_addr a{};
    uint8_t type = 0;
    EXPECT_EQ(sl_bt_system_get_identity_address(&a, &type), c.expected) << c.what;
    if (c.expected == SL_STATUS_TIMEOUT) {
      EXPECT_EQ(sl_bt_host::counters().timeouts, before.timeouts + 1) << c.what;
    }
    // Whatever part of the fault was not used up is removed, so that the two commands below meet
    // an undisturbed line and test only the recovery.
    m.faults = {};
    // A late or cut response does not answer the next command.
    uint16_t session = 0;
    EXPECT_EQ(sl_bt_gattdb_new_session(&session), SL_STATUS_OK) << c.what;
    EXPECT_EQ(sl_bt_gattdb_commit(session), SL_STATUS_OK) << c.what;
  }
  EXPECT_GT(sl_bt_host::counters().garbageBytes, 0u);
  // Silent: every command times out, no event comes.
  m.faults.silent = true;
  bd_addr a{};
  // The address type may be left out by passing a null pointer. The same call must work again once
  // the module answers, without another initialisation.
  EXPECT_EQ(sl_bt_system_get_identity_address(&a, nullptr), SL_STATUS_TIMEOUT);
  m.faults.silent = false;
  EXPECT_EQ(sl_bt_system_get_identity_address(&a, nullptr), SL_STATUS_OK);
  // An event the host has no name for is popped as it came.
  m.sendUnknownEvent(w);
  const std::uint32_t id = nextEvent(1 * kSec);
  EXPECT_EQ(id, bgapi::eventId(0x55, 0x07));
}

TEST_F(HostModule, EventsWaitingBehindAResponseKeepTheirOrder) {
  bootAndBuild();
  ASSERT_TRUE(m.phone().connect(w, 100));
  run(500 * kMs);  // opened, parameters, PHY, features, MTU: all waiting
  bd_addr a{};
  ASSERT_EQ(sl_bt_system_get_identity_address(&a, nullptr), SL_STATUS_OK);
  const std::uint32_t order[] = {sl_bt_evt_connection_opened_id, sl_bt_evt_connection_parameters_id,
                                 sl_bt_evt_connection_phy_status_id,
                                 sl_bt_evt_connection_remote_used_features_id,
                                 sl_bt_evt_gatt_mtu_exchanged_id};
  // With no time allowed the clock does not move, so each event must already have been waiting,
  // and in just this order.
  for (std::uint32_t id : order) EXPECT_EQ(nextEvent(0), id);
}

// The terminal's side of the chunked transfer, as small as it can be: five
// data values each way and the two status characteristics.
struct MiniTerminal {
  explicit MiniTerminal(HostModule& test) : t(test) {}
  HostModule& t;
  Bytes mo[5], mt[5];
  std::vector<Bytes> chunksIn;  // what the phone wrote, chunk by chunk
  std::deque<Bytes> chunksOut;
  // True from the moment a chunk is announced until the phone writes 2 to the MO status. Meanwhile
  // offer() does nothing, so the pieces cannot change while the phone is still reading them.
  bool offered = false;

  void offer() {
    if (offered || chunksOut.empty()) return;
    const Bytes c = chunksOut.front();
    chunksOut.pop_front();
    // All five are emptied first, because a short chunk fills only some of them: 52 bytes become
    // 20, 20 and 12, and the other two must read as empty. A chunk may hold at most 100 bytes, as
    // there are five pieces of 20.
    for (auto& v : mo) v.clear();
    for (std::size_t at = 0, i = 0; at < c.size(); at += 20, ++i)
      mo[i].assign(c.begin() + at, c.begin() + std::min(c.size(), at + 20));
    const uint8_t one = 1;
    // The status value is set before the notification goes out, so a phone that reads it on being
    // notified finds the same 1.
    ASSERT_EQ(sl_bt_gatt_server_write_attribute_value(t.moStatus, 0, 1, &one), SL_STATUS_OK);
    ASSERT_EQ(sl_bt_gatt_server_send_notification(t.conn, t.moStatus, 1, &one), SL_STATUS_OK);
    offered = true;
  }
  int index(const uint16_t* hs, uint16_t h) {
    for (int i = 0; i < 5; ++i)
      if (hs[i] == h) return i;
    return -1;
  }
  void serve(Time d) {
    // Events are handled until the time is up, with waits of at most 100 ms, so a quiet link does
    // not end the loop early. A failed ASSERT leaves serve() but not the test that called it.
    const Time until = t.w.now() + d;
    while (t.w.now() < until) {
      sl_bt_msg_t e{};
      if (t.nextEvent(100 * kMs, &e) == 0) continue;
      const std::uint32_t id = SL_BT_MSG_ID(e.header);
      if (id == sl_bt_evt_gatt_server_user_write_request_id) {
        const auto& r = e.data.evt_gatt_server_user_write_request;
        const int i = index(t.mtData, r.characteristic);
        ASSERT_GE(i, 0);
        // The piece is stored before the write is answered: the answer lets the phone go on, and
        // its final status write must find every piece in place.
        mt[i].assign(r.value.data, r.value.data + r.value.len);
        ASSERT_EQ(sl_bt_gatt_server_send_user_write_response(t.conn, r.characteristic, 0),
                  SL_STATUS_OK);
      } else if (id == sl_bt_evt_gatt_server_user_read_request_id) {
        const auto& r = e.data.evt_gatt_server_user_read_request;
        const int i = index(t.moData, r.characteristic);
        ASSERT_GE(i, 0);
        // The whole piece is handed over regardless of the offset; at 20 bytes it fits into one
        // answer, so no further blob reads are needed.
        ASSERT_EQ(sl_bt_gatt_server_send_user_read_response(t.conn, r.characteristic, 0,
                                                            mo[i].size(), mo[i].data(), nullptr),
                  SL_STATUS_OK);
      } else if (id == sl_bt_evt_gatt_server_attribute_value_id) {
        const auto& a = e.data.evt_gatt_server_attribute_value;
        // A 1 written to the MT status says that the chunk is complete. The pieces are joined in
        // index order and emptied for the next chunk, and only then does the 2 invite the phone to
        // send more.
        if (a.attribute == t.mtStatus && a.value.data[0] == 1) {
          Bytes chunk;
          for (auto& v : mt) chunk.insert(chunk.end(), v.begin(), v.end()), v.clear();
          chunksIn.push_back(chunk);
          const uint8_t two = 2;
          ASSERT_EQ(sl_bt_gatt_server_write_attribute_value(t.mtStatus, 0, 1, &two), SL_STATUS_OK);
          ASSERT_EQ(sl_bt_gatt_server_send_notification(t.conn, t.mtStatus, 1, &two), SL_STATUS_OK);
        } else if (a.attribute == t.moStatus && a.value.data[0] == 2) {
          // The phone wrote 2 to the MO status and has thus taken the chunk, so the pieces are
          // free and the next one can be offered at once.
          offered = false;
          offer();
        }
      }
    }
  }
};

TEST_F(HostModule, ManagementClientFramesChunksAndReassembles) {
  bootAndBuild();
  connect(247);
  MiniTerminal term(*this);
  // 248 envelope bytes and the CRC: a 250-byte stored message, 252 framed.
  Bytes stored(248);
  // Multiplying by 7 gives a pattern that does not repeat within the 248 bytes, so pieces lost or
  // put in the wrong order change the result.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint16_t crc = sim::ble::crc16(stored);
  // The CRC goes after the envelope, high byte first.
  stored.push_back(static_cast<std::uint8_t>(crc >> 8));
  stored.push_back(static_cast<std::uint8_t>(crc));
  m.phone().sendMessage(w, stored);
  term.serve(5 * kSec);
  // Two length bytes and 250 stored bytes make 252, which travel as 100, 100 and 52.
  ASSERT_EQ(term.chunksIn.size(), 3u);
  EXPECT_EQ(term.chunksIn[0].size(), 100u);
  EXPECT_EQ(term.chunksIn[1].size(), 100u);
  EXPECT_EQ(term.chunksIn[2].size(), 52u);
  EXPECT_EQ(term.chunksIn[0][0], 0x00);
  EXPECT_EQ(term.chunksIn[0][1], 248);  // the length without the CRC
  EXPECT_EQ(term.chunksIn[0][2], stored[0]);

  // The answer: 2 + 98, 100 and 52 bytes, taken piece by piece.
  Bytes framed{0x00, 248};
  // The frame has the same form as the one the phone sent: the length without the CRC, then the
  // envelope and the CRC.
  framed.insert(framed.end(), stored.begin(), stored.end());
  for (std::size_t at = 0; at < framed.size(); at += 100)
    term.chunksOut.emplace_back(framed.begin() + at,
                                framed.begin() + std::min(framed.size(), at + 100));
  const Time start = w.now();
  // The first chunk is offered by hand; the following ones are offered by serve() each time the
  // phone confirms one. The loop stops at ten seconds if the message never completes.
  term.offer();
  while (m.phone().messages().empty() && w.now() - start < 10 * kSec) term.serve(100 * kMs);
  ASSERT_EQ(m.phone().messages().size(), 1u);
  EXPECT_EQ(m.phone().messages()[0], stored);
  EXPECT_NE(m.phone().log().find("crc ok"), std::string::npos);
  // A disconnection mid-message loses the part taken; the next phone
  // starts afresh.
  term.chunksOut.assign({Bytes(framed.begin(), framed.begin() + 100)});
  // Only the first of the three chunks is offered, 98 of 250 stored bytes, so the phone is left
  // waiting in the middle of a message when the link goes.
  term.offer();
  term.serve(1 * kSec);
  m.phone().disconnect(w);
  run(500 * kMs);
  EXPECT_FALSE(m.phone().connected());
  // Still the one message from before: the part received must not be reported as a message of its
  // own.
  EXPECT_EQ(m.phone().messages().size(), 1u);
}

}  // namespace
