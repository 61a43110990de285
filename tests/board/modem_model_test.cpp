// The modem model in the world, driven as the terminal drives it: its power
// lines and JSPR lines on UART4, through the board test firmware (OUT pins,
// TO4 lines; what UART4 receives comes back as "M4 <line>").
#include "modem_model.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "hal_sim.h"
#include "modem_actions.h"
#include "satellite_service.h"
#include "scenario.h"
#include "test_firmware.h"

namespace board_test {
namespace {

using modem::Modem;

// The whole line as UART4 receives it, compared character for character, so member order and the
// missing spaces matter. It holds for a power-up only: a reboot of the model reports "software" as
// its reason, and the reboot test spells that line out.
constexpr const char* kBootInfo =
    "299 bootInfo {\"boot_reason\":\"power_on\",\"version\":{\"major\":3,\"minor\":4,\"patch\":1}}";

// Fixture with two ways to the same model. Requests go the terminal's way, as host commands to the
// test firmware and from there over the pins and UART4, while modem() reaches the simulated device
// directly to set its controls and read its records. A test usually causes something on one side
// and checks it on the other.
class ModemModel : public BoardFixture {
 protected:
  void SetUp() override {
    // The banner shows that the firmware takes commands. A fatal failure in SetUp makes GoogleTest
    // skip the test body, so no test runs against a firmware that did not start.
    boot(testFirmwareMain);
    ASSERT_TRUE(expectHost("TEST FW UP", 1 * kSec));
  }
  // Looks the device up in the fixture's world by its name. The model outlives a reset of the MCU,
  // so its settings and records can be compared across one.
  Modem& modem() { return device<Modem>("modem"); }
  void powerLines(bool on) {
    // B8 comes last because the model starts to boot only when all three lines are high, so the
    // power-up falls on the last command. Each command waits for its "OK" before the next one goes
    // out.
    for (const char* pin : {"E6", "B5", "B8"})
      ASSERT_EQ(ask(std::string("OUT ") + pin + (on ? " 1" : " 0"), "OK"), "OK");
  }
  // Powers the modem and waits for its bootInfo.
  void bootModem() {
    // An ASSERT in a helper leaves only the helper, not the test that called it. After a failed
    // boot the test goes on, and its first request then fails as well.
    powerLines(true);
    // Reading bootInfo here also takes it out of the way: the next fromModem() returns what the
    // modem says after it.
    ASSERT_EQ(hostLine("M4 299 bootInfo ", 2 * kSec), std::string("M4 ") + kBootInfo);
  }
  // "SENT" comes from the firmware, not from the modem, so this passes with the modem off too. The
  // firmware ends the line with a CR, which the byte count in the records test includes.
  void send4(const std::string& line) { ASSERT_EQ(ask("TO4 " + line, "SENT"), "SENT"); }
  // The next line UART4 received, without "M4 "; empty if none came.
  std::string fromModem(Time within = 100 * kMs) {
    // hostLine() returns the line with its "M4 " prefix, and the three characters are cut off
    // here. The check for an empty string is needed, as substr(3) on one throws std::out_of_range.
    const std::string got = hostLine("M4 ", within);
    return got.empty() ? got : got.substr(3);
  }
  // Returns the next line from the modem, whatever it is. An event still on its way would be taken
  // for the answer, so tests read the expected events before they send a request.
  std::string request(const std::string& line, Time within = 100 * kMs) {
    send4(line);
    return fromModem(within);
  }
  // Asks the firmware for the level the MCU reads at its input, so it checks the wiring too and
  // not just the model's own state. The result is the whole reply, "B4=0" or "B4=1".
  std::string booted() { return ask("IN B4", "B4="); }
};

// Walks one modem through off, booting, on, shutting down, off and on again. The lines sent while
// it boots and while it is off must leave no trace, which the request list at the end confirms.
TEST_F(ModemModel, PowerFollowsTheThreeLinesAndEveryPowerUpBootsWithBootInfo) {
  // Two of the three lines are not enough.
  ASSERT_EQ(ask("OUT E6 1", "OK"), "OK");
  ASSERT_EQ(ask("OUT B5 1", "OK"), "OK");
  // Longer than the 2 s that bootModem() allows for a whole boot, so a modem that started on two
  // lines would show by now.
  advance(3 * kSec);
  EXPECT_EQ(modem().power(), Modem::Power::Off);
  EXPECT_EQ(booted(), "B4=0");

  ASSERT_EQ(ask("OUT B8 1", "OK"), "OK");
  // Taken after the "OK" has come back, so it lies slightly after the real edge on B8. The checks
  // below therefore leave a margin: B4 is still low 50 ms before the boot time is over and high 10
  // ms after it.
  const Time on = world().now();
  EXPECT_EQ(modem().power(), Modem::Power::Booting);
  // Not listening while it boots.
  send4("GET hwInfo {}");
  // Runs to an absolute time, because send4() has already used up some of the boot time. Advancing
  // by a duration would add that on top.
  world().runUntil(on + Modem::kBootTime - 50 * kMs);
  EXPECT_EQ(booted(), "B4=0");
  world().runUntil(on + Modem::kBootTime + 10 * kMs);
  EXPECT_EQ(booted(), "B4=1");
  // If the modem had listened during its boot, the answer to hwInfo could come here in place of
  // bootInfo or be in the request records checked next.
  EXPECT_EQ(fromModem(Modem::kBootInfoAfter + 50 * kMs), kBootInfo) << "no answer while booting";
  EXPECT_TRUE(modem().requests().empty());
  EXPECT_EQ(request("GET operationalState {}"), "200 operationalState {\"state\":\"inactive\"}");

  // The on line alone powers it down; BOOTED follows after its shut-down.
  ASSERT_EQ(ask("OUT B8 0", "OK"), "OK");
  // Only B8 has fallen; E6 and B5 stay high. That is why raising B8 alone is enough for the second
  // power-up further down.
  EXPECT_EQ(modem().power(), Modem::Power::ShuttingDown);
  advance(Modem::kShutdownTime + 10 * kMs);
  EXPECT_EQ(booted(), "B4=0");
  EXPECT_EQ(modem().power(), Modem::Power::Off);
  send4("GET hwInfo {}");
  EXPECT_EQ(fromModem(500 * kMs), "") << "an unpowered modem answers nothing";

  ASSERT_EQ(ask("OUT B8 1", "OK"), "OK");
  EXPECT_EQ(fromModem(2 * kSec), kBootInfo);
  EXPECT_EQ(modem().powerUps(), 2u);
  // Of the three lines sent, only the one that reached a running modem is recorded. The hwInfo
  // requests sent during the boot and after the shut-down are not.
  EXPECT_EQ(modem().requestLines(), (std::vector<std::string>{"GET operationalState"}));
}

// Sends a table of requests to one modem and compares each answer as a whole line, then checks
// that the records agree with what was sent.
TEST_F(ModemModel, EveryRequestOfTheLinkIsAnsweredAndRecorded) {
  bootModem();
  struct Case {
    const char* request;
    const char* answer;
  };
  // The rows share one modem, so their order matters. The accepted PUT sets API version 1.5.2, and
  // the two refused ones after it report 1.5.2 as still active. In the same way the refused "usb"
  // reports the "internal" set just before. Moving a row can change the answers expected of its
  // neighbours.
  const Case cases[] = {
      {"GET apiVersion {}",
       "200 apiVersion {\"supported_versions\":[{\"major\":1,\"minor\":4,\"patch\":0},"
       "{\"major\":1,\"minor\":5,\"patch\":2},{\"major\":1,\"minor\":6,\"patch\":0}],"
       "\"active_version\":{\"major\":1,\"minor\":4,\"patch\":0}}"},
      {"PUT apiVersion {\"active_version\": {\"major\": 1, \"minor\": 5, \"patch\": 2}}",
       "200 apiVersion {\"active_version\":{\"major\":1,\"minor\":5,\"patch\":2}}"},
      // A version it does not offer leaves the active one.
      {"PUT apiVersion {\"active_version\": {\"major\": 2, \"minor\": 0, \"patch\": 0}}",
       "400 apiVersion {\"active_version\":{\"major\":1,\"minor\":5,\"patch\":2}}"},
      {"PUT apiVersion {}",
       "400 apiVersion {\"active_version\":{\"major\":1,\"minor\":5,\"patch\":2}}"},
      {"GET hwInfo {}",
       "200 hwInfo "
       "{\"hw_version\":\"C\",\"serial_number\":\"IMT-20417\",\"imei\":\"300434063958210\","
       "\"board_temp\":27}"},
      {"PUT simConfig {\"interface\": \"internal\"}", "200 simConfig {\"interface\":\"internal\"}"},
      {"PUT simConfig {\"interface\": \"usb\"}", "400 simConfig {\"interface\":\"internal\"}"},
      {"GET provisioningStatus {}",
       "200 provisioningStatus {\"provisioning_valid\":true,\"fully_compatible\":true,"
       "\"voice\":false,\"packet_data\":false,\"messaging\":true}"},
      {"GET simStatus {}",
       "200 simStatus "
       "{\"card_present\":true,\"sim_connected\":true,\"iccid\":\"8988169771000123456\"}"},
      {"GET errorLog {}", "200 errorLog {\"errors\":[]}"},
      {"PUT pccConfig {\"info\": {\"prod\": \"40000000000\", \"ver\": \"v1.0.0\"}, \"power_ok\": "
       "true}",
       "200 pccConfig {\"info\":{\"prod\":\"40000000000\",\"ver\":\"v1.0.0\"},\"power_ok\":true}"},
      {"PUT serviceConfig {\"resync\": true}", "200 serviceConfig {\"resync\":true}"},
      {"GET messageProvisioning {}",
       "200 messageProvisioning {\"provisioning\":[{\"topic_id\":244,\"topic_name\":\"default\"},"
       "{\"topic_id\":247,\"topic_name\":\"management\"}]}"},
      {"GET gnssPosition {}", "405 gnssPosition {}"},
      {"PUT gnssPosition {\"latitude\": 52.5, \"longitude\": 13.4}", "200 gnssPosition {}"},
      {"PUT operationalState {\"state\": \"on\"}", "400 operationalState {\"state\":\"inactive\"}"},
      {"PUT operationalState {\"state\": \"loopback\"}",
       "200 operationalState {\"state\":\"loopback\"}"},
      // What it does not take: an unknown command, a verb the command has
      // not, a body that is no JSON object, a line that is no request.
      {"GET voiceMail {}", "404 voiceMail {}"},
      {"PUT hwInfo {}", "405 hwInfo {}"},
      {"GET hwInfo {\"a\":", "400 hwInfo {}"},
      {"GET hwInfo [1]", "400 hwInfo {}"},
      {"HELLO", "400 error {}"},
  };
  // EXPECT instead of ASSERT, so one wrong answer does not hide the rest. The request is printed
  // with the failure, since the answer alone may not tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.answer) << c.request;
  // One record for each row: refused requests are recorded as well, even the line "HELLO" that is
  // no request.
  ASSERT_EQ(modem().requests().size(), std::size(cases));
  // The table holds two gnssPosition requests, a GET answered 405 and then a PUT answered 200. The
  // latest one is returned, with its body kept as it was sent, spaces included.
  const modem::Request* pos = modem().lastRequest("gnssPosition");
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos->verb, "PUT");
  EXPECT_EQ(pos->body, "{\"latitude\": 52.5, \"longitude\": 13.4}");
  EXPECT_EQ(pos->answered, 200);
  EXPECT_EQ(modem().activeApi(), (modem::Version{1, 5, 2}));
  // A mismatch between the line settings of the MCU and the modem would show up as bad characters
  // here, even if the answers happened to be right.
  EXPECT_EQ(modem().badCharacters(), 0u);
}

// Follows the events after going active and checks their earliest times, then changes signal and
// account on the active modem, where each change is reported.
TEST_F(ModemModel, GoingActiveBringsTheSignalThenTheAccountsProvisioning) {
  bootModem();
  // The network events follow the answer, however late it is.
  modem().delay("operationalState", 1 * kSec);
  ASSERT_EQ(request("PUT operationalState {\"state\": \"active\"}", 1100 * kMs),
            "200 operationalState {\"state\":\"active\"}");
  // The record holds the time the request came in. Adding the 1 s delay gives the earliest time
  // for the answer, and the network events are measured from there.
  const Time answered = modem().requests().back().t + 1 * kSec;
  EXPECT_EQ(fromModem(Modem::kSignalAfter + 50 * kMs),
            "299 constellationState {\"constellation_visible\":true,\"signal_bars\":5,"
            "\"signal_level\":-85}");
  EXPECT_GE(world().now(), answered + Modem::kSignalAfter);
  // The window starts only after the signal event has been read, so it reaches beyond the time the
  // provisioning event is due. The check after it makes sure the event did not come too early.
  EXPECT_EQ(fromModem(Modem::kProvisioningAfter),
            "299 provisioningStatus {\"provisioning_valid\":true,\"fully_compatible\":true,"
            "\"voice\":false,\"packet_data\":false,\"messaging\":true}");
  EXPECT_GE(world().now(), answered + Modem::kProvisioningAfter);

  // The levels expected in these tests lie 8 apart for each bar, starting at -125: 0 bars give
  // -125, 2 give -109 and 5 give -85. With 0 bars the constellation is also reported as not
  // visible.
  modem().setSignal(world(), 0);
  EXPECT_EQ(fromModem(),
            "299 constellationState {\"constellation_visible\":false,\"signal_bars\":0,"
            "\"signal_level\":-125}");

  // An account change later: both provisioning events, at that time.
  modem().provision(world(), {{300, "alerts"}}, 5 * kSec);
  // The silence of 4.9 s and the 200 ms window after it bracket the 5 s delay, so an event that is
  // too early fails just like one that is too late.
  EXPECT_EQ(fromModem(4900 * kMs), "");
  EXPECT_EQ(fromModem(200 * kMs),
            "299 provisioningStatus {\"provisioning_valid\":true,\"fully_compatible\":true,"
            "\"voice\":false,\"packet_data\":false,\"messaging\":true}");
  EXPECT_EQ(
      fromModem(),
      "299 messageProvisioning {\"provisioning\":[{\"topic_id\":300,\"topic_name\":\"alerts\"}]}");
  // With no topic left, messaging turns false and the provisioning list is empty, while
  // provisioning_valid stays true.
  modem().provision(world(), {}, 0);
  EXPECT_EQ(fromModem(),
            "299 provisioningStatus {\"provisioning_valid\":true,\"fully_compatible\":true,"
            "\"voice\":false,\"packet_data\":false,\"messaging\":false}");
  EXPECT_EQ(fromModem(), "299 messageProvisioning {\"provisioning\":[]}");
}

// Changes the signal and the account before the modem is active. Neither is reported then, but
// both values must show in the events that follow activation.
TEST_F(ModemModel, AnInactiveModemKeepsAccountChangesForLater) {
  bootModem();
  modem().setSignal(world(), 2);
  modem().provision(world(), {}, 0);
  EXPECT_EQ(fromModem(1 * kSec), "") << "no network events before it is active";
  ASSERT_EQ(request("PUT operationalState {\"state\": \"active\"}"),
            "200 operationalState {\"state\":\"active\"}");
  // The 2 bars set while inactive, instead of the 5 that an untouched model reports in the test
  // above.
  EXPECT_EQ(fromModem(1 * kSec),
            "299 constellationState {\"constellation_visible\":true,\"signal_bars\":2,"
            "\"signal_level\":-109}");
  EXPECT_EQ(fromModem(1 * kSec),
            "299 provisioningStatus {\"provisioning_valid\":true,\"fully_compatible\":true,"
            "\"voice\":false,\"packet_data\":false,\"messaging\":false}");
}

// Tries each control by itself and undoes it before the next one, so that an override which lasts
// too long spoils a later check.
TEST_F(ModemModel, ControlsShapeTheAnswersUntilUndone) {
  bootModem();
  // One override per request, then the model's own answer again.
  modem().respondNext("hwInfo", 500, "{}");
  // Overrides for the same command queue up and are used in the order they were given. The text
  // goes out as it stands after the code and the name, so an answer that is not JSON can be
  // produced.
  modem().respondNext("hwInfo", 200, "garbage");
  EXPECT_EQ(request("GET hwInfo {}"), "500 hwInfo {}");
  EXPECT_EQ(request("GET hwInfo {}"), "200 hwInfo garbage");
  EXPECT_EQ(request("GET errorLog {}"), "200 errorLog {\"errors\":[]}");

  modem().silence("errorLog");
  EXPECT_EQ(request("GET errorLog {}", 3 * kSec), "");
  // A request without an answer is still recorded, so lastRequest() finds it, and its code stays
  // 0.
  EXPECT_EQ(modem().lastRequest("errorLog")->answered, 0) << "recorded, unanswered";
  EXPECT_EQ(request("GET simStatus {}").substr(0, 14), "200 simStatus ");
  modem().silence("all");
  EXPECT_EQ(request("GET simStatus {}", 1 * kSec), "");
  // Lifts both silences at once, the one for errorLog and the one for all commands. The errorLog
  // request after it proves the first of them.
  modem().silence("none");
  EXPECT_EQ(request("GET errorLog {}"), "200 errorLog {\"errors\":[]}");

  modem().delay("errorLog", 2 * kSec);
  // Silent for 1.9 s, then answered within the next 200 ms, which brackets the 2 s delay.
  EXPECT_EQ(request("GET errorLog {}", 1900 * kMs), "");
  EXPECT_EQ(fromModem(200 * kMs), "200 errorLog {\"errors\":[]}");

  modem().sendEvent(world(), "simStatus", "{\"card_present\":false}");
  EXPECT_EQ(fromModem(), "299 simStatus {\"card_present\":false}");
  // Raw bytes as they stand: here a line in two pieces.
  modem().sendRaw(world(), "29");
  // sendEvent() above writes the 299 and the line end itself, but raw bytes get nothing added. The
  // CR has to be in the second piece, or the firmware would not see a finished line.
  modem().sendRaw(world(), "9 systemEvent {\"code\":2}\r");
  EXPECT_EQ(fromModem(), "299 systemEvent {\"code\":2}");
}

// Reboots right after the answer to going active, while both network events are still due. The
// next line must be bootInfo, so what was planned before the reboot has to be dropped with it.
TEST_F(ModemModel, ASpontaneousRebootDropsBootedAndSaysBootInfoAgain) {
  bootModem();
  ASSERT_EQ(request("PUT operationalState {\"state\": \"active\"}"),
            "200 operationalState {\"state\":\"active\"}");
  modem().reboot(world());
  EXPECT_EQ(booted(), "B4=0");
  EXPECT_EQ(fromModem(2 * kSec),
            "299 bootInfo {\"boot_reason\":\"software\",\"version\":{\"major\":3,\"minor\":4,"
            "\"patch\":1}}")
      << "the network events of the life before are gone";
  EXPECT_EQ(booted(), "B4=1");
  EXPECT_EQ(modem().operationalState(), "inactive");
  // A reboot is no power-up: the count stays at 1 although bootInfo came a second time.
  EXPECT_EQ(modem().powerUps(), 1u);
}

// Resets the MCU while the modem is on, then removes the board's supply. The modem's settings and
// records must last through both power cycles, though its power state does not.
TEST_F(ModemModel, SurvivesAnMcuResetThatLetsItsLinesFall) {
  bootModem();
  // Changed on a running modem and read back only after the MCU's reset and the modem's next boot,
  // which shows that settings belong to the device and not to one power-up.
  modem().settings.imei = "300434060000001";
  ASSERT_EQ(request("GET hwInfo {}").substr(0, 10), "200 hwInfo");
  // Written straight to the host port and not with ask(), because the firmware restarts and its
  // banner is the reply to wait for.
  hostWrite("RESET\r");
  ASSERT_TRUE(expectHost("TEST FW UP", 1 * kSec));
  advance(Modem::kShutdownTime + 10 * kMs);
  EXPECT_EQ(modem().power(), Modem::Power::Off) << "the MCU's lines float low while it restarts";
  EXPECT_EQ(booted(), "B4=0");
  EXPECT_EQ(modem().requests().size(), 1u) << "the records outlive the MCU";
  bootModem();
  EXPECT_NE(request("GET hwInfo {}").find("\"imei\":\"300434060000001\""), std::string::npos);
  EXPECT_EQ(modem().powerUps(), 2u);
  // The board's supply takes the modem's with it, at once.
  powerOff();
  // Off without any time passing, unlike the fall of the on line, which goes through ShuttingDown
  // first. The BOOTED pin is driven low at the same moment.
  EXPECT_EQ(modem().power(), Modem::Power::Off);
  EXPECT_EQ(world().drivenLevel(board::kModemBootedPin), false);
}

// Computes how long one long answer takes on the wire and checks that the firmware's echo starts
// no earlier than that and at most 2 ms later.
TEST_F(ModemModel, AnswersLeaveAfterTheAnswerTimeAtTheLineRate) {
  // Thirty topics make the answer long enough for the line rate to dominate the time. The ids run
  // from 1000 to 1029, all four digits, so each entry differs in length only by its name.
  std::vector<modem::Topic> many;
  for (int i = 0; i < 30; ++i) many.push_back({1000 + i, "topic" + std::to_string(i)});
  modem().settings.topics = many;
  bootModem();
  // Marks the end of the host output so far, so that the search below cannot find the "M4" of
  // bootInfo.
  const std::size_t before = hostTimeline().size();
  send4("GET messageProvisioning {}");
  ASSERT_FALSE(fromModem().empty());
  const Time cr = modem().requests().back().t;
  // What the test firmware echoes begins when UART4 has taken the whole
  // answer line in, CR included.
  const std::string answer =
      "200 messageProvisioning " + std::string(modem().requests().size(), ' ');
  Time echoStart = 0;
  const auto& tl = hostTimeline();
  // Each entry of the timeline is a time and a character. The first 'M' followed by a '4' begins
  // the echo of the answer, and the time of that 'M' is when the echo started.
  for (std::size_t i = before; i + 2 < tl.size(); ++i) {
    if (tl[i].second == 'M' && tl[i + 1].second == '4') {
      echoStart = tl[i].first;
      break;
    }
  }
  ASSERT_NE(echoStart, 0u);
  // The frame with its CR is 44 characters. Each topic adds 34 and its name, and the thirty names
  // together have 200. That makes 44 + 1020 + 200 = 1264, or 1263 without the last comma.
  std::size_t length = std::string("200 messageProvisioning {\"provisioning\":[]}\r").size();
  for (const auto& t : many)
    length += std::string("{\"topic_id\":1000,\"topic_name\":\"\"},").size() + t.name.size();
  length -= 1;  // no comma after the last
  EXPECT_EQ(modem().line, (world::LineSettings{230400, 8, 'N', 1}));
  // With 8 data bits, no parity and one stop bit a character takes 10 bit times. 1263 characters
  // at 230400 baud are about 54.8 ms.
  const Time lineTime = length * hal_sim::frameTime(modem().line);
  EXPECT_GE(echoStart, cr + Modem::kAnswerTime + lineTime);
  EXPECT_LT(echoStart, cr + Modem::kAnswerTime + lineTime + 2 * kMs);
}

// ---- the message flows ----

// A member of the JSON object a modem line carries (after its first "{").
long long number(const std::string& line, const char* key) {
  // Everything before the first brace is the code and the command name, so parsing starts at the
  // brace. A line without one gives -1.
  const std::size_t brace = line.find('{');
  if (brace == std::string::npos) return -1;
  json_object* o = json_tokener_parse(line.c_str() + brace);
  json_object* f = nullptr;
  // -1 also stands for a body that does not parse and for a missing member. The ids, lengths and
  // starts compared here are not negative, so it cannot pass for a real value. The member f
  // belongs to o, so its value is read before o is released; json_object_put() accepts null.
  const long long v = o && json_object_object_get_ex(o, key, &f) ? json_object_get_int64(f) : -1;
  json_object_put(o);
  return v;
}
std::string textMember(const std::string& line, const char* key) {
  const std::size_t brace = line.find('{');
  if (brace == std::string::npos) return {};
  json_object* o = json_tokener_parse(line.c_str() + brace);
  json_object* f = nullptr;
  // The text pointer from json-c belongs to the object. Copying it into a std::string before the
  // put keeps it valid after o is gone. A missing member gives an empty string.
  std::string v = o && json_object_object_get_ex(o, key, &f) ? json_object_get_string(f) : "";
  json_object_put(o);
  return v;
}

// Bytes 0, 1, 2, ... wrapping, so that a misplaced piece shows.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  // Each byte is 7 more than the one before, and i / 251 adds a slow shift. Without the shift the
  // pattern would repeat every 256 bytes, and a piece misplaced by 256 would go unnoticed. With
  // it, byte 0 is 0 and byte 256 is 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

// Helpers for both directions. For a message from the MCU, announce() offers it and serve()
// answers the modem's segment requests until the final status. For a message to the MCU, mtLines()
// gathers the lines and assemble() puts the bytes together again.
class ModemMessages : public ModemModel {
 protected:
  // Booted, active, its network events read.
  void activate() {
    // Both events must be read here, in this order. Left unread, they would be taken for the
    // answer to the next request, and serve() would end on them as an unexpected line.
    bootModem();
    ASSERT_EQ(request("PUT operationalState {\"state\": \"active\"}"),
              "200 operationalState {\"state\":\"active\"}");
    ASSERT_NE(fromModem(1 * kSec).find("299 constellationState"), std::string::npos);
    ASSERT_NE(fromModem(1 * kSec).find("299 provisioningStatus"), std::string::npos);
  }
  std::string announce(int topic, std::size_t length, int reference) {
    // The length counts the two trailer bytes, so callers pass the size after withCrc(). Only the
    // answer is returned; the first segment request is a separate line after it, for the caller to
    // read.
    return request("PUT messageOriginate {\"topic_id\":" + std::to_string(topic) +
                   ", \"message_length\":" + std::to_string(length) +
                   ", \"request_reference\":" + std::to_string(reference) + "}");
  }
  // The segment answer as the terminal writes it.
  static std::string answerLine(long long topic, long long id, std::size_t start,
                                std::string_view bytes) {
    // segment_length counts the raw bytes, not the Base64 text. It comes from the data itself, so
    // a test that needs the two to disagree has to write its line by hand.
    return "PUT messageOriginateSegment {\"topic_id\": " + std::to_string(topic) +
           ", \"message_id\": " + std::to_string(id) +
           ", \"segment_length\": " + std::to_string(bytes.size()) +
           ", \"segment_start\":" + std::to_string(start) + ", \"data\":\"" +
           modem::base64Encode(bytes) + "\"}";
  }
  // Answers each segment request from `message` until the final status,
  // which it returns; the ranges asked for go to *asked.
  std::string serve(const std::string& message,
                    std::vector<std::pair<std::size_t, std::size_t>>* asked = nullptr) {
    // The comparison rfind(x, 0) == 0 asks whether the line starts with x. Silence for 2 s gives
    // an empty line, which ends the loop as "unexpected: ", so a modem that stops asking cannot
    // hang the test.
    for (;;) {
      const std::string line = fromModem(2 * kSec);
      if (line.rfind("299 messageOriginateStatus ", 0) == 0) return line;
      if (line.rfind("299 messageOriginateSegment ", 0) != 0) return "unexpected: " + line;
      const auto start = static_cast<std::size_t>(number(line, "segment_start"));
      const auto length = static_cast<std::size_t>(number(line, "segment_length"));
      if (asked) asked->emplace_back(start, length);
      // The modem confirms each segment with a 200 before it sends its next request or the status,
      // so that line is read here first. A refusal is returned to the caller with the modem's own
      // words in it.
      const std::string answer =
          request(answerLine(number(line, "topic_id"), number(line, "message_id"), start,
                             message.substr(start, length)),
                  2 * kSec);
      if (answer.rfind("200 messageOriginateSegment ", 0) != 0) return "refused: " + answer;
    }
  }
  // The MT lines the MCU received until the status (or `lines` of them).
  std::vector<std::string> mtLines(std::size_t lines = 1000, Time within = 3 * kSec) {
    std::vector<std::string> out;
    // Ends on the status, on the line limit or on a silence of `within`, whichever is first. The
    // status is part of the result. Lines of other kinds are kept as well, so callers drop the
    // network events themselves.
    while (out.size() < lines) {
      const std::string line = fromModem(within);
      if (line.empty()) break;
      out.push_back(line);
      if (line.rfind("299 messageTerminateStatus ", 0) == 0) break;
    }
    return out;
  }
  // The message the segment lines carry, each at its start.
  static std::string assemble(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
      if (l.rfind("299 messageTerminateSegment ", 0) != 0) continue;
      const auto bytes = modem::base64Decode(textMember(l, "data"));
      const auto start = static_cast<std::size_t>(number(l, "segment_start"));
      // Data that does not decode, or whose size differs from segment_length, gives a marker text
      // that matches no expected message and shows the bad line in the failure.
      if (!bytes || bytes->size() != static_cast<std::size_t>(number(l, "segment_length")))
        return "<bad segment " + l + ">";
      // Growing the buffer to the end of each segment lets them come in any order. With 4-byte
      // segments at 8, 4 and 0, the first one makes it 12 long and the others fill the front. A
      // repeated segment overwrites itself, and a gap would stay as zero bytes.
      if (out.size() < start + bytes->size()) out.resize(start + bytes->size());
      out.replace(start, bytes->size(), *bytes);
    }
    return out;
  }
};

TEST_F(ModemMessages, AnMoMessageIsAskedForInSegmentsCheckedAndDelivered) {
  activate();
  // The whole segments' answers take longer than the default deadline to
  // come through the test firmware's host port.
  modem().setSegmentDeadline(1 * kSec);
  // 3000 bytes and the 2 of the trailer make 3002. At 1447 bytes a segment that is 1447, 1447 and
  // a last one of 108, which are the ranges expected below.
  const std::string message = modem::withCrc(pattern(3000));
  EXPECT_EQ(announce(244, message.size(), 7),
            "200 messageOriginate {\"topic_id\":244,\"message_id\":0,\"request_reference\":7,"
            "\"message_response\":\"message_accepted\"}");
  EXPECT_EQ(fromModem(),
            "299 messageOriginateSegment {\"topic_id\":244,\"message_id\":0,"
            "\"segment_length\":1447,\"segment_start\":0}");
  // The first segment is answered by hand so that its reply can be compared in full. serve() takes
  // over from the second one, so the list of ranges starts at 1447.
  EXPECT_EQ(request(answerLine(244, 0, 0, message.substr(0, 1447)), 1 * kSec),
            "200 messageOriginateSegment {\"topic_id\":244,\"message_id\":0,"
            "\"segment_length\":1447,\"segment_start\":0}");
  std::vector<std::pair<std::size_t, std::size_t>> asked;
  const std::string status = serve(message, &asked);
  EXPECT_EQ(asked, (std::vector<std::pair<std::size_t, std::size_t>>{{1447, 1447}, {2894, 108}}));
  EXPECT_EQ(status,
            "299 messageOriginateStatus {\"topic_id\":244,\"message_id\":0,"
            "\"final_mo_status\":\"mo_ack_received\"}");
  ASSERT_EQ(modem().service().mo(244).size(), 1u);
  EXPECT_EQ(modem().service().mo(244)[0].payload, pattern(3000)) << "delivered without its trailer";
  EXPECT_EQ(modem().service().mo(244)[0].messageId, 0);
  // The message leaves the modem's queue once its status has been reported.
  EXPECT_EQ(modem().moPending(), 0u);

  // The next message gets the next id; a smaller segment size holds from
  // then on.
  modem().setSegmentSize(100);
  const std::string small = modem::withCrc("hello, satellite");
  EXPECT_EQ(number(announce(244, small.size(), 8), "message_id"), 1);
  asked.clear();
  EXPECT_NE(serve(small, &asked).find("mo_ack_received"), std::string::npos);
  // The segment size is a limit, not a fixed length: 16 bytes of text and 2 of trailer fit into
  // 100, so a single request asks for all 18.
  EXPECT_EQ(asked, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 18}}));
  EXPECT_EQ(modem().service().mo(244).back().payload, "hello, satellite");
}

// Starts with an inactive modem, which refuses even a good announcement. Once active, it gets one
// bad announcement after another and then more good ones than it can hold.
TEST_F(ModemMessages, AnnouncementsOutsideWhatTheModemTakesAreRefused) {
  bootModem();
  EXPECT_EQ(announce(244, 10, 1),
            "400 messageOriginate {\"topic_id\":244,\"request_reference\":1,"
            "\"message_response\":\"modem_inactive\"}");
  ASSERT_EQ(request("PUT operationalState {\"state\": \"active\"}"),
            "200 operationalState {\"state\":\"active\"}");
  // Lets the network events go by, so that none of them is taken for the answer to the first case.
  advance(1100 * kMs);
  struct Case {
    const char* body;
    const char* answer;
  };
  // A refusal repeats the topic and the reference only if the announcement had them, and it
  // carries no message_id. A missing topic counts as an invalid one. A length of 2 leaves nothing
  // beside the trailer, and a length given as a string is refused like one out of range.
  const Case cases[] = {
      {"{\"topic_id\":300, \"message_length\":10, \"request_reference\":2}",
       "400 messageOriginate {\"topic_id\":300,\"request_reference\":2,"
       "\"message_response\":\"invalid_topic\"}"},
      {"{\"message_length\":10, \"request_reference\":3}",
       "400 messageOriginate {\"request_reference\":3,\"message_response\":\"invalid_topic\"}"},
      {"{\"topic_id\":244, \"message_length\":2, \"request_reference\":4}",
       "400 messageOriginate {\"topic_id\":244,\"request_reference\":4,"
       "\"message_response\":\"invalid_message_length\"}"},
      {"{\"topic_id\":244, \"message_length\":100003, \"request_reference\":5}",
       "400 messageOriginate {\"topic_id\":244,\"request_reference\":5,"
       "\"message_response\":\"invalid_message_length\"}"},
      {"{\"topic_id\":244, \"message_length\":-1}",
       "400 messageOriginate {\"topic_id\":244,\"message_response\":\"invalid_message_length\"}"},
      {"{\"topic_id\":244, \"message_length\":\"12\"}",
       "400 messageOriginate {\"topic_id\":244,\"message_response\":\"invalid_message_length\"}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request(std::string("PUT messageOriginate ") + c.body), c.answer) << c.body;
  EXPECT_EQ(request("GET messageOriginate {}"), "405 messageOriginate {}");
  EXPECT_EQ(modem().moPending(), 0u);

  // Eight wait in the modem at most; the largest length is taken.
  modem().silence("none");
  // The ids start at 0, so the refused announcements above have used none up. All eight have to be
  // in before the segment deadline of the first passes, since its request is never answered.
  for (int i = 0; i < 8; ++i) {
    const std::string a = announce(244, Modem::kMaxMessageLength, 10 + i);
    EXPECT_EQ(number(a, "message_id"), i) << a;
    // Only the first message is asked for, as the others wait behind it. Its request is read here
    // so that it does not stand in for the next answer.
    if (i == 0) {
      EXPECT_NE(fromModem().find("299 messageOriginateSegment"), std::string::npos);
    }
  }
  EXPECT_EQ(textMember(announce(244, 10, 20), "message_response"), "queue_full");
}

// First gives a bad answer or none to the first request of four messages, each of which must fail.
// Then it sends stray answers to a fifth, which must still get through.
TEST_F(ModemMessages, ABadSegmentAnswerFailsTheMessageAndAStrayOneIsNotTaken) {
  activate();
  modem().setSegmentSize(8);
  const std::string message = modem::withCrc("0123456789abcdef");  // 18 bytes: 8, 8, 2
  struct Case {
    const char* what;
    std::string answer;  // to the first request; empty: none
    const char* reply;   // its answer code and name
    const char* status;  // the final status
  };
  // The ids 0, 1 and 2 are written into the rows and rely on the messages being announced in this
  // order to a fresh modem. A new row in front of them would shift the ids, and the answers would
  // be refused for the wrong reason.
  const Case cases[] = {
      {"data that is no Base64",
       "PUT messageOriginateSegment {\"topic_id\": 244, \"message_id\": 0, \"segment_length\": 8, "
       "\"segment_start\":0, \"data\":\"MDEy*zQ1Njc=\"}",
       "400 messageOriginateSegment", "segment_error"},
      {"fewer bytes than asked for",
       "PUT messageOriginateSegment {\"topic_id\": 244, \"message_id\": 1, \"segment_length\": 8, "
       "\"segment_start\":0, \"data\":\"" +
           modem::base64Encode(message.substr(0, 7)) + "\"}",
       "400 messageOriginateSegment", "segment_error"},
      {"no data member",
       "PUT messageOriginateSegment {\"topic_id\": 244, \"message_id\": 2, \"segment_length\": 8, "
       "\"segment_start\":0}",
       "400 messageOriginateSegment", "segment_error"},
      {"no answer at all", "", "", "segment_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = announce(244, message.size(), 1);
    const long long id = number(a, "message_id");
    // The request has to be read before the answer goes out. It also gives the start for the
    // deadline, measured at its echo on the host port.
    const std::string req = fromModem();
    ASSERT_NE(req.find("\"segment_length\":8,\"segment_start\":0"), std::string::npos) << req;
    const Time asked = world().now();
    if (!c.answer.empty()) {
      EXPECT_EQ(request(c.answer).substr(0, std::strlen(c.reply)), c.reply);
    }
    // One bad segment ends the whole message: the status follows without a second request for the
    // same range.
    const std::string status = fromModem(1 * kSec);
    EXPECT_EQ(status, "299 messageOriginateStatus {\"topic_id\":244,\"message_id\":" +
                          std::to_string(id) + ",\"final_mo_status\":\"" + c.status + "\"}");
    if (c.answer.empty()) {
      // Due from the request's end on UART4, a little before its echo here.
      EXPECT_GE(world().now(), asked + Modem::kDefaultSegmentDeadline - 5 * kMs);
      EXPECT_LT(world().now(), asked + Modem::kDefaultSegmentDeadline + 20 * kMs);
      // The answer after the deadline finds nothing to take.
      EXPECT_EQ(request(answerLine(244, id, 0, message.substr(0, 8))).substr(0, 3), "400");
    }
  }
  EXPECT_TRUE(modem().service().mo(244).empty());

  // An answer to another range, or a repeat of one taken, is refused and
  // the request still waits for its own.
  const long long id = number(announce(244, message.size(), 2), "message_id");
  ASSERT_EQ(number(fromModem(), "segment_start"), 0);
  EXPECT_EQ(request(answerLine(244, id, 8, message.substr(8, 8))).substr(0, 3), "400");
  EXPECT_EQ(request(answerLine(244, id + 1, 0, message.substr(0, 8))).substr(0, 3), "400");
  EXPECT_EQ(request(answerLine(244, id, 0, message.substr(0, 8))).substr(0, 3), "200");
  ASSERT_EQ(number(fromModem(), "segment_start"), 8);
  // The modem is now waiting for the range at 8, so the answer for 0 is refused although it was
  // right a moment ago. The request for 8 stays open and is answered next.
  EXPECT_EQ(request(answerLine(244, id, 0, message.substr(0, 8))).substr(0, 3), "400")
      << "a late repeat";
  EXPECT_EQ(request(answerLine(244, id, 8, message.substr(8, 8))).substr(0, 3), "200");
  EXPECT_NE(serve(message).find("mo_ack_received"), std::string::npos);
  ASSERT_EQ(modem().service().mo(244).size(), 1u);
  EXPECT_EQ(modem().service().mo(244)[0].payload, "0123456789abcdef");
}

// Shows that what the modem reports and what the service receives are decided separately. The
// status can be forced, but a message with a broken trailer is never delivered.
TEST_F(ModemMessages, TheTrailerAndTheForcedStatusDecideWhatReachesTheService) {
  activate();
  std::string corrupt = modem::withCrc("payload");
  // Turns "payload" into "paYload" after the trailer was computed, so the two no longer match. The
  // segments are still taken; the error comes only in the final status.
  corrupt[2] = 'Y';
  EXPECT_EQ(announce(244, corrupt.size(), 1).substr(0, 3), "200");
  EXPECT_NE(serve(corrupt).find("\"final_mo_status\":\"user_supplied_crc_error\""),
            std::string::npos);

  // The forced name is reported as it stands; an acknowledgement in any
  // letter case delivers an intact message, a failure name none.
  modem().forceMoStatus("MO_ACK_RECEIVED");
  modem().forceMoStatus("mo_ack_not_received");
  // The forced names queue up, one for each message to come. The first two go to the intact
  // message sent twice, and this third one goes to the corrupt message.
  modem().forceMoStatus("mo_ack_received");
  const std::string good = modem::withCrc("fine");
  for (const char* want : {"MO_ACK_RECEIVED", "mo_ack_not_received"}) {
    EXPECT_EQ(announce(244, good.size(), 2).substr(0, 3), "200");
    EXPECT_NE(serve(good).find(std::string("\"final_mo_status\":\"") + want + "\""),
              std::string::npos);
  }
  EXPECT_EQ(announce(244, corrupt.size(), 3).substr(0, 3), "200");
  EXPECT_NE(serve(corrupt).find("\"mo_ack_received\""), std::string::npos);
  // One delivery from three messages: the first was acknowledged and intact, the second was forced
  // to fail, and the third was acknowledged but corrupt.
  ASSERT_EQ(modem().service().mo(244).size(), 1u) << "the corrupt one is not delivered";
  EXPECT_EQ(modem().service().mo(244)[0].payload, "fine");

  // Ids run 0 to 255 and start again.
  modem().setNextMoId(255);
  EXPECT_EQ(number(announce(247, good.size(), 4), "message_id"), 255);
  EXPECT_NE(serve(good).find("\"topic_id\":247,\"message_id\":255"), std::string::npos);
  EXPECT_EQ(number(announce(247, good.size(), 5), "message_id"), 0);
  EXPECT_NE(serve(good).find("mo_ack_received"), std::string::npos);
  EXPECT_EQ(modem().service().mo(247).size(), 2u);
}

// Runs the faults one after another on the same modem: a range too long, left unanswered and then
// answered, a repeated status, and a reboot in the middle of a message.
TEST_F(ModemMessages, FaultsOfTheOriginateFlow) {
  activate();
  modem().setSegmentSize(8);
  const std::string message = modem::withCrc("0123456789abcdef");  // 18 bytes
  // A range past the message's end: unanswered, the message fails.
  modem().moFault(modem::MoFault::Range, 3);
  const long long id = number(announce(244, message.size(), 1), "message_id");
  for (std::size_t start : {0u, 8u}) {
    const std::string req = fromModem();
    ASSERT_EQ(number(req, "segment_start"), static_cast<long long>(start)) << req;
    EXPECT_EQ(request(answerLine(244, id, start, message.substr(start, 8))).substr(0, 3), "200");
  }
  EXPECT_EQ(fromModem(), "299 messageOriginateSegment {\"topic_id\":244,\"message_id\":" +
                             std::to_string(id) + ",\"segment_length\":3,\"segment_start\":16}");
  EXPECT_NE(fromModem(1 * kSec).find("\"final_mo_status\":\"segment_timeout\""), std::string::npos);
  // Served as asked, the bytes past the end are not taken either.
  modem().moFault(modem::MoFault::Range, 1);
  const long long id2 = number(announce(244, message.size(), 2), "message_id");
  // On the first request the fault runs one byte past the whole message: 18 + 1 = 19, whatever the
  // segment size of 8. An answer with exactly 19 bytes is still refused.
  EXPECT_EQ(number(fromModem(), "segment_length"), 19);
  EXPECT_EQ(request(answerLine(244, id2, 0, message + "X")).substr(0, 3), "400");
  EXPECT_NE(fromModem(1 * kSec).find("\"final_mo_status\":\"segment_error\""), std::string::npos);

  // A late duplicate of the acknowledgement: the same line twice.
  modem().duplicate("messageOriginateStatus", 2 * kSec);
  ASSERT_EQ(announce(244, message.size(), 3).substr(0, 3), "200");
  const std::string status = serve(message);
  const Time first = world().now();
  EXPECT_NE(status.find("mo_ack_received"), std::string::npos);
  EXPECT_EQ(fromModem(2100 * kMs), status);
  // The 10 ms allow for measuring from the echo of the first status and not from the moment the
  // modem sent it.
  EXPECT_GE(world().now(), first + 2 * kSec - 10 * kMs);
  EXPECT_EQ(modem().service().mo(244).size(), 1u) << "delivered once";

  // A reboot before the second request: no status, bootInfo instead, and
  // the modem holds no message any more.
  modem().moFault(modem::MoFault::Reboot, 2);
  const long long id3 = number(announce(244, message.size(), 4), "message_id");
  ASSERT_EQ(number(fromModem(), "segment_start"), 0);
  EXPECT_EQ(request(answerLine(244, id3, 0, message.substr(0, 8))).substr(0, 3), "200");
  EXPECT_EQ(booted(), "B4=0");
  EXPECT_NE(fromModem(2 * kSec).find("299 bootInfo {\"boot_reason\":\"software\""),
            std::string::npos);
  EXPECT_EQ(modem().moPending(), 0u);
  // The message is not taken up again after the boot, and no late status comes for it. The service
  // still holds just the one delivered earlier.
  EXPECT_EQ(fromModem(1 * kSec), "");
  EXPECT_EQ(modem().service().mo(244).size(), 1u);
}

// Announces a second message while the first still waits for its segment. The line after the first
// one's last segment must be its status, not a request for the second.
TEST_F(ModemMessages, AQueuedMessageWaitsForTheOneBeforeToBeReported) {
  activate();
  const std::string a = modem::withCrc("first"), b = modem::withCrc("second");
  ASSERT_EQ(announce(244, a.size(), 1).substr(0, 3), "200");
  // Read before the second announcement, or this request would be returned as that one's answer.
  const std::string req = fromModem();
  ASSERT_EQ(number(announce(244, b.size(), 2), "message_id"), 1);
  EXPECT_EQ(request(answerLine(244, 0, 0, a)).substr(0, 3), "200");
  EXPECT_NE(fromModem().find("\"message_id\":0,\"final_mo_status\":\"mo_ack_received\""),
            std::string::npos);
  EXPECT_NE(serve(b).find("\"message_id\":1,\"final_mo_status\":\"mo_ack_received\""),
            std::string::npos);
  const auto& got = modem().service().mo(244);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "first");
  EXPECT_EQ(got[1].payload, "second");
  EXPECT_NE(req.find("\"message_id\":0"), std::string::npos);
}

// The first message is handed to the service before the modem has power and must wait until it is
// active. After that, the delivery options are tried one at a time.
TEST_F(ModemMessages, TheServicesMessagesArriveInSegmentsOnceTheModemIsActive) {
  const std::string payload = pattern(500);
  modem::MtOptions o;
  o.segment = 200;
  modem().sendMt(world(), 244, payload, o);
  bootModem();
  ASSERT_EQ(request("PUT operationalState {\"state\": \"active\"}"),
            "200 operationalState {\"state\":\"active\"}");
  const Time active = world().now();
  // Collects from activation to the final status, so the two network events come first in the
  // list. They are checked and then removed, which leaves the announcement, three segments and the
  // status.
  std::vector<std::string> lines = mtLines();
  // The two network events first, then the message.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("constellationState"), std::string::npos);
  EXPECT_NE(lines[1].find("provisioningStatus"), std::string::npos);
  lines.erase(lines.begin(), lines.begin() + 2);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_GE(world().now(), active + Modem::kMtAfterActive);
  EXPECT_EQ(lines[0],
            "299 messageTerminate {\"topic_id\":244,\"message_id\":0,"
            "\"message_length_max\":502}");
  EXPECT_EQ(lines[1].rfind("299 messageTerminateSegment {\"topic_id\":244,\"message_id\":0,"
                           "\"segment_length\":200,\"segment_start\":0,\"data\":\"",
                           0),
            0u)
      << lines[1];
  // 500 bytes and the trailer are 502, sent as 200, 200 and 102, so the third segment starts at
  // 400.
  EXPECT_NE(lines[3].find("\"segment_length\":102,\"segment_start\":400"), std::string::npos);
  EXPECT_EQ(lines[4],
            "299 messageTerminateStatus {\"topic_id\":244,\"message_id\":0,"
            "\"final_mt_status\":\"complete\"}");
  EXPECT_EQ(assemble(lines), modem::withCrc(payload));
  EXPECT_EQ(modem().service().mtWaiting(), 0u);

  // Each option on its own message.
  struct Case {
    const char* what;
    modem::MtOptions o;
    std::vector<long long> starts;  // of the segments, as sent
    bool final;
    bool crcGood;
  };
  // Every case gets 4-byte segments and one changed option. "ten bytes!" is 10 bytes, 12 with its
  // trailer, so the plain order is 0, 4, 8.
  auto with = [](auto set) {
    modem::MtOptions o;
    o.segment = 4;
    set(o);
    return o;
  };
  const Case cases[] = {
      {"out-of-order", with([](auto& o) { o.outOfOrder = true; }), {8, 4, 0}, true, true},
      {"dup-segment", with([](auto& o) { o.dupSegment = true; }), {0, 0, 4, 8}, true, true},
      {"no-final", with([](auto& o) { o.noFinal = true; }), {0, 4, 8}, false, true},
      {"bad-crc", with([](auto& o) { o.badCrc = true; }), {0, 4, 8}, true, false},
  };
  // The long message above used id 0, so the cases count on from 1.
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    modem().sendMt(world(), 300, "ten bytes!", c.o);
    // The limit is the announcement, the segments and the status. Without a status the call ends
    // after 500 ms of silence with one line fewer, which is how the `final` member is checked
    // below.
    const auto got = mtLines(c.starts.size() + 2, 500 * kMs);
    ASSERT_GE(got.size(), c.starts.size() + 1);
    EXPECT_EQ(number(got[0], "message_id"), id++);
    std::vector<long long> starts;
    for (std::size_t i = 1; i <= c.starts.size(); ++i)
      starts.push_back(number(got[i], "segment_start"));
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(got.size() == c.starts.size() + 2, c.final);
    const std::string bytes = assemble(got);
    EXPECT_EQ(bytes.substr(0, 10), "ten bytes!");
    // The CRC over a message and its own intact trailer comes out as 0. The bad-crc option spoils
    // only the trailer, so the ten bytes before it must still be right.
    EXPECT_EQ(modem::crc16(bytes) == 0, c.crcGood);
  }
}

// Reboots the modem after the announcement and two of the segments. The service has to keep the
// message and send all of it again once the modem is active.
TEST_F(ModemMessages, AnMtMessageCutByARebootIsSentAgain) {
  activate();
  advance(1 * kSec);
  modem::MtOptions o;
  o.segment = 10;
  modem().sendMt(world(), 244, pattern(60), o);
  // 62 bytes in segments of 10 make seven segments, so three lines stop well before the end.
  const auto first = mtLines(3);
  ASSERT_EQ(first.size(), 3u);
  modem().reboot(world());
  EXPECT_NE(fromModem(2 * kSec).find("299 bootInfo"), std::string::npos);
  EXPECT_EQ(fromModem(1 * kSec), "") << "not before it is active again";
  EXPECT_TRUE(modem().mtBusy() == false);
  ASSERT_EQ(request("PUT operationalState {\"state\": \"active\"}"),
            "200 operationalState {\"state\":\"active\"}");
  auto again = mtLines();
  again.erase(again.begin(), again.begin() + 2);  // the network events
  ASSERT_FALSE(again.empty());
  // The second try has a new id, 1, and begins with a new announcement. The MCU can tell it from
  // the broken one and must not join the two.
  EXPECT_EQ(again[0],
            "299 messageTerminate {\"topic_id\":244,\"message_id\":1,"
            "\"message_length_max\":62}");
  EXPECT_EQ(assemble(again), modem::withCrc(pattern(60)));
}

// In loopback the modem acknowledges the message itself and sends it back, trailer and all,
// without handing it to the service. No network events are read first, since this state brings
// none.
TEST_F(ModemMessages, InLoopbackEachMoMessageComesBackAsMt) {
  bootModem();
  ASSERT_EQ(request("PUT operationalState {\"state\": \"loopback\"}"),
            "200 operationalState {\"state\":\"loopback\"}");
  modem().setSegmentSize(10);
  const std::string message = modem::withCrc("around the loop");
  const long long id = number(announce(244, message.size(), 1), "message_id");
  EXPECT_NE(serve(message).find("\"message_id\":" + std::to_string(id) +
                                ",\"final_mo_status\":\"mo_ack_received\""),
            std::string::npos);
  const auto lines = mtLines();
  ASSERT_GE(lines.size(), 3u);
  // 15 bytes and the trailer make 17. The ids of the two directions are counted apart, so the
  // returned message has its own id 0. The segment size of 10 applies only to what the modem asks
  // for.
  EXPECT_EQ(lines[0],
            "299 messageTerminate {\"topic_id\":244,\"message_id\":0,"
            "\"message_length_max\":17}");
  EXPECT_NE(lines[1].find("\"segment_length\":17,\"segment_start\":0"), std::string::npos)
      << "in the service's default segment size";
  EXPECT_EQ(assemble(lines), message);
  EXPECT_TRUE(modem().service().mo(244).empty()) << "it never left the modem";
}

TEST_F(ModemMessages, TheRecordsKeepTheirLatestWithinTheLimits) {
  // The limits are set before the boot so that they hold for everything recorded.
  modem().limits.requests = 3;
  modem().limits.received = 64;
  bootModem();
  for (int i = 0; i < 5; ++i)
    ASSERT_FALSE(request("GET hwInfo {\"n\":" + std::to_string(i) + "}").empty());
  ASSERT_EQ(modem().requests().size(), 3u);
  // Of the bodies 0 to 4 the last three stay, oldest first.
  EXPECT_EQ(modem().requests().front().body, "{\"n\":2}");
  EXPECT_EQ(modem().requests().back().body, "{\"n\":4}");
  EXPECT_LE(modem().received().size(), 64u);
  EXPECT_GT(modem().receivedDropped(), 0u);
  // Each line is 19 bytes with its CR, 95 in all, so with at most 64 kept at least 31 are dropped.
  // Dropped and kept bytes together always give what was sent, which keeps positions in the stream
  // meaningful.
  const std::size_t sent = 5 * std::string("GET hwInfo {\"n\":0}\r").size();
  EXPECT_EQ(modem().receivedDropped() + modem().received().size(), sent);
  modem().clearRecords();
  EXPECT_TRUE(modem().requests().empty());
  EXPECT_TRUE(modem().received().empty());
  // Clearing counts the bytes it throws away as dropped, so the total goes on from 95 and does not
  // start again at 0.
  EXPECT_EQ(modem().receivedDropped(), sent);
}

// ---- the scenario actions ----

class ModemScenario : public ModemModel {
 protected:
  // Runs the script on this fixture's world; the transcript.
  std::string run(const std::string& text, bool* passed) {
    // A script that does not parse returns its error as the transcript and leaves *passed alone,
    // so callers set it to false beforehand.
    scenario::Script script;
    std::string error;
    if (!scenario::parse(text, &script, &error)) return "parse error: " + error;
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    {
      // The inner block destroys the runner before the stream it writes to is closed.
      scenario::Runner runner(world(), devices(), out);
      *passed = runner.run(script);
    }
    // open_memstream() sets buf and len for good only on a flush or close, so the stream is closed
    // before they are read. The buffer comes from malloc and is freed here after the copy.
    std::fclose(out);
    std::string result(buf, len);
    std::free(buf);
    return result;
  }
};

TEST_F(ModemScenario, ActionsReachTheModemAndItsTrafficShowsInTheTranscript) {
  // The identity settings come before the power lines go up, so the first bootInfo already shows
  // version 2.0.7. In the script "\\r" is an escape the scenario turns into a CR, while "\n" ends
  // the script line.
  bool passed = false;
  const std::string t = run(
      "modem imei 123456789012345\n"
      "modem serial SN\\x20X\n"
      "modem iccid 89000\n"
      "modem version 2.0.7\n"
      "modem api-versions 1.5.2,1.6.1\n"
      "send OUT E6 1\\r\n"
      "send OUT B5 1\\r\n"
      "send OUT B8 1\\r\n"
      "expect M4 299 bootInfo {\"boot_reason\":\"power_on\",\"version\":{\"major\":2,\"minor\":0,"
      "\"patch\":7}} within 2s\n"
      "send TO4 GET hwInfo {}\\r\n"
      "expect-modem GET hwInfo {}\\r within 1s\n"
      "expect M4 200 hwInfo {\"hw_version\":\"C\",\"serial_number\":\"SN X\",\"imei\":"
      "\"123456789012345\" within 1s\n"
      "send TO4 GET simStatus {}\\r\n"
      "expect \"iccid\":\"89000\"} within 1s\n"
      "send TO4 GET apiVersion {}\\r\n"
      "expect {\"supported_versions\":[{\"major\":1,\"minor\":5,\"patch\":2},{\"major\":1,"
      "\"minor\":6,\"patch\":1}] within 1s\n"
      "modem respond simStatus 408 {\"x\":1}\n"
      "modem delay simStatus 300ms\n"
      "send TO4 GET simStatus {}\\r\n"
      "expect-none M4 408 within 250ms\n"
      "expect M4 408 simStatus {\"x\":1} within 100ms\n"
      "modem silent hwInfo\n"
      "send TO4 GET hwInfo {}\\r\n"
      "expect-none M4 within 1s\n"
      "modem silent none\n"
      "send TO4 PUT operationalState {\"state\":\"active\"}\\r\n"
      "expect M4 200 operationalState within 1s\n"
      "modem signal 3\n"
      "expect \"signal_bars\":3 within 100ms\n"
      "modem provision 244:default,300:alerts after 2s\n"
      "expect-none messageProvisioning within 1900ms\n"
      "expect M4 299 messageProvisioning {\"provisioning\":[{\"topic_id\":244,\"topic_name\":"
      "\"default\"},{\"topic_id\":300,\"topic_name\":\"alerts\"}]} within 200ms\n"
      "modem event systemEvent {\"code\": 1}\n"
      "expect M4 299 systemEvent {\"code\": 1} within 100ms\n"
      "modem line 299 simSt\n"
      "modem line atus {}\\r\n"
      "expect M4 299 simStatus {} within 100ms\n"
      "modem reboot\n"
      "expect \"boot_reason\":\"software\" within 2s\n"
      "uart-error modem framing\n"
      "wait 10ms\n"
      "send ERR4\\r\n"
      "expect ERR4 4 within 1s\n"
      "send ERR\\r\n"
      "expect ERR 0 within 1s\n"
      "send TO4 GET hwInfo {}\\r\n"
      "expect M4 200 hwInfo within 1s  # reception restarted after the error\n",
      &passed);
  EXPECT_TRUE(passed) << t;
  // "world:" marks what the script did and "modem:" what the model did, with "<" for lines it
  // received and ">" for lines it sent. The serial shows with its escape already turned into a
  // space.
  for (const char* line :
       {"world: modem imei 123456789012345", "world: modem serial SN X",
        "world: modem version 2.0.7", "world: modem api-versions 1.5.2,1.6.1", "modem: powered up",
        "modem: booted (B4 high)", "modem: < GET hwInfo {}", "modem: > 200 hwInfo {",
        "world: modem respond simStatus 408 {\"x\":1}", "world: modem delay simStatus 300ms",
        "world: modem silent hwInfo", "world: modem provision 244:default,300:alerts after 2s",
        "world: modem signal 3", "world: modem line 299 simSt", "world: modem reboot",
        "modem: reboots", "world: uart-error modem framing"}) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  }
  // The replayable record holds the actions, not the modem's own BOOTED
  // line (a replay's modem drives it again).
  std::FILE* f = std::fopen((stateDir() + "/last-run.scenario").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string log;
  // The character is kept as an int until it has been compared with EOF, so a byte 0xFF does not
  // end the loop early.
  for (int c; (c = std::fgetc(f)) != EOF;) log.push_back(static_cast<char>(c));
  std::fclose(f);
  EXPECT_NE(log.find("\nmodem provision 244:default,300:alerts after 2s\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("\nuart-error modem framing\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("pin B4"), std::string::npos) << log;
}

TEST_F(ModemScenario, ExpectModemMatchesInOrderAndFailsOnWhatDidNotCome) {
  bool passed = false;
  // The script never raises the power lines. The first two expectations still match, so
  // expect-modem looks at the bytes the MCU sent and not at requests a running modem has taken.
  const std::string t =
      run("send TO4 GET apiVersion {}\\r\n"
          "send TO4 GET hwInfo {}\\r\n"
          "expect-modem GET apiVersion within 1s\n"
          "expect-modem GET hwInfo within 1s\n"
          // Each match moves on past the one before: the same line twice is two.
          "expect-modem GET hwInfo within 200ms\n",
          &passed);
  EXPECT_FALSE(passed);
  EXPECT_NE(t.find("expect-modem \"GET apiVersion\": ok"), std::string::npos) << t;
  EXPECT_NE(t.find("expect-modem \"GET hwInfo\": FAILED (not seen within 200ms)"),
            std::string::npos)
      << t;
}

TEST_F(ModemScenario, TheMessageFlowsByTheirActions) {
  // Made before the script is read, because the path is built into its text and a missing file is
  // already an error at parsing.
  const std::string file = stateDir() + "/abc.bin";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::fclose(f);
  }
  // "hello" with its trailer is 7 bytes, asked for as 4 and 3. The payload 00FF10 is 5 with its
  // trailer, so in segments of 2 sent backwards the starts are 4, 2 and 0, and the one at 4 holds
  // a single byte.
  bool passed = false;
  // The Base64 texts as Python's base64 module writes them.
  const std::string t = run(
      "send OUT E6 1\\r\n"
      "send OUT B5 1\\r\n"
      "send OUT B8 1\\r\n"
      "expect M4 299 bootInfo within 2s\n"
      "send TO4 PUT operationalState {\"state\":\"active\"}\\r\n"
      "expect M4 200 operationalState within 1s\n"
      "modem segment-size 4\n"
      "modem segment-deadline 2s\n"
      "modem mo-id 9\n"
      "modem mo-status MO_ACK_RECEIVED\n"
      "modem duplicate messageOriginate after 500ms\n"
      "send TO4 PUT messageOriginate {\"topic_id\":244, \"message_length\":7, "
      "\"request_reference\":1}\\r\n"
      "expect M4 200 messageOriginate {\"topic_id\":244,\"message_id\":9,\"request_reference\":1,"
      "\"message_response\":\"message_accepted\"} within 1s\n"
      "expect M4 299 messageOriginateSegment {\"topic_id\":244,\"message_id\":9,"
      "\"segment_length\":4,\"segment_start\":0} within 1s\n"
      "send TO4 PUT messageOriginateSegment {\"topic_id\": 244, \"message_id\": 9, "
      "\"segment_length\": 4, \"segment_start\":0, \"data\":\"aGVsbA==\"}\\r\n"
      "expect M4 299 messageOriginateSegment {\"topic_id\":244,\"message_id\":9,"
      "\"segment_length\":3,\"segment_start\":4} within 1s\n"
      "send TO4 PUT messageOriginateSegment {\"topic_id\": 244, \"message_id\": 9, "
      "\"segment_length\": 3, \"segment_start\":4, \"data\":\"b8Ni\"}\\r\n"
      "expect-mo 244 hello within 1s\n"
      "expect M4 299 messageOriginateStatus {\"topic_id\":244,\"message_id\":9,"
      "\"final_mo_status\":\"MO_ACK_RECEIVED\"} within 1s\n"
      "expect M4 200 messageOriginate {\"topic_id\":244,\"message_id\":9 within 1s  # the "
      "duplicate\n"
      "mt 247 hex:00FF10 segment 2 out-of-order\n"
      "expect M4 299 messageTerminate {\"topic_id\":247,\"message_id\":0,"
      "\"message_length_max\":5} within 3s\n"
      "expect M4 299 messageTerminateSegment {\"topic_id\":247,\"message_id\":0,"
      "\"segment_length\":1,\"segment_start\":4,\"data\":\"zg==\"} within 1s\n"
      "expect \"segment_start\":2,\"data\":\"EBE=\"} within 1s\n"
      "expect \"segment_start\":0,\"data\":\"AP8=\"} within 1s\n"
      "expect M4 299 messageTerminateStatus {\"topic_id\":247,\"message_id\":0,"
      "\"final_mt_status\":\"complete\"} within 1s\n"
      "mt 244 file:" +
          file +
          " no-final\n"
          "expect \"segment_length\":5,\"segment_start\":0,\"data\":\"YWJjndY=\"} within 1s\n"
          "expect-none messageTerminateStatus within 500ms\n"
          "modem mo-fault reboot segment 1\n"
          "send TO4 PUT messageOriginate {\"topic_id\":244, \"message_length\":7, "
          "\"request_reference\":2}\\r\n"
          "expect \"boot_reason\":\"software\" within 2s\n"
          "expect-mo 244 hello within 100ms\n",
      &passed);
  // The first expect-mo has used up the only "hello" delivered, and the reboot stops the second
  // message before any of its bytes are sent. The failure is intended.
  EXPECT_FALSE(passed) << "the last expect-mo finds no second message";
  for (const char* line :
       {"world: modem segment-size 4", "world: modem segment-deadline 2s", "world: modem mo-id 9",
        "world: modem mo-status MO_ACK_RECEIVED",
        "world: modem duplicate messageOriginate after 500ms", "expect-mo 244 \"hello\": ok",
        "world: mt 247 hex:00FF10 segment 2 out-of-order", "world: mt 244 file:",
        "modem: reboots mid-message (fault)", "world: modem mo-fault reboot segment 1",
        "expect-mo 244 \"hello\": FAILED (not received within 100ms)"}) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  }
  // The first and the last place of the word are the same, so it occurs just once in the
  // transcript.
  EXPECT_EQ(t.find("FAILED"), t.rfind("FAILED")) << "only the last expectation fails\n" << t;
  std::FILE* f = std::fopen((stateDir() + "/last-run.scenario").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string log;
  for (int c; (c = std::fgetc(f)) != EOF;) log.push_back(static_cast<char>(c));
  std::fclose(f);
  EXPECT_NE(log.find("\nmt 247 hex:00FF10 segment 2 out-of-order\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nmodem mo-status MO_ACK_RECEIVED\n"), std::string::npos) << log;
}

// Needs no board or world: the arguments are checked while the script is parsed, so a typing error
// is found before anything runs.
TEST(ModemActions, BadArgumentsAreRefusedWhenTheScenarioIsRead) {
  // The messages are compared as a whole, so a change of wording in an action has to be made here
  // too. Most limits are tried one step outside, such as signal 6, topic 65536, id 256 and segment
  // size 2801. In "mt 244 segment 5" the word segment is read as an option, which leaves no
  // payload.
  const std::pair<const char*, const char*> cases[] = {
      {"modem signal 6\n", "line 1: modem signal: expected bars 0 to 5"},
      {"modem signal\n", "line 1: modem signal: expected bars 0 to 5"},
      {"modem provision 244\n",
       "line 1: modem provision: bad topic '244' (TOPIC:NAME, e.g. 244:default)"},
      {"modem provision 0:x\n",
       "line 1: modem provision: bad topic '0:x' (TOPIC:NAME, e.g. 244:default)"},
      {"modem provision 244:a after soon\n", "line 1: modem provision: bad duration 'soon'"},
      {"modem event bootInfo {\n", "line 1: modem event: expected NAME {json} (a JSON object)"},
      {"modem event {}\n", "line 1: modem event: bad command name '{}'"},
      {"modem respond hwInfo 20 {}\n",
       "line 1: modem respond: expected NAME CODE [TEXT] with a three-digit code"},
      {"modem version 1.2\n", "line 1: modem version: expected X.Y.Z (e.g. 3.4.1)"},
      {"modem api-versions 1.4.0,x\n", "line 1: modem api-versions: bad version 'x' (e.g. 1.5.2)"},
      {"modem delay hwInfo\n", "line 1: modem delay: expected NAME DURATION"},
      {"modem silent\n", "line 1: modem silent: expected a command name"},
      {"modem reboot now\n", "line 1: modem reboot: takes no arguments"},
      {"modem imei\n", "line 1: modem imei: expected a value"},
      {"modem line\n", "line 1: modem line: nothing to send"},
      {"expect-modem GET\n", "line 1: expect-modem: expected '... within DURATION'"},
      {"modem frobnicate\n", "line 1: unknown action 'modem'"},
      {"uart-error modem loud\n", "line 1: uart-error: expected framing, noise, overrun or parity"},
      {"mt 244\n", "line 1: mt: expected mt TOPIC PAYLOAD [options]"},
      {"mt 244 segment 5\n", "line 1: mt: expected mt TOPIC PAYLOAD [options]"},
      {"mt x hi\n", "line 1: mt: expected TOPIC (0 to 65535) first"},
      {"mt 65536 hi\n", "line 1: mt: expected TOPIC (0 to 65535) first"},
      {"mt 244 hex:0\n", "line 1: mt: bad hex payload (pairs of hex digits after hex:)"},
      {"mt 244 hex:0g\n", "line 1: mt: bad hex payload (pairs of hex digits after hex:)"},
      {"mt 244 hi segment 1447\n", "line 1: mt: segment N: 1 to 1446 bytes"},
      {"mt 244 file:/nonexistent/x\n", "line 1: mt: no such file '/nonexistent/x'"},
      {"mt 244 file:/dev/zero\n", "line 1: mt: '/dev/zero' is no regular file"},
      {"mt 244 hi\\q\n", "line 1: mt: unknown escape \\q"},
      {"expect-mo 244 hi\n", "line 1: expect-mo: expected TOPIC PAYLOAD within DURATION"},
      {"expect-mo 244 hex:1 within 1s\n",
       "line 1: expect-mo: bad hex payload (pairs of hex digits after hex:)"},
      {"modem segment-size 0\n", "line 1: modem segment-size: expected bytes 1 to 2800"},
      {"modem segment-size 2801\n", "line 1: modem segment-size: expected bytes 1 to 2800"},
      {"modem segment-deadline soon\n", "line 1: modem segment-deadline: expected a DURATION"},
      {"modem mo-status\n",
       "line 1: modem mo-status: expected a status NAME (e.g. mo_ack_received)"},
      {"modem mo-status a\\x20b\n",
       "line 1: modem mo-status: expected a status NAME (e.g. mo_ack_received)"},
      {"modem mo-fault crash\n", "line 1: modem mo-fault: expected range or reboot"},
      {"modem mo-fault range segment 0\n",
       "line 1: modem mo-fault: expected range|reboot [segment N]"},
      {"modem mo-id 256\n", "line 1: modem mo-id: expected an id 0 to 255"},
      {"modem duplicate hwInfo after\n", "line 1: modem duplicate: expected NAME [after DURATION]"},
  };
  for (const auto& [text, want] : cases) {
    // A new script and error for each case, so nothing from the one before can make a check pass.
    scenario::Script s;
    std::string error;
    EXPECT_FALSE(scenario::parse(text, &s, &error)) << text;
    EXPECT_EQ(error, want) << text;
  }
}

}  // namespace
}  // namespace board_test
