// The AT engine on the whole board: the terminal's firmware boots in the
// board process and a host talks to it on the serial port, as a user would.
#include <json-c/json.h>

#include <string>

#include "board_fixture.h"
#include "flashimg.h"

// Tests the serial port from outside: bootTerminal writes the configuration into the flash image
// and starts fw_main on the board, then a test sends bytes with hostWrite and waits for text, or
// for silence, within a time limit. Pin levels show how the transceiver was set. A test that needs
// another configuration boots again.
int fw_main();

namespace board_test {
namespace {

const char* const kCgmi = "+CGMI: Quenmar Orbita\rOK\r";

class HostPortOnBoard : public BoardFixture {
 protected:
  // Boots the terminal on a provisioned state directory, with `userCfg` as
  // "/user.cfg" if given. A board already running is switched off first.
  void bootTerminal(const std::string& userCfg = {}) {
    // The image is changed only while the board is off, and is saved and closed before boot, so
    // the firmware starts from finished files.
    if (booted_) powerOff();
    std::string error;
    // Provisioning happens once per test; later boots reuse the directory and change only
    // user.cfg.
    if (!booted_) {
      ASSERT_TRUE(flashimg::provisionStateDir(stateDir(), flashimg::kDefaultDeviceCfg, error))
          << error;
    }
    auto image = flashimg::Image::open(stateDir(), false, error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->mount(), 0);
    if (userCfg.empty()) {
      // A file from an earlier boot would otherwise still apply. The result is ignored, as there
      // may be none to remove.
      image->remove("/user.cfg");
    } else {
      ASSERT_EQ(image->writeFile("/user.cfg", userCfg), 0);
    }
    ASSERT_TRUE(image->save(error)) << error;
    image.reset();
    booted_ = true;
    boot(fw_main);
  }

  bool booted_ = false;

  std::string deviceWord(const char* key, int index) {
    json_object* tree = json_tokener_parse(flashimg::kDefaultDeviceCfg);
    json_object* member = nullptr;
    std::string out = "(null)";
    if (json_object_object_get_ex(tree, key, &member)) {
      // A negative index takes the member itself, any other an element of the array.
      json_object* v =
          index < 0 ? member : json_object_array_get_idx(member, static_cast<size_t>(index));
      if (v != nullptr) out = json_object_get_string(v);
    }
    // The text is already copied into out, since the pointer json-c returned dies with the tree.
    json_object_put(tree);
    return out;
  }
};

TEST_F(HostPortOnBoard, BannerOnceThenIdentityCommands) {
  bootTerminal();
  const std::string banner = "Quenmar Orbita " + deviceWord("Variant", -1) +
                             " Version: 1.0.0 Serial Number: " + deviceWord("Tern3Names", 0) + "." +
                             deviceWord("Tern3Names", 1) + "." + deviceWord("Tern3Names", 2) + "\r";
  ASSERT_TRUE(expectHost(banner, 5 * kSec));
  // The pin is low when the transceiver is on; value_or(true) makes a pin without a reading fail.
  EXPECT_FALSE(boardPin("F15").value_or(true)) << "transceiver on";
  hostWrite("AT+CGMM\r");
  EXPECT_TRUE(expectHost("+CGMM: \"" + deviceWord("Variant", -1) + "\"\rOK\r", 1 * kSec));
  hostWrite("AT+CGCV\r");
  EXPECT_TRUE(expectHost("+CGCV: \"1.0.0\"\rOK\r", 1 * kSec));
  EXPECT_TRUE(expectNoHost("Quenmar Orbita ", 20 * kSec))
      << "the banner belongs to the first configuration";
}

TEST_F(HostPortOnBoard, WhatARealLineBringsLeavesThePortAnswering) {
  bootTerminal();
  ASSERT_TRUE(expectHost("Serial Number: ", 5 * kSec));
  // Waits for the end of the banner so that it cannot run into the first reply.
  ASSERT_TRUE(expectHost("\r", 1 * kSec));
  struct Case {
    std::string send;
    std::string expect;  // empty: no reply at all
  };
  // The cases run in order on one boot. The 6000 characters have no line end, so the next case
  // starts with a carriage return to close that line before its command. The third case shows that
  // only the first AT+ in a line is acted on.
  const Case kCases[] = {
      {std::string("\x00\xff\x13~#", 5) + "AT+CGMI\r", kCgmi},
      {"AT+CGMI\r\nat+cgmi?\r", std::string(kCgmi) + kCgmi},
      {"AT+CGMI AT+CGMM\r", kCgmi},
      {"AT\rAT+FOO\rAT+IMTMTRING\rAT+csum\r", ""},
      {"AT+APNTCFG\r", "+APNTCFG ERROR: 1\rOK\r"},  // the receivers not set up yet
      // Too long for the line buffer: dropped whole, its tail included.
      {std::string(5152, 'x') + "AT+CGMI\r", ""},
      {"AT+CGMI\r", kCgmi},
      {std::string(6000, 'y'), ""},
      {"\rAT+CGMI\r", kCgmi},
  };
  for (const Case& c : kCases) {
    hostWrite(c.send);
    if (c.expect.empty()) {
      EXPECT_TRUE(expectNoHost("OK", 2 * kSec)) << c.send.substr(0, 40);
    } else {
      EXPECT_TRUE(expectHost(c.expect, 2 * kSec)) << c.send.substr(0, 40);
    }
  }
}

TEST_F(HostPortOnBoard, LineErrorsDoNotDeafenThePort) {
  bootTerminal();
  ASSERT_TRUE(expectHost("Serial Number: ", 5 * kSec));
  for (const char* error : {"framing", "noise", "overrun"}) {
    hostWrite("AT+CG");
    advance(5 * kMs);
    fault("uart-error", error);
    // The fault falls in the middle of a command. Whether that line is answered is left open; the
    // port must answer the next whole one.
    hostWrite("MI\r");
    advance(100 * kMs);
    hostWrite("AT+CGMI\r");
    EXPECT_TRUE(expectHost(kCgmi, 1 * kSec)) << error;
  }
}

TEST_F(HostPortOnBoard, Emulation9603EchoesRunsAt19200AndSendsNoBanner) {
  bootTerminal(R"({"Serial": {"Enabled": true, "mode": "EMU_9603", "baud": 115200}})");
  // The mode's own 19200 baud wins over the configured 115200, so the host has to switch to it to
  // be understood.
  setHostLine({19200, 8, 'N', 1});
  EXPECT_TRUE(expectNoHost("Quenmar Orbita ", 3 * kSec));
  hostWrite("AT+CGMI\r");
  EXPECT_TRUE(expectHost(std::string("AT+CGMI\r") + kCgmi, 1 * kSec));
}

TEST_F(HostPortOnBoard, ConfiguredParityAndStopBitsApply) {
  bootTerminal(
      R"({"Serial": {"Enabled": true, "mode": "RS232", "baud": 57600, "parity": "EVEN", "stop": 2}})");
  setHostLine({57600, 8, 'E', 2});
  // A readable banner proves the terminal's sending side, the command below its receiving side
  // too.
  ASSERT_TRUE(expectHost("Serial Number: ", 5 * kSec));
  hostWrite("AT+CGMI\r");
  EXPECT_TRUE(expectHost(kCgmi, 1 * kSec));
}

TEST_F(HostPortOnBoard, RsModesDriveTheInterfaceSelectLines) {
  struct Case {
    const char* mode;
    bool rs4xx;
    bool halfDuplex;
  };
  constexpr Case kCases[] = {
      {"RS232", false, false}, {"RS4XX_HALF", true, true}, {"RS4XX_FULL_DUPLEX", true, false}};
  for (const Case& c : kCases) {
    bootTerminal(std::string(R"({"Serial": {"Enabled": true, "mode": ")") + c.mode + R"("}})");
    ASSERT_TRUE(expectHost("Serial Number: ", 5 * kSec)) << c.mode;
    // The fallback is the opposite of the expected level, so a pin without a reading fails.
    EXPECT_EQ(boardPin("A6").value_or(!c.rs4xx), c.rs4xx) << c.mode;
    EXPECT_EQ(boardPin("F14").value_or(!c.halfDuplex), c.halfDuplex) << c.mode;
    hostWrite("AT+CGMI\r");
    EXPECT_TRUE(expectHost(kCgmi, 1 * kSec)) << c.mode;
  }
}

TEST_F(HostPortOnBoard, DisabledAtStartTheTerminalStaysSilent) {
  bootTerminal(R"({"Serial": {"Enabled": false}})");
  EXPECT_TRUE(expectNoHost("Quenmar", 5 * kSec));
  EXPECT_TRUE(boardPin("F15").value_or(false)) << "transceiver off";
  hostWrite("AT+CGMI\r");
  EXPECT_TRUE(expectNoHost("OK", 2 * kSec));
}

}  // namespace
}  // namespace board_test
