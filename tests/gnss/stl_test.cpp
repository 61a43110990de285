// The STL receiver's control in-process: the reply and command-file text
// handling, and the set-up against a scripted receiver on USART3 that
// answers each query line with its block, the way the unit does.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Tavik-GNSS-control.h"
#include "Tavik-GNSS-intake.h"
#include "Tavik-GNSS-stl-text.h"
#include "Tavik-GNSS-stl.h"
#include "Tavik-GNSS.h"
#include "core/peripherals.h"
#include "fakes.h"
#include "hal_sim.h"
#include "main.h"
#include "rtos_sim.h"

namespace {

using gnss_test::fakes;
using gnss_test::runMs;

// Checks the STL receiver's control code, first its text functions on plain buffers, then the
// whole set-up in virtual time. In the set-up tests, bytes sent on UART 3 reach ScriptedStl, which
// gathers them into lines and schedules a reply to each query it knows; the getters then show what
// was kept. The module's state is global, so fresh() comes before each boot(), and files and
// configuration are put in place between the two. Changes to the scripted answers may come
// earlier, as fresh() carries them over.
TEST(StlText, StripOnlyTheLineEndsPresent) {
  struct Case {
    const char* in;
    const char* out;
  };
  // At most two CR LF pairs go, the ending of a reply block, so the case with three keeps one.
  const Case cases[] = {
      {"JL0012345678\r\n\r\n", "JL0012345678"},
      {"AB\r\n", "AB"},
      {"\r\n", ""},
      {"", ""},
      {"X", "X"},  // four characters cut blindly would underflow here
      {"OK\r\n\r\n\r\n", "OK\r\n"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    // The extra NUL gives the function a terminated buffer, while the length passed leaves it out.
    // Reading back through c_str() shows that the text was really cut, not just a shorter length
    // returned.
    s.push_back('\0');
    const size_t n = stlStripLineEnds(s.data(), std::strlen(c.in));
    EXPECT_EQ(std::string(s.c_str()), c.out) << c.in;
    EXPECT_EQ(n, std::strlen(c.out));
  }
}

TEST(StlText, FirmwareVersionCutFromTheIdentity) {
  char v[51];
  ASSERT_TRUE(stlCutFwVersion("Satelles,STL receiver,JL1,Firmware Rev 2.1.0-sim\r\nOK", v, sizeof v));
  EXPECT_STREQ(v, "2.1.0-sim");
  EXPECT_FALSE(stlCutFwVersion("Satelles,STL receiver", v, sizeof v));
  EXPECT_FALSE(stlCutFwVersion("Firmware Rev 1234", v, sizeof v));  // fewer than five follow
  // Room for three characters and the NUL: a version that does not fit is shortened and still
  // counts as found.
  char small[4];
  ASSERT_TRUE(stlCutFwVersion("Firmware Rev 2.1.0-sim\r\nOK", small, sizeof small));
  EXPECT_STREQ(small, "2.1");
}

TEST(StlText, SubFeatureKeepsFourAfterEachCommaAndStopsAtTheEnd) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Text before the first comma is kept whole; after each comma up to four characters stay, so
  // TIME-SYNC becomes TIME.
  const Case cases[] = {
      {"STL,TIME-SYNC,POSITION,AUTHENTICATION", "STL,TIME,POSI,AUTH"},
      {"STL,AB", "STL,AB"},   // the copy must not run past the text
      {"ST", "ST"},
      {"STL,", "STL,"},
  };
  for (const Case& c : cases) {
    char buf[201] = {};
    std::snprintf(buf, sizeof buf, "%s", c.in);
    stlCutSubFeature(buf, sizeof buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  // A comma copied as one of the four following characters is later handled as a comma itself. The
  // first six commas give 5 characters each and the last four give 4, 3, 2 and 1, so 40 after
  // "STL" makes 43.
  char commas[201] = "STL,,,,,,,,,,";  // ten commas: 5 + 5 + ... + 1 each
  EXPECT_EQ(stlCutSubFeature(commas, sizeof commas), 43u);
  EXPECT_EQ(std::string(commas), "STL" + std::string(40, ','));
  // Dense commas grow the text: it stays inside its buffer.
  char dense[21];
  // Unbounded, twenty commas would grow to 16 * 5 + 10 = 90 characters; the buffer holds 20 and a
  // NUL.
  std::memset(dense, ',', 20);
  dense[20] = '\0';
  EXPECT_LE(stlCutSubFeature(dense, sizeof dense), 20u);
}

TEST(StlText, CommandLines) {
  auto lines = [](const std::string& file) {
    std::vector<std::string> out;
    size_t pos = 0;
    char line[256];
    // Each call moves pos past the line it took, and a negative result ends the loop. An empty
    // line returns 0, so the test must be >= 0 or the loop would stop at the first blank line.
    for (int32_t n; (n = stlNextCommandLine(file.data(), file.size(), &pos, line, 255)) >= 0;)
      out.emplace_back(line, static_cast<size_t>(n));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(lines("A\r\nB"), V{"A"});  // B has no line end: not sent
  EXPECT_EQ(lines("A\n\nB\n"), (V{"A", "", "B"}));
  EXPECT_EQ(lines("\r\r\n"), V{""});
  EXPECT_EQ(lines(std::string(254, 'x') + "Y\n"), V{"Y"});  // too long: dropped, the rest goes on
  // 253 characters is the longest line accepted; one more and the piece is dropped, as in the case
  // above.
  EXPECT_EQ(lines(std::string(253, 'x') + "\n"), V{std::string(253, 'x')});
}

// The unit on USART3: the MCU's bytes and lines, a reply block to each
// query 2 ms after its line, and its banner 1.5 s after its power line
// rises. What the MCU sends on UART5 is kept too.
class ScriptedStl {
 public:
  // Every byte as sent, CR and NUL included, for tests that check exact framing.
  std::string received;
  // Finished lines only, without CR, LF or NUL.
  std::vector<std::string> lines;
  std::string m10;
  // Keys are matched as the start of a line, so "*IDN?" also answers "*IDN?;". Erasing an entry
  // makes the unit silent for that query.
  std::map<std::string, std::string> answers = {
      {"*IDN?", "Satelles,STL receiver,JL0012345678,Firmware Rev 2.1.0-sim\r\nOK"},
      {"RECE:STL:AUTHSN?", "JL0012345678"},
      {"RECE:STL:SUBS:START?", "2026-01-01T00:00:00Z"},
      {"RECE:STL:SUBS:END?", "2027-01-01T00:00:00Z"},
      {"RECE:STL:SUBS:VALID?", "TRUE"},
      {"RECE:STL:SUBS:STAT?", "ACTIVE"},
      {"RECE:STL:SUBS:FEAT?", "STL,TIME-SYNC,POSITION,AUTHENTICATION"},
      {"SYST:SHOW?", "Unit: STL receiver\r\nKey: NONE"},
  };
  bool banner = true;

  // Both sinks capture this object's address, so it must stay where it is while the simulation
  // runs.
  void attach() {
    hal_sim::setUartTxSink(
        [this](int uart, hal_sim::Time t, std::uint16_t v, const hal_sim::LineSettings&) {
          if (uart == 5) m10.push_back(static_cast<char>(v));
          if (uart != 3) return;
          received.push_back(static_cast<char>(v));
          if (v != '\n') {
            // NUL bytes pad the key frame after its LF. Kept, they would stand in front of the
            // next command and spoil its match.
            if (v != '\r' && v != '\0') current_.push_back(static_cast<char>(v));
            return;
          }
          lines.push_back(current_);
          // Times are in microseconds, so the reply starts 2 ms after the LF. The two CR LF pairs
          // mark the end of the block.
          for (const auto& [q, a] : answers)
            if (current_.rfind(q, 0) == 0) send(t + 2000, a + "\r\n\r\n");
          current_.clear();
        });
    hal_sim::setGpioSink([this](int port, int pin, bool level, hal_sim::Time t) {
      if (port == 1 && pin == 14 && level && banner)
        send(t + 1500000, "STL receiver\r\nFirmware Rev 2.1.0-sim\r\n\r\n");
    });
  }
  bool sent(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  static void send(hal_sim::Time t, const std::string& text) {
    hal_sim::LineSettings line;
    line.baud = 115200;
    for (char c : text) {
      // Time advances by one frame before each character, so they arrive one after another at line
      // speed, not all at once.
      t += hal_sim::frameTime(line);
      hal_sim::uartReceive(3, t, static_cast<uint8_t>(c), line);
    }
  }
  std::string current_;
};

class StlSetUp : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A fresh module and unit, for the cases of a table.
  void fresh() {
    gnss_test::freshGnss();
    MX_RTC_Init();
    // Answers and banner outlive the reset because tests change them before calling fresh(). The
    // recorded bytes and lines do not, so each table case sees only its own traffic.
    const auto answers = stl.answers;
    const bool banner = stl.banner;
    stl = ScriptedStl{};
    stl.answers = answers;
    stl.banner = banner;
    stl.attach();
  }
  // Starts the module and lets virtual time pass; the default of 120 s covers the whole set-up.
  // The second UART is passed only if the configuration has a local M10.
  void boot(uint64_t ms = 120000) {
    gnssInit(&huart3, fakes().config.localM10 != 0 ? &huart5 : nullptr, &hrtc);
    runMs(ms);
  }
  ScriptedStl stl;
};

TEST_F(StlSetUp, DefaultsQueriesAndSettingsInOrder) {
  boot();
  const std::vector<std::string> expected = {
      "SYST:COMM:SCPI:PRO OFF;", "SERV:TRACE 0", "SYST:COMM:SER:ECHO OFF;PRO OFF",
      "RECE:NMEA:OUT OFF", "PTIM:OUT:SCPI OFF;", "*IDN?;", "RECE:STL:AUTHSN?;",
      "RECE:STL:SUBS:START?;", "RECE:STL:SUBS:END?;", "RECE:STL:SUBS:VALID?;",
      "RECE:STL:SUBS:STAT?;", "RECE:STL:SUBS:FEAT?;", "SYST:PWRSAV:MODE OFF;",
      "RECE:STL:GEOLOC STATIC;", "RECE:STL:DYNAMIC 1.00, 2.00, 3.00, 4.00;",
      "RECE:STL:SENS HIGH;",
      "RECE:GPGGA 1;RECE:GPRMC 1;RECE:GPZDA 1;RECE:PJLTSTAT 1;RECE:PJLTPOS 1;RECE:PJLTVEL 1",
      "RECE:SCPI:GNGGA OFF;RECE:SCPI:GNRMC OFF", "RECE:PJLTSVI ON", "SYST:SHOW?;"};
  // The whole list is compared, so an extra, missing or misplaced command fails the test.
  EXPECT_EQ(stl.lines, expected);
  EXPECT_STREQ(gnssGetStlSerial(), "JL0012345678");
  EXPECT_STREQ(gnssGetStlFwVersion(), "2.1.0-sim");
  EXPECT_STREQ(gnssGetStlFwVersion(), "2.1.0-sim");  // cut once
  EXPECT_STREQ(gnssGetStlSubStart(), "2026-01-01T00:00:00Z");
  EXPECT_STREQ(gnssGetStlSubEnd(), "2027-01-01T00:00:00Z");
  EXPECT_STREQ(gnssGetStlSubValid(), "TRUE");
  EXPECT_STREQ(gnssGetStlSubStatus(), "ACTIVE");
  // Read twice because the cut must not damage text that is already cut.
  EXPECT_STREQ(gnssGetStlSubFeature(), "STL,TIME,POSI,AUTH");
  EXPECT_STREQ(gnssGetStlSubFeature(), "STL,TIME,POSI,AUTH");
  EXPECT_STREQ(gnssGetStlGeoloc(), "STATIC");
  EXPECT_STREQ(gnssGetStlPower(), "FAST");
  EXPECT_STREQ(gnssGetStlKalmanFilter(), "MARITIME");
  EXPECT_STREQ(gnssGetStlSensitivity(), "HIGH");
  // The fourth number of the DYNAMIC command.
  EXPECT_DOUBLE_EQ(gnssGetStlHss(), 4.0);
  EXPECT_EQ(bStlOk, 1);
  ASSERT_FALSE(fakes().appLog.empty());
  // The SYST:SHOW? reply is the first log entry, so nothing was logged before it, such as a
  // missing banner.
  EXPECT_EQ(fakes().appLog.front(), "Unit: STL receiver\r\nKey: NONE");
  EXPECT_EQ(configLoadInProgressFlag, 0);
}

TEST_F(StlSetUp, PendingUntilAnsweredAndWithoutAnStl) {
  EXPECT_STREQ(gnssGetStlSerial(), "Pending");
  EXPECT_STREQ(gnssGetStlFwVersion(), "Pending");
  EXPECT_STREQ(gnssGetStlGeoloc(), "Pending");
  EXPECT_DOUBLE_EQ(gnssGetStlVtc(), 0.0);
  // One unanswered query leaves its own value pending and bStlOk at 0, yet the later queries are
  // still sent and stored.
  stl.answers.erase("RECE:STL:AUTHSN?");
  boot();
  EXPECT_STREQ(gnssGetStlSerial(), "Pending");
  EXPECT_EQ(bStlOk, 0);
  EXPECT_STREQ(gnssGetStlSubEnd(), "2027-01-01T00:00:00Z");
  // The getters look at the configuration on each read, so values already stored are hidden at
  // once.
  fakes().config.stlFitted = 0;
  EXPECT_STREQ(gnssGetStlSubEnd(), "Pending");
  EXPECT_DOUBLE_EQ(gnssGetStlVtc(), 0.0);
}

TEST_F(StlSetUp, SerialNumberDecidesStlOk) {
  // One serial number that passes, one too short and one with the wrong first letter.
  for (const char* serial : {"JL1", "J", "XL123"}) {
    SCOPED_TRACE(serial);
    stl.answers["RECE:STL:AUTHSN?"] = serial;
    fresh();
    boot();
    EXPECT_EQ(bStlOk, std::string(serial) == "JL1" ? 1 : 0);
  }
}

TEST_F(StlSetUp, SilentReceiverBoundedWaitLogged) {
  stl.banner = false;
  stl.answers.clear();
  // Started directly rather than through boot(), so the log can be read just after the bounded
  // wait ends at 37 s.
  gnssInit(&huart3, &huart5, &hrtc);
  // 25 s, the M10's 1.5 s, the STL's 0.5 s, then the bounded 10 s.
  runMs(25000 + 1500 + 500 + 10000 + 100);
  ASSERT_FALSE(fakes().appLog.empty());
  EXPECT_EQ(fakes().appLog.front(), "APNT receiver sent no text within 10 s of power-up");
  // Silence does not stop the set-up: the queries still go out and GNSS is enabled in the end.
  runMs(120000);
  EXPECT_EQ(bGnssEnabled, 1);
  EXPECT_TRUE(stl.sent("SYST:SHOW?;"));
  EXPECT_STREQ(gnssGetStlSerial(), "Pending");
}

TEST_F(StlSetUp, CommandFileReplacesTheDefaultsAndIsDeleted) {
  gnss_test::writeFile("APNT-Com.txt", "RECE:STL:SENS LOW;\r\nSERV:TRACE 0\r\nNO LINE END");
  boot();
  EXPECT_TRUE(stl.sent("RECE:STL:SENS LOW;"));
  EXPECT_TRUE(stl.sent("SERV:TRACE 0"));
  EXPECT_FALSE(stl.sent("NO LINE END"));
  EXPECT_FALSE(stl.sent("RECE:NMEA:OUT OFF"));
  EXPECT_FALSE(gnss_test::fileExists("APNT-Com.txt"));
  // Checked on the raw bytes: both lines go out with CR LF and nothing between them.
  EXPECT_NE(stl.received.find("RECE:STL:SENS LOW;\r\nSERV:TRACE 0\r\n"), std::string::npos);
}

TEST_F(StlSetUp, EmptyOrOversizeCommandFileSendsTheDefaults) {
  // One byte count below and one above what is accepted; 5000 is the largest. Both files are
  // deleted although they are not used.
  for (size_t size : {size_t{0}, size_t{5001}}) {
    SCOPED_TRACE(size);
    fresh();
    gnss_test::writeFile("APNT-Com.txt", std::string(size, '\n'));
    boot();
    EXPECT_TRUE(stl.sent("SYST:COMM:SCPI:PRO OFF;"));
    EXPECT_TRUE(stl.sent("RECE:NMEA:OUT OFF"));
    EXPECT_FALSE(gnss_test::fileExists("APNT-Com.txt"));
  }
}

TEST_F(StlSetUp, A5000ByteFileKeepsItsLastLine) {
  // Twenty lines of 249 characters: the last LF is byte 5000.
  std::string file;
  // 20 * 250 = 5000 bytes, exactly the limit, with each line under the 253-character maximum. The
  // letters run from A to T, so finding the T line shows that the end of the file was not lost.
  for (char c = 'A'; c < 'A' + 20; ++c) file += std::string(249, c) + "\n";
  ASSERT_EQ(file.size(), 5000u);
  gnss_test::writeFile("APNT-Com.txt", file);
  boot(200000);
  EXPECT_TRUE(stl.sent(std::string(249, 'A')));
  EXPECT_TRUE(stl.sent(std::string(249, 'T')));
}

TEST_F(StlSetUp, KeyFileSentTerminatedAndDeleted) {
  gnss_test::writeFile("/APNT-Key.txt", std::string("ABCDEF123\n"));
  boot();
  // The file's own LF is dropped and CR LF added: 17 + 9 + 2 = 28 bytes, which leaves 41 NULs in
  // the frame.
  const std::string frame = "RECE:STL:AUTHKEY ABCDEF123\r\n";
  const size_t at = stl.received.find(frame);
  ASSERT_NE(at, std::string::npos);
  // The fixed 69-byte frame: the command, then NUL bytes.
  EXPECT_EQ(stl.received.substr(at + frame.size(), 69 - frame.size()),
            std::string(69 - frame.size(), '\0'));
  EXPECT_FALSE(gnss_test::fileExists("/APNT-Key.txt"));
}

TEST_F(StlSetUp, AFullKeyFileStaysTerminated) {
  // 49 characters fill the key buffer but for its NUL.
  gnss_test::writeFile("/APNT-Key.txt", std::string(49, 'K'));
  boot();
  // 17 + 49 + 2 = 68 bytes, so exactly one NUL remains.
  const std::string frame = "RECE:STL:AUTHKEY " + std::string(49, 'K') + "\r\n";
  const size_t at = stl.received.find(frame);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(stl.received.substr(at + frame.size(), 69 - frame.size()),
            std::string(69 - frame.size(), '\0'));
}

TEST_F(StlSetUp, AKeyFileTooLongIsNotSentInPart) {
  // Beyond the 49 characters that fit. A shortened key would be a wrong key, so nothing is sent,
  // but the file is deleted all the same.
  gnss_test::writeFile("/APNT-Key.txt", std::string(80, 'K'));
  boot();
  EXPECT_EQ(stl.received.find("RECE:STL:AUTHKEY"), std::string::npos);
  EXPECT_FALSE(gnss_test::fileExists("/APNT-Key.txt"));
}

TEST_F(StlSetUp, SettingsByConfiguration) {
  struct Case {
    uint8_t mode, sens, power, kalman;
    std::vector<std::string> lines;  // sent, in this order
    const char* geoloc;
    const char* sensitivity;
  };
  // The first row shows that one setting can need several commands: its sensitivity sends HIGH and
  // then an AGC line, and reads back as CUSTOM. In the last row, mode 9 is unknown, so no GEOLOC
  // command is expected and the getter stays at Pending.
  const Case cases[] = {
      {2, 3, 1, 1,
       {"SYST:PWRSAV:MODE DUTY-CYCLE;SYST:PWRSAV:MODE RF-RECEIVER;SYST:PWRSAV:MODE SECOND-MCU;",
        "RECE:STL:GEOLOC DYNAMIC;", "RECE:STL:DYNAMIC 1.00, 2.00, 3.00, 4.00;",
        "RECE:STL:SENS HIGH;", "RECE:STL:AGC 1800;"},
       "DYNAMIC", "CUSTOM"},
      {3, 0, 0, 3, {"RECE:STL:GEOLOC AUTO;", "RECE:STL:SENS LOW;"}, "AUTO", "LOW"},
      {9, 1, 0, 2, {"RECE:STL:SENS MEDIUM;"}, "Pending", "MEDIUM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.geoloc);
    fresh();
    fakes().config.stlMode = c.mode;
    fakes().config.stlSens = c.sens;
    fakes().config.stlPower = c.power;
    fakes().config.stlKalman = c.kalman;
    boot();
    // The search resumes after each match, which checks the order while allowing other commands in
    // between.
    size_t from = 0;
    for (const std::string& l : c.lines) {
      auto it = std::find(stl.lines.begin() + static_cast<long>(from), stl.lines.end(), l);
      ASSERT_NE(it, stl.lines.end()) << l;
      from = static_cast<size_t>(it - stl.lines.begin()) + 1;
    }
    EXPECT_STREQ(gnssGetStlGeoloc(), c.geoloc);
    EXPECT_STREQ(gnssGetStlSensitivity(), c.sensitivity);
  }
}

TEST_F(StlSetUp, KalmanValuesTooWideAreRefused) {
  fakes().config.stlKalman = 1;
  // One value that does not fit refuses the whole command; the name stays pending and the values
  // read 0.
  fakes().config.kalman[0] = 1e300;  // "%.2f" of it takes 304 characters
  boot();
  for (const auto& l : stl.lines) EXPECT_EQ(l.rfind("RECE:STL:DYNAMIC", 0), std::string::npos) << l;
  EXPECT_STREQ(gnssGetStlKalmanFilter(), "Pending");
  EXPECT_DOUBLE_EQ(gnssGetStlVtc(), 0.0);
}

TEST_F(StlSetUp, UnknownKalmanResendsTheLastValues) {
  boot();
  // Without this, the DYNAMIC line from the boot would satisfy the check below.
  stl.lines.clear();
  fakes().config.stlKalman = 7;
  ASSERT_TRUE(gnss_test::runOnTask([] { gnssLoadConfiguration(); }, 60000));
  EXPECT_TRUE(stl.sent("RECE:STL:DYNAMIC 1.00, 2.00, 3.00, 4.00;"));
  EXPECT_STREQ(gnssGetStlKalmanFilter(), "MARITIME");
}

TEST_F(StlSetUp, TwoTasksQueryingAtOnceEachGetTheirOwnReply) {
  boot();
  char serial[32] = {};
  char show[64] = {};
  uint8_t gotSerial = 0;
  uint8_t gotShow = 0;
  bool done[2] = {false, false};
  struct Call {
    const char* command;
    char* reply;
    uint8_t* got;
    bool* done;
  };
  // Static, because the tasks get pointers into this array and read it after the loop has moved
  // on.
  static Call calls[2];
  calls[0] = {"RECE:STL:AUTHSN?;\r\n", serial, &gotSerial, &done[0]};
  calls[1] = {"SYST:SHOW?;\r\n", show, &gotShow, &done[1]};
  // By reference: a copy would be gone when its task runs.
  for (Call& c : calls) {
    osThreadAttr_t attr{};
    attr.name = "query";
    attr.stack_size = 8192;
    attr.priority = osPriorityNormal;
    osThreadNew(
        [](void* arg) {
          auto* call = static_cast<Call*>(arg);
          // Both replies must fit in 32 bytes; the longer one takes 29 and its NUL.
          gnssStlGetInfo(call->command, static_cast<uint32_t>(std::strlen(call->command)),
                         call->reply, 32, call->got, 4999);
          *call->done = true;
          osThreadExit();
        },
        &c, &attr);
  }
  runMs(20000);
  // Stops here if a task has not finished, before its reply is looked at.
  ASSERT_TRUE(done[0] && done[1]);
  EXPECT_EQ(gotSerial, 1);
  EXPECT_EQ(gotShow, 1);
  EXPECT_STREQ(serial, "JL0012345678");
  EXPECT_STREQ(show, "Unit: STL receiver\r\nKey: NONE");
}

TEST_F(StlSetUp, PartialReplyTakenOnlyWhenItEndsInCrLf) {
  bGnssInitalised = 0;  // replies are looked for before the first set-up
  // Just large enough for "PARTIAL" and its NUL.
  char reply[8];
  std::memcpy(stlRxBuffer, "PARTIAL\r\n", 9);
  stlCharCount = 9;
  // The last argument allows a partial reply. With 0 the nine bytes stay in the buffer, so the
  // next call can still take them and reset the count.
  EXPECT_EQ(gnssStlReceive(reply, sizeof reply, 0), 0);
  ASSERT_EQ(gnssStlReceive(reply, sizeof reply, 1), 1);
  EXPECT_STREQ(reply, "PARTIAL");
  EXPECT_EQ(stlCharCount, 0u);
  std::memcpy(stlRxBuffer, "HALF", 4);
  stlCharCount = 4;
  // Even when partial replies are allowed, text without CR LF is left, as more of it may be on the
  // way.
  EXPECT_EQ(gnssStlReceive(reply, sizeof reply, 1), 0);
  // A finished block lies in a separate buffer and is taken without the partial flag. Six bytes
  // include the NUL, whereas the receive buffer above relies on its count.
  std::memcpy(stlResponseMsgBuffer, "X\r\n\r\n", 6);
  ASSERT_EQ(gnssStlReceive(reply, sizeof reply, 0), 1);
  EXPECT_STREQ(reply, "X");
}

}  // namespace

namespace {

std::string selfTest() {
  json_object* r = json_object_new_object();
  gnssSelfTest(r);
  // The text belongs to the JSON object, so it is copied before the object is released.
  std::string s = json_object_to_json_string_ext(r, JSON_C_TO_STRING_PLAIN);
  json_object_put(r);
  return s;
}

TEST_F(StlSetUp, SelfTestSection) {
  fakes().config.gnssEnabled = 0;
  EXPECT_EQ(selfTest(),
            R"({"GNSS":{"IC301":"OFF","latitude":"OFF","longitude":"OFF","altitude":"OFF"}})");
  // Enabled but not yet started: numbers read 0 and STL texts read Pending, in place of OFF.
  fakes().config.gnssEnabled = 1;
  EXPECT_EQ(selfTest(),
            R"({"GNSS":{"IC301":0,"latitude":0.0,"longitude":0.0,"altitude":0,"J6":0,)"
            R"("APNT_SerialNumber":"Pending","APNT_FW":"Pending","APNT_KeyStart":"Pending",)"
            R"("APNT_KeyEnd":"Pending","APNT_Bursts":0,"APNT_ProcBursts":0}})");
  boot();
  const std::string s = selfTest();
  EXPECT_NE(s.find(R"("J6":1,"APNT_SerialNumber":"JL0012345678","APNT_FW":"2.1.0-sim",)"
                   R"("APNT_KeyStart":"2026-01-01T00:00:00Z","APNT_KeyEnd":"2027-01-01T00:00:00Z")"),
            std::string::npos)
      << s;
  // Without an STL the J6 entry is left out altogether, not reported as 0.
  fakes().config.stlFitted = 0;
  EXPECT_EQ(selfTest().find("J6"), std::string::npos);
}

}  // namespace
