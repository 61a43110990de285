// The modem link in process: the link's tasks on the kernel stand-in, UART4
// and the modem's board lines of the HAL stand-in, and a scripted modem on
// the far side (fake_modem.h). Time is the kernel's virtual clock.
//
// The link keeps its state in statics as on the MCU, so every case runs in
// a process of its own (ctest runs them so).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "fake_modem.h"
#include "link_fixture.h"
#include "hal_sim.h"
#include "main.h"
#include "modem/Tavik-Iridium-9770.h"
#include "modem/Tavik-Iridium-9770-jspr.h"
#include "rtos_sim.h"

namespace {

using modem_fakes::collab;
using modem_fakes::FakeModem;
using modem_fakes::kSecMs;
using modem_fakes::ModemLink;


// ---- the power cycle ----

TEST_F(ModemLink, PowerCycleRunsTheRequestsInOrderAndConnects) {
  // Returns once the link is online, so the whole start-up exchange is already in `received` when
  // the checks begin.
  connect();
  const std::vector<std::string> order = {
      "GET apiVersion {}",
      R"(PUT apiVersion {"active_version": { "major": 1, "minor": 5, "patch": 2 }})",
      "GET operationalState {}",
      "GET hwInfo {}",
      R"(PUT simConfig {"interface": "internal"})",
      "GET provisioningStatus {}",
      "GET simStatus {}",
      "GET errorLog {}",
      R"(PUT serviceConfig {"resync": true})",
      R"(PUT operationalState {"state": "active"})",
      "GET messageProvisioning {}",
  };
  // Fatal on purpose: the loop below indexes `received` and must not run past its end.
  ASSERT_GE(modem_->received.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(modem_->received[i], order[i]) << i;
  EXPECT_EQ(modem_->count("PUT pccConfig"), 0) << "API 1.5.2 has no pccConfig";
  // The version packs as major * 10000 + minor * 100 + patch, so 1.5.2 reads 10502.
  EXPECT_EQ(iridGetApiVersion(), 10502u);
  EXPECT_EQ(logCount("Iridium connected"), 1);
  EXPECT_EQ(collab.ledStates, (std::vector<int>{1, 2}));
  EXPECT_STREQ(iridGetImei(), "300534061234560");
  EXPECT_STREQ(iridGetSerial(), "A12345");
  EXPECT_STREQ(iridGetIccId(), "8988169312345678901");
  EXPECT_EQ(iridGetFwVersion(0), 7);
  EXPECT_EQ(iridGetFwVersion(1), 3);
  EXPECT_EQ(iridGetFwVersion(2), 1);
  // An index past the patch number reads 0 rather than failing.
  EXPECT_EQ(iridGetFwVersion(3), 0);
  // Both values come from the constellationState event the modem sends after activation, not from
  // an answer to a request.
  EXPECT_EQ(iridGetSignalBars(), 4);
  EXPECT_EQ(iridGetSignalLevel(), -95);
  // Topics are numbered by their place in the modem's list: 244 is 0, 247 is 1, and an unknown
  // topic gives -1.
  EXPECT_EQ(iridGetTopicNdx(247), 1);
  EXPECT_EQ(iridGetTopicNdx(999), -1);
  char name[32];
  EXPECT_EQ(iridGetProvisionedTopic(0, name, sizeof name), 244);
  EXPECT_STREQ(name, "default");
  // The list has two entries, so index 2 is the first one past the end.
  EXPECT_EQ(iridGetProvisionedTopic(2, name, sizeof name), 0);

  // The test owns the report; the self-test adds its "Iridium" member to it.
  json_object* report = json_object_new_object();
  iridSelfTest(report);
  EXPECT_STREQ(
      json_object_to_json_string_ext(report, JSON_C_TO_STRING_PLAIN),
      R"({"Iridium":{"Booted":true,"IMEI":"300534061234560","SerialNumber":"A12345",)"
      R"("Version":"R1.2","ICCID":"8988169312345678901","fwMajor":7,"fwMinor":3,"fwPatch":1}})");
  json_object_put(report);
}

TEST_F(ModemLink, TheHighestSupportedApiVersionDecidesPccAndServiceConfig) {
  struct Case {
    const char* versions;
    uint32_t expected;
    bool pcc;
    bool service;
  };
  // Version 1.6.0 expects both requests, 1.5.x only serviceConfig and 1.4.0 neither. In the last
  // row 2.0.0 is passed over for 1.5.0, so the highest number offered does not win by itself.
  const Case cases[] = {
      {R"([{"major":1,"minor":4,"patch":0},{"major":1,"minor":5,"patch":2}])", 10502, false, true},
      // Newest first: the last entry would be the oldest.
      {R"([{"major":1,"minor":6,"patch":0},{"major":1,"minor":4,"patch":0}])", 10600, true, true},
      {R"([{"major":1,"minor":4,"patch":0}])", 10400, false, false},
      {R"([{"major":2,"minor":0,"patch":0},{"major":1,"minor":5,"patch":0}])", 10500, false, true},
  };
  // One power cycle per case: a restart between them.
  iridiumInit(&huart4, nullptr, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versions);
    modem_->answers["GET apiVersion"] =
        std::string(R"(200 apiVersion {"supported_versions":)") + c.versions + "}";
    // Emptied before the restart, so find and count see this power cycle alone.
    modem_->received.clear();
    // While the modem has not powered up yet, the cycle begun by iridiumInit serves the first
    // case.
    if (modem_->powerUps > 0) iridiumRestart();
    // Activation is sent after both configuration requests, so their counts are final once it is
    // seen.
    ASSERT_TRUE(
        runUntilTrue([&] { return modem_->find("PUT operationalState") >= 0; }, 20 * kSecMs));
    EXPECT_EQ(iridGetApiVersion(), c.expected);
    EXPECT_EQ(modem_->count("PUT pccConfig") == 1, c.pcc);
    EXPECT_EQ(modem_->count("PUT serviceConfig") == 1, c.service);
  }
}

TEST_F(ModemLink, PccConfigCarriesTheProductIdAndTheApplicationVersion) {
  modem_->answers["GET apiVersion"] =
      R"(200 apiVersion {"supported_versions":[{"major":1,"minor":6,"patch":0}]})";
  connect();
  // With no product id configured the request carries a default one; the version is built from the
  // three numbers of tavDefaultGetAppVer.
  EXPECT_GE(
      modem_->find(
          R"(PUT pccConfig {"info": {"prod": "40000000000", "ver": "v2.1.7"}, "power_ok": true})"),
      0);
  // The configured string carries its own quotes, and the request must still hold just one pair.
  collab.vamProdId = "\"12345678901\"";
  iridiumRestart();
  // Drops the request of the first cycle, which would otherwise satisfy the wait at once.
  modem_->received.clear();
  ASSERT_TRUE(runUntilTrue([&] { return modem_->find("PUT pccConfig") >= 0; }, 20 * kSecMs));
  EXPECT_GE(modem_->find(R"(PUT pccConfig {"info": {"prod": "12345678901", )"), 0);
}

TEST_F(ModemLink, ErrorLogIsCopiedOncePerSystemStart) {
  // The first timestamp does not fit in 32 bits, and the entry with code 3 has no timestamp at
  // all, yet the one after it must still be logged.
  modem_->answers["GET errorLog"] =
      R"(200 errorLog {"errors":[{"code":17,"lbfn_timestamp":123456789012},{"code":3},{"code":5,"lbfn_timestamp":9}]})";
  connect();
  EXPECT_EQ(logCount("Iridium Error: 17, LBFN: 123456789012"), 1);
  EXPECT_EQ(logCount("Iridium Error: 5, LBFN: 9"), 1);
  iridiumRestart();
  modem_->received.clear();
  ASSERT_TRUE(runUntilTrue([] { return iridIsOnline() != 0; }, 20 * kSecMs));
  // The list was already fetched in the first cycle, so a restart of the modem alone does not ask
  // again.
  EXPECT_EQ(modem_->count("GET errorLog"), 0);
}

TEST_F(ModemLink, PacketDataAloneStillFetchesTheTopicList) {
  // Messaging is off and only packet data is on, to show that either one is enough to ask for the
  // topics.
  modem_->after["PUT operationalState"] = {
      R"(299 provisioningStatus {"provisioning_valid":true,"packet_data":true,"messaging":false})"};
  connect();
  EXPECT_EQ(modem_->count("GET messageProvisioning"), 1);
  EXPECT_EQ(iridGetProvisioningStatus().packetData, 1);
  EXPECT_EQ(iridGetProvisioningStatus().messaging, 0);
}

TEST_F(ModemLink, APositionRequestIsAnsweredWithTheFix) {
  collab.positionJson = R"({"fix":true,"latitude":50.5,"longitude":-4.25,"altitude":12})";
  connect();
  modem_->sendLine(R"(299 gnssPosition {})");
  ASSERT_TRUE(runUntilTrue([&] { return modem_->find("PUT gnssPosition") >= 0; }, kSecMs));
  EXPECT_EQ(modem_->received[static_cast<size_t>(modem_->find("PUT gnssPosition"))],
            R"(PUT gnssPosition {"fix":true,"latitude":50.5,"longitude":-4.25,"altitude":12})");
  // Sends the position without a request from the modem, which brings the count to two.
  iridSetUpdateFix();
  runMs(500);
  EXPECT_EQ(modem_->count("PUT gnssPosition"), 2);
}

// ---- events ----

TEST_F(ModemLink, SignalIsLoggedWithHysteresis) {
  // Without this the default event would report 4 bars at activation and set the signal state
  // before the loop starts.
  modem_->after.clear();
  modem_->answers["GET messageProvisioning"] = "";
  iridiumInit(&huart4, nullptr, 1);
  ASSERT_TRUE(runUntilTrue([&] { return modem_->find("PUT operationalState") >= 0; }, 20 * kSecMs));
  // 1 logs low; 2 and the second 1 change nothing; 3 logs good; 4 is still good; 0 logs low again.
  // Three entries result from six events.
  for (int bars : {1, 2, 1, 3, 4, 0}) {
    modem_->sendLine(R"(299 constellationState {"constellation_visible":true,"signal_bars":)" +
                     std::to_string(bars) + "}");
    runMs(50);
    EXPECT_EQ(iridGetSignalBars(), bars);
    EXPECT_EQ(iridGetSignalLevel(), 0) << "absent level reads 0";
  }
  std::vector<std::string> signal;
  for (const std::string& l : collab.appLog)
    if (l.find("signal strength") != std::string::npos) signal.push_back(l);
  EXPECT_EQ(signal, (std::vector<std::string>{"Low signal strength 1", "Good signal strength 3",
                                              "Low signal strength 0"}));
}

TEST_F(ModemLink, ASecondSpontaneousBootRebootsTheTerminal) {
  connect();
  EXPECT_EQ(collab.reboots, 0);
  // The boot event of the power-up was used up by connect; this one comes without a power cycle.
  modem_->sendLine(R"(299 bootInfo {"version":{"major":7,"minor":3,"patch":1}})");
  runMs(100);
  EXPECT_EQ(collab.reboots, 1);
}

TEST_F(ModemLink, ATopicNamedLikeACommandIsNotThatCommand) {
  connect();
  // Read before the list is replaced: the reader holds its own copies.
  char before[32];
  IridMsgStats stats{};
  ASSERT_EQ(iridGetProvisionedTopic(0, before, sizeof before), 244);
  ASSERT_EQ(iridGetTopicStats(1, &stats), 1);
  // The names in the list equal two event names. Searching the whole line for a command would take
  // this for a boot and count a reboot.
  modem_->sendLine(
      R"(299 messageProvisioning {"provisioning":[{"topic_id":300,"topic_name":"bootInfo"},{"topic_id":301,"topic_name":"systemEvent"}]})");
  runMs(100);
  EXPECT_EQ(collab.reboots, 0);
  EXPECT_EQ(iridGetTopicNdx(300), 0);
  char name[32];
  EXPECT_EQ(iridGetProvisionedTopic(1, name, sizeof name), 301);
  EXPECT_STREQ(name, "systemEvent");
  EXPECT_STREQ(before, "default");
  // Filled in before the new list arrived, so it still shows the old topic at index 1.
  EXPECT_EQ(stats.topic, 247u);
  EXPECT_EQ(iridGetTopicStats(2, &stats), 0);
  // The counters restart with each list.
  iridIncMtMsgs(300);
  // An unknown topic must be ignored and not be counted on some other entry.
  iridIncMtMsgs(999);
  ASSERT_EQ(iridGetTopicStats(0, &stats), 1);
  EXPECT_EQ(stats.mtReceived, 1u);
  // The counters are unsigned, so a zero sum proves that each of the three is zero.
  EXPECT_EQ(stats.moFinished + stats.moExpired + stats.mtFailed, 0u);
}

TEST_F(ModemLink, SystemEventCodeOneRestartsTheModemAndCodeTwoDoesNothing) {
  connect();
  const int ups = modem_->powerUps;
  modem_->sendLine(R"(299 systemEvent {"code":2})");
  // Longer than the two seconds a restart keeps the power off, so a wrongly started one would show
  // up in `powerUps`.
  runMs(3000);
  EXPECT_EQ(modem_->powerUps, ups);
  EXPECT_EQ(iridGetModemRestarts(), 0u);
  modem_->sendLine(R"(299 systemEvent {"code":1})");
  // The power drop is awaited first; waiting for `powered` alone would succeed before the restart
  // had begun.
  ASSERT_TRUE(runUntilTrue([&] { return !modem_->powered; }, kSecMs));
  EXPECT_EQ(logCount("PPP Failure. Modem restarting"), 1);
  ASSERT_TRUE(runUntilTrue([&] { return modem_->powered; }, 3 * kSecMs));
  EXPECT_EQ(iridGetModemRestarts(), 1u);
  EXPECT_EQ(modem_->powerUps, ups + 1);
}

TEST_F(ModemLink, ADeafModemIsRestartedAfterTwoMinutesWithoutStallingTimers) {
  modem_->after.clear();  // never provisioned
  iridiumInit(&huart4, nullptr, 1);
  ASSERT_TRUE(runUntilTrue([&] { return modem_->find("PUT operationalState") >= 0; }, 20 * kSecMs));
  const uint64_t active = nowMs();
  // Another software timer on the same timer task.
  static int ticks = 0;
  // Static because the timer callback captures nothing and so cannot reach a local variable.
  ticks = 0;
  osTimerId_t other = osTimerNew([](void*) { ++ticks; }, osTimerPeriodic, nullptr, nullptr);
  osTimerStart(other, 100);

  ASSERT_TRUE(runUntilTrue([&] { return !modem_->powered; }, 125 * kSecMs));
  const uint64_t down = nowMs();
  // The two minutes run from activation; 200 ms of slack covers the 10 ms polling steps and the
  // link's own delays.
  EXPECT_NEAR(static_cast<double>(down - active), 120000.0, 200.0);
  EXPECT_EQ(logCount("Iridium connection time-out. Modem restarting"), 1);
  const int ticksAtFire = ticks;
  ASSERT_TRUE(runUntilTrue([&] { return modem_->powered; }, 3 * kSecMs));
  EXPECT_NEAR(static_cast<double>(nowMs() - down), 2000.0, 200.0);
  // In the two seconds without power a 100 ms timer fires about 20 times. If the restart blocked
  // the timer task, the count would stand still.
  EXPECT_GE(ticks - ticksAtFire, 18) << "the timer task ran on through the restart";
  EXPECT_EQ(iridGetModemRestarts(), 1u);
  EXPECT_EQ(collab.ledStates.back(), 0);
}

TEST_F(ModemLink, AModemThatNeverAnswersIsRestartedToo) {
  // An empty answer silences the modem for this request, though the request is still recorded and
  // can be waited for.
  modem_->answers["PUT operationalState"] = "";
  modem_->after.clear();
  iridiumInit(&huart4, nullptr, 1);
  ASSERT_TRUE(runUntilTrue([&] { return modem_->find("PUT operationalState") >= 0; }, 40 * kSecMs));
  EXPECT_TRUE(collab.ledStates.empty()) << "not shown active";
  // The second power-up marks the end of the restart, so its count covers both the time-out and
  // the off time.
  ASSERT_TRUE(runUntilTrue([&] { return modem_->powerUps == 2; }, 130 * kSecMs));
  EXPECT_EQ(logCount("Iridium connection time-out. Modem restarting"), 1);
  // Puts the answers back while the second cycle is only starting, so the link can now connect.
  modem_->setDefaults();
  ASSERT_TRUE(runUntilTrue([] { return iridIsOnline() != 0; }, 40 * kSecMs));
}

TEST_F(ModemLink, ALostBootEventRestartsTheModemAfterTheDeafPeriod) {
  modem_->sendsBootInfo = false;
  iridiumInit(&huart4, nullptr, 1);
  ASSERT_TRUE(runUntilTrue([] { return hal_sim::inputLevel(modem_fakes::kPortB, 4); }, 5 * kSecMs));
  const uint64_t booted = nowMs();
  // Set back once the first boot has passed in silence, so only that one goes unannounced.
  modem_->sendsBootInfo = true;
  ASSERT_TRUE(runUntilTrue([&] { return !modem_->powered; }, 125 * kSecMs));
  EXPECT_NEAR(static_cast<double>(nowMs() - booted), 120000.0, 50.0) << "from the booted line";
  EXPECT_EQ(logCount("Iridium connection time-out. Modem restarting"), 1);
  // Without the boot event the link sends no request at all, so the time-out cannot depend on one.
  EXPECT_TRUE(modem_->received.empty());
  ASSERT_TRUE(runUntilTrue([] { return iridIsOnline() != 0; }, 20 * kSecMs));
  EXPECT_EQ(iridGetModemRestarts(), 1u);
}

TEST_F(ModemLink, ProvisioningStopsTheDeafTimer) {
  connect();
  // Ten seconds more than the deaf period, so a timer left running would have fired by now.
  runMs(130 * kSecMs);
  EXPECT_EQ(modem_->powerUps, 1);
  EXPECT_EQ(logCount("Iridium connection time-out. Modem restarting"), 0);
}

TEST_F(ModemLink, LoopbackAndBack) {
  connect();
  // Argument 2 asks the modem for loopback; argument 1 below takes the link offline and through a
  // new connection.
  iridSetLoopback(2);
  ASSERT_TRUE(runUntilTrue(
      [&] { return modem_->find(R"(PUT operationalState {"state": "loopback"})") >= 0; },
      5 * kSecMs));
  runMs(100);
  EXPECT_EQ(collab.ledStates.back(), 3);
  EXPECT_EQ(iridGetModemRestarts(), 0u);
  iridSetLoopback(1);
  ASSERT_TRUE(runUntilTrue([] { return iridIsOnline() == 0; }, 2 * kSecMs));
  ASSERT_TRUE(runUntilTrue([] { return iridIsOnline() != 0; }, 20 * kSecMs));
  // Leaving loopback reconnects too, but does not count as a restart caused by a failure.
  EXPECT_EQ(iridGetModemRestarts(), 0u);
}

// ---- requests and responses ----

TEST_F(ModemLink, AResponseStaysTheRequestersOwnWhenALateAnswerArrives) {
  connect();
  // Replaces the usual answer's followers: a second 200 with another IMEI comes right behind the
  // first.
  modem_->after["GET hwInfo"] = {R"(200 hwInfo {"imei":"999999999999999"})"};
  static std::string seen, later;
  static int32_t code = 0;
  // The response text must belong to the requester until iridFreeJspr. Were it a shared buffer,
  // the second answer would overwrite it during the delay and `later` would differ from `seen`.
  inThread([] {
    jsprResp r = iridGetJspr(kJsprHwInfo);
    code = r.code;
    seen = r.text != nullptr ? r.text : "";
    osDelay(300);  // the late answer arrives meanwhile
    later = r.text != nullptr ? r.text : "";
    iridFreeJspr(&r);
  });
  runMs(1000);
  EXPECT_EQ(code, 200);
  EXPECT_NE(seen.find("300534061234560"), std::string::npos);
  EXPECT_EQ(later, seen);
}

// A request from a thread of its own: its code and how long it took.
struct Timed {
  // Stays -1 if the request has not returned when the clock stops, which no expected code matches.
  int32_t code = -1;
  uint32_t tookMs = 0;
};
// Arguments and result pass through statics because the thread body captures nothing; each call
// resets them, so calls must not overlap.
Timed timedRequest(uint8_t command) {
  static Timed result;
  static uint8_t cmd = 0;
  result = Timed{};
  cmd = command;
  ModemLink::inThread([] {
    const uint32_t t0 = osKernelGetTickCount();
    jsprResp r = iridGetJspr(cmd);
    result.tookMs = osKernelGetTickCount() - t0;
    result.code = r.code;
    iridFreeJspr(&r);
  });
  // Runs a fixed four seconds, enough for the slowest request here, which gives up after about
  // two.
  ModemLink::runMs(4000);
  return result;
}

TEST_F(ModemLink, AnErrorResponseEndsTheWaitAtOnce) {
  connect();
  modem_->answers["GET hwInfo"] = R"(400 hwInfo {"error":"busy"})";
  const Timed t = timedRequest(kJsprHwInfo);
  EXPECT_EQ(t.code, 400);
  // Far below the wait for a missing answer, which shows that the error code itself ended it.
  EXPECT_LT(t.tookMs, 100u);
}

TEST_F(ModemLink, AnAnswerForAnotherCommandCostsOneTry) {
  connect();
  modem_->answers["GET hwInfo"] = R"(200 apiVersion {})";
  const Timed t = timedRequest(kJsprHwInfo);
  // Code 0 tells that no fitting answer came; the 200 for the other command must not be passed on
  // as this one's.
  EXPECT_EQ(t.code, 0);
  EXPECT_NEAR(static_cast<double>(t.tookMs), 2000.0, 50.0)
      << "the discarded answer, then two waits";
}

// ---- framing seen through the link ----

class ModemFraming : public ModemLink {
 protected:
  // A constellationState line of exactly `total` bytes with its terminator.
  static std::string paddedLine(int bars, size_t total) {
    const std::string head =
        R"(299 constellationState {"signal_bars":)" + std::to_string(bars) + R"(,"pad":")";
    const std::string tail = "\"}";
    // `total` counts the carriage return the caller adds, so the string itself is one shorter. It
    // must be at least head, tail and one, or the unsigned subtraction wraps.
    return head + std::string(total - 1 - head.size() - tail.size(), 'x') + tail;
  }
  void barsFrom(const std::string& bytes) {
    modem_->send(bytes);
    // Long enough for the largest input here: 4096 bytes take about 178 ms on the line.
    runMs(400);
  }
};

TEST_F(ModemFraming, LongestLineDeliveredOneLongerDroppedAndTheNextReceived) {
  connect();
  // A line of exactly the limit must still get through, moving the bars from 4 to 1.
  barsFrom(paddedLine(1, kJsprMaxLine) + "\r");
  EXPECT_EQ(iridGetSignalBars(), 1);
  // The oversized line says 0 bars and would leave a log entry if taken. The good line directly
  // behind it shows that framing picks up again at the carriage return.
  barsFrom(paddedLine(0, kJsprMaxLine + 1) + "\r" + R"(299 constellationState {"signal_bars":3})" +
           "\r");
  EXPECT_EQ(iridGetSignalBars(), 3);
  EXPECT_EQ(logCount("Low signal strength 0"), 0);
}

TEST_F(ModemFraming, StrayBytesAndGarbageAreSkipped) {
  connect();
  // Two stray bytes precede the code; "Z" is no hex digit, so it ends the escape.
  barsFrom(std::string("\x07Z") + R"(299 simStatus {"iccid":"89000000000000000001"})" + "\r");
  EXPECT_STREQ(iridGetIccId(), "89000000000000000001");
  // Entries with complete JSON report 0 bars, so accepting one would change the value checked
  // afterwards. The explicit length of 13 keeps the zero byte at the front of its string and takes
  // in the closing one.
  const std::string cases[] = {
      "299\r",                                       // no JSON
      "299 constellationState\r",                    // no "{"
      "299 constellationState {\"signal_bars\":\r",  // JSON cut
      "299 noSuchCommand {\"signal_bars\":0}\r",
      "201 constellationState {\"signal_bars\":0}\r",
      std::string("\0\xff\r\r\r 99 299", 13) + "\r",
      std::string(4096, 'A'),  // no terminator at all
      "\r",
  };
  for (const std::string& c : cases) barsFrom(c);
  // Still the value from connect: none of the input above got through.
  EXPECT_EQ(iridGetSignalBars(), 4);
  barsFrom(R"(299 constellationState {"signal_bars":2})"
           "\r");
  EXPECT_EQ(iridGetSignalBars(), 2);
}

TEST_F(ModemFraming, LinesBackToBackAreAllHandled) {
  connect();
  // Three lines back to back; their carriage returns may be one wake-up.
  modem_->send(R"(299 constellationState {"signal_bars":1})"
               "\r"
               R"(299 simStatus {"iccid":"89000000000000000002"})"
               "\r"
               R"(299 constellationState {"signal_bars":0,"signal_level":-120})"
               "\r");
  runMs(50);
  // The middle line shows in the ICCID and the last in bars and level, so neither was lost behind
  // the first.
  EXPECT_STREQ(iridGetIccId(), "89000000000000000002");
  EXPECT_EQ(iridGetSignalBars(), 0);
  EXPECT_EQ(iridGetSignalLevel(), -120);
}

TEST_F(ModemFraming, ALineErrorRestartsReceptionAndTheNextLineCounts) {
  connect();
  for (hal_sim::UartError kind :
       {hal_sim::UartError::Framing, hal_sim::UartError::Noise, hal_sim::UartError::Overrun}) {
    modem_->send(R"(299 constellationState {"signal_bars":)");
    // The 38 bytes of the cut line need under 2 ms, so they have arrived before the error strikes.
    runMs(5);
    hal_sim::uartInjectError(modem_fakes::kModemUart, kind);
    // The rest of the line, which must not be joined to its lost beginning or taken as a line by
    // itself.
    modem_->send("0}\r");
    runMs(50);
    EXPECT_EQ(iridGetSignalBars(), 4) << "the cut line is lost";
    barsFrom(R"(299 constellationState {"signal_bars":1})"
             "\r");
    EXPECT_EQ(iridGetSignalBars(), 1);
    // Brings the bars back to 4, the value the next kind of error starts from.
    barsFrom(R"(299 constellationState {"signal_bars":4})"
             "\r");
  }
}

TEST_F(ModemFraming, RawModeReadsInOrderAndReportsAnOverrun) {
  connect();
  iridSetRawMode();
  // A carriage return in the middle shows that raw mode passes it through as an ordinary byte.
  modem_->send("K\x01\x02\r\x7f");
  runMs(20);
  ASSERT_EQ(iridGetRxQSize(), 5u);
  std::string got;
  while (iridGetRxQSize() > 0) got += static_cast<char>(iridGetRxChar());
  EXPECT_EQ(got, "K\x01\x02\r\x7f");
  // An empty queue reads as 0, just like a received zero byte, so callers must ask for the size
  // first.
  EXPECT_EQ(iridGetRxChar(), 0);
  EXPECT_EQ(iridGetRxOverrun(), 0);
  // More than the ring holds, unread; carriage returns wake the framer.
  std::string flood;
  for (int i = 0; i < 6000; ++i) flood += (i % 100 == 0) ? '\r' : static_cast<char>('a' + i % 26);
  modem_->send(flood);
  // 6000 bytes take about 260 ms, so the whole flood is in before the checks.
  runMs(400);
  EXPECT_EQ(iridGetRxQSize(), 0u) << "stale bytes are not handed out";
  EXPECT_EQ(iridGetRxOverrun(), 1);
  // Reading the overrun flag clears it; the second call reports nothing.
  EXPECT_EQ(iridGetRxOverrun(), 0);
  modem_->send("xyz");
  runMs(20);
  got.clear();
  while (iridGetRxQSize() > 0) got += static_cast<char>(iridGetRxChar());
  EXPECT_EQ(got, "xyz");
  // A line error loses what was on the line: reported, and reading goes on.
  modem_->send("12");
  // Gives both bytes time to arrive, so that the error finds them received but unread.
  runMs(5);
  hal_sim::uartInjectError(modem_fakes::kModemUart, hal_sim::UartError::Noise);
  runMs(5);
  modem_->send("34");
  runMs(20);
  EXPECT_EQ(iridGetRxOverrun(), 1);
  got.clear();
  while (iridGetRxQSize() > 0) got += static_cast<char>(iridGetRxChar());
  EXPECT_EQ(got, "34");
}

// ---- the protocol's pure parts ----

TEST(Jspr, LineCommandIsTheTokenAfterTheCode) {
  struct Case {
    const char* line;
    int32_t command;
  };
  // Names that begin with one another must not be confused, and a name inside the JSON does not
  // count. A brace or the end of the line also ends the name, while a missing or doubled space
  // gives -1.
  const Case cases[] = {
      {R"(299 messageOriginateStatus {"topic_id":244})", kJsprMessageOriginateStatus},
      {R"(299 messageOriginate {"topic_id":244})", kJsprMessageOriginate},
      {R"(299 messageTerminateSegment {})", kJsprMessageTerminateSegment},
      {R"(299 messageProvisioning {"provisioning":[{"topic_name":"bootInfo"}]})",
       kJsprMessageProvisioning},
      {R"(200 serviceConfig{})", kJsprServiceConfig},
      {"200 hwInfo", kJsprHwInfo},
      {R"(299 bootInfoX {})", -1},
      {R"(299  bootInfo {})", -1},
      {R"(299bootInfo {})", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(jsprLineCommand(c.line), c.command) << c.line;
}

TEST(Jspr, ResponseCodesAndTemplates) {
  for (int32_t code : {200, 400, 407, 420, 500}) EXPECT_TRUE(jsprIsResponseCode(code)) << code;
  // 299 is not among the response codes because it marks events; 399 and 421 lie just outside the
  // accepted 400s.
  for (int32_t code : {201, 299, 399, 421, 499, 501, 0})
    EXPECT_FALSE(jsprIsResponseCode(code)) << code;
  EXPECT_EQ(jsprLineCode("200 x"), 200);
  // Fewer than three digits make no code.
  EXPECT_EQ(jsprLineCode("29"), -1);
  char out[32];
  // Returns the length with the carriage return but without the terminator: "GET hwInfo {}" is 13
  // characters, plus one.
  EXPECT_EQ(jsprFormatRequest(out, sizeof out, kJsprHwInfo, nullptr), 14u);
  EXPECT_STREQ(out, "GET hwInfo {}\r");
  EXPECT_EQ(jsprFormatRequest(out, sizeof out, kJsprSimConfig, "\"a\": 1"), 23u);
  EXPECT_STREQ(out, "PUT simConfig {\"a\": 1}\r");
  // Forty characters of body cannot fit in 32 bytes, and the result is 0 instead of a shortened
  // request.
  EXPECT_EQ(jsprFormatRequest(out, sizeof out, kJsprSimConfig, std::string(40, 'a').c_str()), 0u)
      << "a cut request is not sent";
  EXPECT_EQ(jsprFormatRequest(out, sizeof out, kJsprCommandCount, nullptr), 0u);
}

struct Collected {
  std::vector<std::string> lines;
  // Makes `collect` turn lines away, as a receiver without room would.
  bool refuse = false;
};
bool collect(void* context, const uint8_t* ring, uint32_t start, uint32_t length) {
  auto* c = static_cast<Collected*>(context);
  if (c->refuse) return false;
  std::string line(length, '\0');
  // The line may run past the end of the ring, so it is copied with the ring's own routine and not
  // straight from `start`.
  jsprRingCopy(ring, start, length, reinterpret_cast<uint8_t*>(line.data()));
  c->lines.push_back(line);
  return true;
}

TEST(JsprFramer, CutsEveryLineAcrossTheWrap) {
  std::vector<uint8_t> ring(kJsprRingSize, 0);
  JsprFramer f;
  Collected got;
  // Start near the end of the ring so that the lines wrap.
  f.start = f.scan = static_cast<uint32_t>(kJsprRingSize - 10);
  const std::string bytes = "xx200 a {}\r299 b {}\r500 c {}\r404 d";
  uint32_t w = f.scan;
  for (char c : bytes) {
    ring[w] = static_cast<uint8_t>(c);
    w = (w + 1) % kJsprRingSize;
  }
  // `w` is the next free index, as a DMA write position would be; the framer stops just before it.
  const JsprFrameResult r = jsprFrame(f, ring.data(), w, collect, &got);
  EXPECT_EQ(r.delivered, 3u);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"200 a {}\r", "299 b {}\r", "500 c {}\r"}));
  EXPECT_EQ(f.state, 1) << "the unfinished line waits";
  // The five bytes of "404 d" are kept for the next call.
  EXPECT_EQ(f.count, 5u);
}

TEST(JsprFramer, ALineFillingTheRingIsAbandoned) {
  // No carriage return anywhere, so the line beginning at index 0 can never end.
  std::vector<uint8_t> ring(kJsprRingSize, 'a');
  ring[0] = '2';
  ring[1] = '9';
  ring[2] = '9';
  JsprFramer f;
  Collected got;
  // The DMA has come round to the line's start: scan the whole ring.
  JsprFrameResult r =
      jsprFrame(f, ring.data(), static_cast<uint32_t>(kJsprRingSize - 1), collect, &got);
  EXPECT_EQ(r.dropped, 0u);
  // One more byte, at the last index, makes the line as long as the ring. Waiting further would
  // mean its own start gets overwritten, so it is given up.
  r = jsprFrame(f, ring.data(), 0, collect, &got);
  EXPECT_EQ(r.dropped, 1u);
  EXPECT_EQ(f.state, 0);
  EXPECT_TRUE(got.lines.empty());
}

TEST(JsprFramer, ARefusedLineIsCountedAndFramingGoesOn) {
  std::vector<uint8_t> ring(kJsprRingSize, 0);
  const std::string bytes = "299 a {}\r299 b {}\r";
  std::copy(bytes.begin(), bytes.end(), ring.begin());
  JsprFramer f;
  Collected got;
  got.refuse = true;
  // Nine bytes are exactly the first line with its carriage return; the second is not visible yet.
  JsprFrameResult r = jsprFrame(f, ring.data(), 9, collect, &got);
  EXPECT_EQ(r.dropped, 1u);
  got.refuse = false;
  r = jsprFrame(f, ring.data(), static_cast<uint32_t>(bytes.size()), collect, &got);
  // The refused line is not offered again, and the second call goes on right behind it.
  EXPECT_EQ(got.lines, (std::vector<std::string>{"299 b {}\r"}));
}

}  // namespace
