// The modem model in the world, driven as the terminal drives it: its power
// lines and JSPR lines on UART4, through the board test firmware (OUT pins,
// TO4 lines; what UART4 receives comes back as "M4 <line>").
#include "modem_model.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "hal_sim.h"
#include "scenario.h"
#include "test_firmware.h"

namespace board_test {
namespace {

using modem::Modem;

constexpr const char* kBootInfo =
    "299 bootInfo {\"boot_reason\":\"power_on\",\"version\":{\"major\":3,\"minor\":4,\"patch\":1}}";

class ModemModel : public BoardFixture {
 protected:
  void SetUp() override {
    boot(testFirmwareMain);
    ASSERT_TRUE(expectHost("TEST FW UP", 1 * kSec));
  }
  Modem& modem() { return device<Modem>("modem"); }
  void powerLines(bool on) {
    for (const char* pin : {"E6", "B5", "B8"})
      ASSERT_EQ(ask(std::string("OUT ") + pin + (on ? " 1" : " 0"), "OK"), "OK");
  }
  // Powers the modem and waits for its bootInfo.
  void bootModem() {
    powerLines(true);
    ASSERT_EQ(hostLine("M4 299 bootInfo ", 2 * kSec), std::string("M4 ") + kBootInfo);
  }
  void send4(const std::string& line) { ASSERT_EQ(ask("TO4 " + line, "SENT"), "SENT"); }
  // The next line UART4 received, without "M4 "; empty if none came.
  std::string fromModem(Time within = 100 * kMs) {
    const std::string got = hostLine("M4 ", within);
    return got.empty() ? got : got.substr(3);
  }
  std::string request(const std::string& line, Time within = 100 * kMs) {
    send4(line);
    return fromModem(within);
  }
  std::string booted() { return ask("IN B4", "B4="); }
};

TEST_F(ModemModel, PowerFollowsTheThreeLinesAndEveryPowerUpBootsWithBootInfo) {
  // Two of the three lines are not enough.
  ASSERT_EQ(ask("OUT E6 1", "OK"), "OK");
  ASSERT_EQ(ask("OUT B5 1", "OK"), "OK");
  advance(3 * kSec);
  EXPECT_EQ(modem().power(), Modem::Power::Off);
  EXPECT_EQ(booted(), "B4=0");

  ASSERT_EQ(ask("OUT B8 1", "OK"), "OK");
  const Time on = world().now();
  EXPECT_EQ(modem().power(), Modem::Power::Booting);
  // Not listening while it boots.
  send4("GET hwInfo {}");
  world().runUntil(on + Modem::kBootTime - 50 * kMs);
  EXPECT_EQ(booted(), "B4=0");
  world().runUntil(on + Modem::kBootTime + 10 * kMs);
  EXPECT_EQ(booted(), "B4=1");
  EXPECT_EQ(fromModem(Modem::kBootInfoAfter + 50 * kMs), kBootInfo) << "no answer while booting";
  EXPECT_TRUE(modem().requests().empty());
  EXPECT_EQ(request("GET operationalState {}"), "200 operationalState {\"state\":\"inactive\"}");

  // The on line alone powers it down; BOOTED follows after its shut-down.
  ASSERT_EQ(ask("OUT B8 0", "OK"), "OK");
  EXPECT_EQ(modem().power(), Modem::Power::ShuttingDown);
  advance(Modem::kShutdownTime + 10 * kMs);
  EXPECT_EQ(booted(), "B4=0");
  EXPECT_EQ(modem().power(), Modem::Power::Off);
  send4("GET hwInfo {}");
  EXPECT_EQ(fromModem(500 * kMs), "") << "an unpowered modem answers nothing";

  ASSERT_EQ(ask("OUT B8 1", "OK"), "OK");
  EXPECT_EQ(fromModem(2 * kSec), kBootInfo);
  EXPECT_EQ(modem().powerUps(), 2u);
  EXPECT_EQ(modem().requestLines(), (std::vector<std::string>{"GET operationalState"}));
}

TEST_F(ModemModel, EveryRequestOfTheLinkIsAnsweredAndRecorded) {
  bootModem();
  struct Case {
    const char* request;
    const char* answer;
  };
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
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.answer) << c.request;
  ASSERT_EQ(modem().requests().size(), std::size(cases));
  const modem::Request* pos = modem().lastRequest("gnssPosition");
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos->verb, "PUT");
  EXPECT_EQ(pos->body, "{\"latitude\": 52.5, \"longitude\": 13.4}");
  EXPECT_EQ(pos->answered, 200);
  EXPECT_EQ(modem().activeApi(), (modem::Version{1, 5, 2}));
  EXPECT_EQ(modem().badCharacters(), 0u);
}

TEST_F(ModemModel, GoingActiveBringsTheSignalThenTheAccountsProvisioning) {
  bootModem();
  // The network events follow the answer, however late it is.
  modem().delay("operationalState", 1 * kSec);
  ASSERT_EQ(request("PUT operationalState {\"state\": \"active\"}", 1100 * kMs),
            "200 operationalState {\"state\":\"active\"}");
  const Time answered = modem().requests().back().t + 1 * kSec;
  EXPECT_EQ(fromModem(Modem::kSignalAfter + 50 * kMs),
            "299 constellationState {\"constellation_visible\":true,\"signal_bars\":5,"
            "\"signal_level\":-85}");
  EXPECT_GE(world().now(), answered + Modem::kSignalAfter);
  EXPECT_EQ(fromModem(Modem::kProvisioningAfter),
            "299 provisioningStatus {\"provisioning_valid\":true,\"fully_compatible\":true,"
            "\"voice\":false,\"packet_data\":false,\"messaging\":true}");
  EXPECT_GE(world().now(), answered + Modem::kProvisioningAfter);

  modem().setSignal(world(), 0);
  EXPECT_EQ(fromModem(),
            "299 constellationState {\"constellation_visible\":false,\"signal_bars\":0,"
            "\"signal_level\":-125}");

  // An account change later: both provisioning events, at that time.
  modem().provision(world(), {{300, "alerts"}}, 5 * kSec);
  EXPECT_EQ(fromModem(4900 * kMs), "");
  EXPECT_EQ(fromModem(200 * kMs),
            "299 provisioningStatus {\"provisioning_valid\":true,\"fully_compatible\":true,"
            "\"voice\":false,\"packet_data\":false,\"messaging\":true}");
  EXPECT_EQ(
      fromModem(),
      "299 messageProvisioning {\"provisioning\":[{\"topic_id\":300,\"topic_name\":\"alerts\"}]}");
  modem().provision(world(), {}, 0);
  EXPECT_EQ(fromModem(),
            "299 provisioningStatus {\"provisioning_valid\":true,\"fully_compatible\":true,"
            "\"voice\":false,\"packet_data\":false,\"messaging\":false}");
  EXPECT_EQ(fromModem(), "299 messageProvisioning {\"provisioning\":[]}");
}

TEST_F(ModemModel, AnInactiveModemKeepsAccountChangesForLater) {
  bootModem();
  modem().setSignal(world(), 2);
  modem().provision(world(), {}, 0);
  EXPECT_EQ(fromModem(1 * kSec), "") << "no network events before it is active";
  ASSERT_EQ(request("PUT operationalState {\"state\": \"active\"}"),
            "200 operationalState {\"state\":\"active\"}");
  EXPECT_EQ(fromModem(1 * kSec),
            "299 constellationState {\"constellation_visible\":true,\"signal_bars\":2,"
            "\"signal_level\":-109}");
  EXPECT_EQ(fromModem(1 * kSec),
            "299 provisioningStatus {\"provisioning_valid\":true,\"fully_compatible\":true,"
            "\"voice\":false,\"packet_data\":false,\"messaging\":false}");
}

TEST_F(ModemModel, ControlsShapeTheAnswersUntilUndone) {
  bootModem();
  // One override per request, then the model's own answer again.
  modem().respondNext("hwInfo", 500, "{}");
  modem().respondNext("hwInfo", 200, "garbage");
  EXPECT_EQ(request("GET hwInfo {}"), "500 hwInfo {}");
  EXPECT_EQ(request("GET hwInfo {}"), "200 hwInfo garbage");
  EXPECT_EQ(request("GET errorLog {}"), "200 errorLog {\"errors\":[]}");

  modem().silence("errorLog");
  EXPECT_EQ(request("GET errorLog {}", 3 * kSec), "");
  EXPECT_EQ(modem().lastRequest("errorLog")->answered, 0) << "recorded, unanswered";
  EXPECT_EQ(request("GET simStatus {}").substr(0, 14), "200 simStatus ");
  modem().silence("all");
  EXPECT_EQ(request("GET simStatus {}", 1 * kSec), "");
  modem().silence("none");
  EXPECT_EQ(request("GET errorLog {}"), "200 errorLog {\"errors\":[]}");

  modem().delay("errorLog", 2 * kSec);
  EXPECT_EQ(request("GET errorLog {}", 1900 * kMs), "");
  EXPECT_EQ(fromModem(200 * kMs), "200 errorLog {\"errors\":[]}");

  modem().sendEvent(world(), "simStatus", "{\"card_present\":false}");
  EXPECT_EQ(fromModem(), "299 simStatus {\"card_present\":false}");
  // Raw bytes as they stand: here a line in two pieces.
  modem().sendRaw(world(), "29");
  modem().sendRaw(world(), "9 systemEvent {\"code\":2}\r");
  EXPECT_EQ(fromModem(), "299 systemEvent {\"code\":2}");
}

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
  EXPECT_EQ(modem().powerUps(), 1u);
}

TEST_F(ModemModel, SurvivesAnMcuResetThatLetsItsLinesFall) {
  bootModem();
  modem().settings.imei = "300434060000001";
  ASSERT_EQ(request("GET hwInfo {}").substr(0, 10), "200 hwInfo");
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
  EXPECT_EQ(modem().power(), Modem::Power::Off);
  EXPECT_EQ(world().drivenLevel(board::kModemBootedPin), false);
}

TEST_F(ModemModel, AnswersLeaveAfterTheAnswerTimeAtTheLineRate) {
  std::vector<modem::Topic> many;
  for (int i = 0; i < 30; ++i) many.push_back({1000 + i, "topic" + std::to_string(i)});
  modem().settings.topics = many;
  bootModem();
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
  for (std::size_t i = before; i + 2 < tl.size(); ++i) {
    if (tl[i].second == 'M' && tl[i + 1].second == '4') {
      echoStart = tl[i].first;
      break;
    }
  }
  ASSERT_NE(echoStart, 0u);
  std::size_t length = std::string("200 messageProvisioning {\"provisioning\":[]}\r").size();
  for (const auto& t : many)
    length += std::string("{\"topic_id\":1000,\"topic_name\":\"\"},").size() + t.name.size();
  length -= 1;  // no comma after the last
  EXPECT_EQ(modem().line, (world::LineSettings{230400, 8, 'N', 1}));
  const Time lineTime = length * hal_sim::frameTime(modem().line);
  EXPECT_GE(echoStart, cr + Modem::kAnswerTime + lineTime);
  EXPECT_LT(echoStart, cr + Modem::kAnswerTime + lineTime + 2 * kMs);
}

// ---- the scenario actions ----

class ModemScenario : public ModemModel {
 protected:
  // Runs the script on this fixture's world; the transcript.
  std::string run(const std::string& text, bool* passed) {
    scenario::Script script;
    std::string error;
    if (!scenario::parse(text, &script, &error)) return "parse error: " + error;
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    {
      scenario::Runner runner(world(), devices(), out);
      *passed = runner.run(script);
    }
    std::fclose(out);
    std::string result(buf, len);
    std::free(buf);
    return result;
  }
};

TEST_F(ModemScenario, ActionsReachTheModemAndItsTrafficShowsInTheTranscript) {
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
  for (int c; (c = std::fgetc(f)) != EOF;) log.push_back(static_cast<char>(c));
  std::fclose(f);
  EXPECT_NE(log.find("\nmodem provision 244:default,300:alerts after 2s\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("\nuart-error modem framing\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("pin B4"), std::string::npos) << log;
}

TEST_F(ModemScenario, ExpectModemMatchesInOrderAndFailsOnWhatDidNotCome) {
  bool passed = false;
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

TEST(ModemActions, BadArgumentsAreRefusedWhenTheScenarioIsRead) {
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
  };
  for (const auto& [text, want] : cases) {
    scenario::Script s;
    std::string error;
    EXPECT_FALSE(scenario::parse(text, &s, &error)) << text;
    EXPECT_EQ(error, want) << text;
  }
}

}  // namespace
}  // namespace board_test
