// The management dispatcher in-process on the virtual clock: the request
// routine over stored frames, the satellite and BLE tasks, the start-up
// event, the report events and the restart sequencing.
#include <gtest/gtest.h>

#include <cstring>

#include "FreeRTOS.h"
#include "Tavik-CDM.h"
#include "core/freertos-locks.h"
#include "core/task-map.h"
#include "io/Tavik-Disc-Io.h"
#include "rig.h"
#include "rtos_sim.h"

namespace {

using namespace mgmt_rig;
using Msg = meridia_tallow_tallow_message_t;

#define TAG(member) meridia_tallow_tallow_message_t_##member##_tag

Msg request(std::uint64_t id, pb_size_t tag) {
  Msg m = meridia_tallow_tallow_message_t_init_zero;
  m.id = id;
  m.which_payload = tag;
  return m;
}

std::size_t heapFree() {
  return rtos_sim::heapStats().freeBytes;
}

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh();
    onTask([] { cdmHandleSem = osSemaphoreNew(1, 1, nullptr); });
  }

  // Runs the request routine on a task for one stored frame; the response
  // record is kept in `out` when a response is to be sent.
  std::uint32_t handle(const Bytes& payload, std::uint8_t transport = 0,
                       std::uint32_t outputSize = kCdmFrameBytes) {
    std::uint32_t n = 0;
    EXPECT_TRUE(onTask([&] {
      MsgRecord* req = record(payload);
      MsgRecord* resp = msgUtil_createMsg(kCdmFrameBytes, 1, kCdmFrameBytes);
      const std::size_t before = heapFree();
      n = cmdHandleMessage(req, resp, outputSize, transport);
      EXPECT_EQ(heapFree(), before) << "the routine's envelopes were not freed";
      drop(req);
      if (n != 0) {
        out = stored(resp);
        callback = resp->callback;
      }
      drop(resp);
    }));
    return n;
  }

  Bytes out;
  MsgOutcomeCallback callback = nullptr;
};

TEST_F(Dispatcher, AnswersWithTheRequestsIdAndAValidFrame) {
  const std::uint32_t n = handle(frame(request(0x1122334455667788ULL, TAG(update_lan_request))));
  ASSERT_GT(n, 0u);
  ASSERT_EQ(out.size(), n + 2);
  EXPECT_EQ(crc16(out.data(), out.size()), 0) << "CRC of an intact frame is 0";
  Msg m;
  ASSERT_TRUE(decodeFrame(out, m));
  EXPECT_EQ(m.id, 0x1122334455667788ULL);
  ASSERT_EQ(m.which_payload, TAG(update_lan_response));
  EXPECT_FALSE(m.payload.update_lan_response.success);
  ASSERT_EQ(m.payload.update_lan_response.errors_count, 1u);
  EXPECT_EQ(m.payload.update_lan_response.errors[0], 9);
}

// Frames that get no response at all.
TEST_F(Dispatcher, SilentOnFramesItDoesNotAnswer) {
  Msg grain = request(5, TAG(grain_request));
  Msg response = request(6, TAG(reboot_response));
  Msg event = request(0, TAG(startup_event));
  Msg none = request(7, 0);
  Bytes truncated = frame(request(8, TAG(indicate_request)));
  truncated.erase(truncated.begin() + 2, truncated.end() - 2);  // tag, length and CRC
  const struct {
    const char* name;
    Bytes frame;
  } kCases[] = {
      {"crc only", {0x12, 0x34}},
      {"one byte", {0x08}},
      {"empty", {}},
      {"undecodable", {0x12, 0x05, 0x01, 0x00, 0x00}},
      {"truncated payload", truncated},
      {"grain request", frame(grain)},
      {"a response", frame(response)},
      {"an event", frame(event)},
      {"no payload", frame(none)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handle(c.frame), 0u);
  }
}

// The envelope is encoded into the buffer less the CRC's two bytes, so the
// CRC always lands inside the buffer.
TEST_F(Dispatcher, EncodeLeavesRoomForTheCrc) {
  const Bytes req = frame(request(1, TAG(lan_request)));
  const std::uint32_t n = handle(req);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(handle(req, 0, n + 2), n);
  EXPECT_EQ(handle(req, 0, n + 1), 0u) << "an envelope that leaves no room for its CRC is not sent";
}

// A response sent to the terminal as large as the envelope gets is decoded
// into the routine's heap envelope without running past it.
TEST_F(Dispatcher, LargestEnvelopeDecodesInsideItsAllocation) {
  static Msg big;
  big = request(3, TAG(config_response));
  auto& c = big.payload.config_response.config;
  big.payload.config_response.has_config = true;
  c.has_io = c.has_firewall = c.has_lan = true;
  c.io.io_chans_count = 40;
  for (auto& ch : c.io.io_chans) {
    ch.channel_index = 40;
    ch.which_settings = meridia_tallow_tallow_io_channel_t_internal_tag;
    ch.settings.internal.threshold = 1.5f;
  }
  c.firewall.outbound_rules_count = 30;
  c.firewall.inbound_rules_count = 20;
  for (auto& r : c.firewall.outbound_rules) {
    std::strcpy(r.address, "192.168.100.200");
    r.port_first = r.port_last = r.rate_limit = 65535;
  }
  for (auto& r : c.firewall.inbound_rules) {
    std::strcpy(r.address, "192.168.100.201");
    r.port_first = r.port_last = 65535;
  }
  const Bytes f = frame(big);
  ASSERT_GT(f.size(), 1500u);
  EXPECT_EQ(handle(f), 0u);
}

// A request much longer than the reader's piece of PSRAM is read whole, and
// one cut short inside a piece is not answered.
TEST_F(Dispatcher, LongRequestsAreReadWhole) {
  static Msg m;
  m = request(77, TAG(update_firewall_request));
  auto& fw = m.payload.update_firewall_request.firewall;
  m.payload.update_firewall_request.has_firewall = true;
  fw.inbound_rules_count = 20;
  for (auto& r : fw.inbound_rules) {
    std::strcpy(r.address, "10.20.30.40");
    r.port_first = 1000;
    r.port_last = 65000;
  }
  Bytes f = frame(m);
  ASSERT_GT(f.size(), 300u);
  ASSERT_GT(handle(f), 0u);
  Msg resp;
  ASSERT_TRUE(decodeFrame(out, resp));
  EXPECT_EQ(resp.id, 77u);
  EXPECT_EQ(resp.which_payload, TAG(update_firewall_response));
  f.erase(f.begin() + 200, f.end() - 2);
  EXPECT_EQ(handle(f), 0u);
}

TEST_F(Dispatcher, HeapExhaustedAnswersNothing) {
  const Bytes req = frame(request(1, TAG(indicate_request)));
  EXPECT_TRUE(onTask([&] {
    MsgRecord* r = record(req);
    MsgRecord* resp = msgUtil_createMsg(kCdmFrameBytes, 1, kCdmFrameBytes);
    rtos_sim::failNextAllocations(1);
    EXPECT_EQ(cmdHandleMessage(r, resp, kCdmFrameBytes, 0), 0u);
    EXPECT_EQ(cmdHandleMessage(nullptr, resp, kCdmFrameBytes, 0), 0u);
    EXPECT_GT(cmdHandleMessage(r, resp, kCdmFrameBytes, 0), 0u);
    drop(r);
    drop(resp);
  }));
}

// ---- the tasks ----

class Tasks : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override {
    onTask([] { cdmDeinit(); });
    for (MsgRecord* r : rig().mo) drop(r);
    for (MsgRecord* r : rig().moBle) drop(r);
    rig().mo.clear();
    rig().moBle.clear();
  }
  void start(bool provisioned = true) {
    rig().topicNdx = provisioned ? 3 : -1;
    onTask([] { cdmInit(); });
  }
  void queue(std::deque<MsgRecord*>& list, const Msg& m, std::uint32_t topic = 247) {
    onTask([&] {
      list.push_back(record(frame(m), topic));
      if (&list == &rig().cdm && rig().cdmNotify != nullptr) rig().cdmNotify();
    });
  }
  static Msg sent(const MsgRecord* r) {
    Msg m;
    EXPECT_TRUE(decodeFrame(stored(r), m));
    return m;
  }
};

TEST_F(Tasks, StartupEventOnceAfterProvisioningAndNothingBefore) {
  start(false);
  queue(rig().cdm, request(1, TAG(indicate_request)));
  runMs(5000);
  EXPECT_TRUE(rig().mo.empty()) << "nothing goes out before topic 247 is provisioned";
  EXPECT_EQ(rig().cdm.size(), 1u);
  EXPECT_EQ(cdmLocationReportEvent(), 0);
  EXPECT_EQ(cdmIoValueReportEvent(), 0);

  rig().topicNdx = 2;
  runMs(2000);
  ASSERT_EQ(rig().mo.size(), 2u);
  const Msg ev = sent(rig().mo[0]);
  EXPECT_EQ(ev.id, 0u);
  ASSERT_EQ(ev.which_payload, TAG(startup_event));
  const auto& sys = ev.payload.startup_event.system_info;
  EXPECT_STREQ(sys.serial_number, "T100.B7.00042");
  EXPECT_STREQ(sys.application.version, "01.02.03");
  EXPECT_STREQ(sys.modem_firmware.version, "4.5.6");
  EXPECT_STREQ(sys.ble_firmware.version, "07.04.12");
  EXPECT_TRUE(sys.ble_firmware.updatable);
  EXPECT_FALSE(sys.ble_firmware.updating);
  EXPECT_STREQ(sys.gnss_firmware.version, "SPG 05.10");
  EXPECT_FALSE(sys.gnss_firmware.updatable);
  EXPECT_EQ(sys.model, meridia_tallow_tallow_model_t_MODEL_APNT_0183);
  EXPECT_EQ(sys.mcu_temperature, 31u);
  EXPECT_EQ(sys.pcb_temperature, static_cast<std::uint32_t>(-4));
  EXPECT_STREQ(ev.payload.startup_event.modem_info.imei, "300534061234560");
  EXPECT_TRUE(ev.payload.startup_event.modem_info.messaging_provisioned);
  EXPECT_EQ(sent(rig().mo[1]).which_payload, TAG(indicate_response));
  EXPECT_EQ(rig().mo[1]->topic, 247u);

  runMs(5000);
  EXPECT_EQ(rig().mo.size(), 2u) << "the start-up event goes once";
}

TEST_F(Tasks, NoStartupEventWhenDisabled) {
  rig().startupEnabled = 0;
  start();
  runMs(3000);
  EXPECT_TRUE(rig().mo.empty());
}

// A temperature that is not a number never reaches the integer conversion.
TEST_F(Tasks, UnreadableTemperatureReportsZero) {
  rig().mcuTemp = std::numeric_limits<float>::quiet_NaN();
  rig().pcbTemp = -std::numeric_limits<float>::infinity();
  start();
  runMs(100);
  ASSERT_EQ(rig().mo.size(), 1u);
  const Msg ev = sent(rig().mo[0]);
  EXPECT_EQ(ev.payload.startup_event.system_info.mcu_temperature, 0u);
  EXPECT_EQ(ev.payload.startup_event.system_info.pcb_temperature, 0u);
}

TEST_F(Tasks, SatelliteRequestsAnsweredInListOrder) {
  rig().startupEnabled = 0;
  queue(rig().cdm, request(11, TAG(lan_request)));
  queue(rig().cdm, request(12, TAG(grain_request)));
  queue(rig().cdm, request(13, TAG(indicate_request)), 248);
  queue(rig().cdm, request(14, TAG(firewall_request)));
  start();
  runMs(200);
  EXPECT_TRUE(rig().cdm.empty()) << "every request is deleted, answered or not";
  ASSERT_EQ(rig().mo.size(), 2u);
  EXPECT_EQ(sent(rig().mo[0]).id, 11u);
  EXPECT_EQ(sent(rig().mo[0]).which_payload, TAG(lan_response));
  EXPECT_EQ(sent(rig().mo[1]).id, 14u);
  EXPECT_EQ(sent(rig().mo[1]).which_payload, TAG(firewall_response));
  EXPECT_EQ(rig().liveBlocks, 2u) << "only the two queued responses hold blocks";
}

TEST_F(Tasks, NoResponseRecordDropsTheRequestAfterAPause) {
  rig().startupEnabled = 0;
  queue(rig().cdm, request(1, TAG(indicate_request)));
  queue(rig().cdm, request(2, TAG(indicate_request)));
  rig().failCreates = 1;
  start();
  runMs(500);
  EXPECT_TRUE(rig().mo.empty()) << "the second waits out the pause";
  runMs(1000);
  ASSERT_EQ(rig().mo.size(), 1u);
  EXPECT_EQ(sent(rig().mo[0]).id, 2u);
}

TEST_F(Tasks, SatelliteRebootWaitsForDelivery) {
  rig().startupEnabled = 0;
  start();
  queue(rig().cdm, request(21, TAG(reboot_request)));
  runMs(100);
  ASSERT_EQ(rig().mo.size(), 1u);
  ASSERT_EQ(rig().mo[0]->callback, &cdmMoRebootAck);
  EXPECT_EQ(sent(rig().mo[0]).payload.reboot_response.success, true);
  runMs(60000);
  EXPECT_EQ(rig().reboots, 0u) << "an undelivered response never restarts the terminal";

  const std::uint64_t delivered = nowMs();
  rig().mo[0]->callback(7);
  runMs(9900);
  EXPECT_EQ(rig().reboots, 0u);
  runMs(200);
  ASSERT_EQ(rig().reboots, 1u);
  EXPECT_NEAR(static_cast<double>(rig().rebootTimesMs[0] - delivered), 10000.0, 20.0);
}

// A failed delivery cancels the reboot: the terminal keeps running, says so
// in its log, and a later response carries no reboot callback.
TEST_F(Tasks, FailedRebootDeliveryCancelsTheReboot) {
  rig().startupEnabled = 0;
  start();
  queue(rig().cdm, request(21, TAG(reboot_request)));
  runMs(100);
  ASSERT_EQ(rig().mo.size(), 1u);
  rig().mo[0]->callback(-7);
  runMs(30000);
  EXPECT_EQ(rig().reboots, 0u);
  EXPECT_EQ(pendingReboot, 0);
  ASSERT_EQ(rig().appLog.size(), 1u);
  EXPECT_NE(rig().appLog[0].find("Reboot cancelled"), std::string::npos);
  queue(rig().cdm, request(22, TAG(indicate_request)));
  runMs(100);
  ASSERT_EQ(rig().mo.size(), 2u);
  EXPECT_EQ(rig().mo[1]->callback, nullptr);
}

TEST_F(Tasks, BleRebootOneSecondAfterTheResponseIsQueued) {
  start(false);  // the BLE transport serves at once
  osThreadId_t ble = nullptr;
  onTask([&] { ble = taskMapCreate(TaskId::CdmBle); });
  queue(rig().mtBle, request(31, TAG(reboot_request)));
  runMs(50);
  ASSERT_EQ(rig().moBle.size(), 1u);
  const std::uint64_t queued = nowMs();
  EXPECT_EQ(rig().moBle[0]->callback, nullptr);
  EXPECT_EQ(sent(rig().moBle[0]).id, 31u);
  runMs(1100);
  ASSERT_EQ(rig().reboots, 1u);
  EXPECT_NEAR(static_cast<double>(rig().rebootTimesMs[0] - queued), 1000.0, 60.0);
  EXPECT_TRUE(rig().mtBle.empty());
  onTask([&] { osThreadTerminate(ble); });
}

// Report events only raise a flag: a caller never waits on the request a
// management task is handling.
TEST_F(Tasks, ReportEventsDoNotWaitForARequestInProgress) {
  rig().startupEnabled = 0;
  start();
  runMs(20);
  bool held = false;
  osThreadAttr_t attr{};
  attr.name = "holder";
  attr.stack_size = 2048;
  attr.priority = osPriorityNormal;
  static bool* heldFlag;
  heldFlag = &held;
  osThreadNew(
      [](void*) {
        MutexLock lock(cdmMsgMutex);
        *heldFlag = true;
        osDelay(10000);
        osThreadExit();
      },
      nullptr, &attr);
  runMs(1);
  ASSERT_TRUE(held);
  std::uint64_t took = ~0ULL;
  EXPECT_TRUE(onTask(
      [&] {
        const std::uint64_t t0 = nowMs();
        EXPECT_EQ(cdmLocationReportEvent(), 1);
        EXPECT_EQ(cdmIoValueReportEvent(), 1);
        took = nowMs() - t0;
      },
      100));
  EXPECT_EQ(took, 0u);
  runMs(11000);
}

// The channel model's report requests reach the dispatcher once it runs:
// the flagged channel goes out as an I/O value report on topic 247.
TEST_F(Tasks, ChannelReportsGoOutThroughTheRegisteredEvent) {
  rig().startupEnabled = 0;
  EXPECT_EQ(rig().ioReportEvent, nullptr);
  start();
  ASSERT_NE(rig().ioReportEvent, nullptr);
  rig().io[1].mode = kIoModeDigitalInput;
  rig().io[1].ipState = 1;
  rig().io[1].report = 1;
  EXPECT_TRUE(onTask([] { EXPECT_EQ(rig().ioReportEvent(), 1); }));
  runMs(100);
  ASSERT_EQ(rig().mo.size(), 1u);
  EXPECT_EQ(rig().mo[0]->topic, 247u);
  const Msg ev = sent(rig().mo[0]);
  ASSERT_EQ(ev.which_payload, TAG(io_value_response));
  ASSERT_EQ(ev.payload.io_value_response.values_count, 1u);
  EXPECT_EQ(ev.payload.io_value_response.values[0].channel_index, 2u);
  EXPECT_EQ(ev.payload.io_value_response.values[0].value.digital,
            meridia_tallow_tallow_io_digital_state_t_IO_DIGITAL_STATE_ACTIVE);
  onTask([] { cdmDeinit(); });
  EXPECT_EQ(rig().ioReportEvent, nullptr);
}

TEST_F(Tasks, DeinitEmptiesTheTerminatedLists) {
  start(false);
  runMs(10);
  onTask([] { cdmDeinit(); });
  queue(rig().cdm, request(1, TAG(indicate_request)));
  queue(rig().mtBle, request(2, TAG(indicate_request)));
  onTask([] { cdmDeinit(); });
  EXPECT_TRUE(rig().cdm.empty());
  EXPECT_TRUE(rig().mtBle.empty());
  EXPECT_EQ(rig().liveBlocks, 0u);
  onTask([] { cdmInit(); });
}

}  // namespace
