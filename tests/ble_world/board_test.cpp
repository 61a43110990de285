// The BLE module on the whole board: the MCU's pins power it, its packets
// cross USART1 through the HAL stand-in and the board/world transport, and
// the host library stand-in in the board process speaks to it.
#include <gtest/gtest.h>

#include "ble_module.h"
#include "ble_phone.h"
#include "board_fixture.h"
#include "probe_firmware.h"

namespace {

using board_test::kMs;
using board_test::kSec;

class BleOnTheBoard : public board_test::BoardFixture {};

TEST_F(BleOnTheBoard, BootsAdvertisesAndRelaysAConnection) {
  boot(bleProbeMain);
  ASSERT_TRUE(expectHost("BOOT\r\n", 5 * kSec));
  ASSERT_TRUE(expectHost("ADDR 84:2e:14:31:c7:5a\r\n", 5 * kSec));
  ASSERT_TRUE(expectHost("ADV\r\n", 5 * kSec));
  auto& m = device<sim::ble::Module>("ble");
  EXPECT_TRUE(m.advertising());
  ASSERT_TRUE(m.phone().connect(world(), 247));
  ASSERT_TRUE(expectHost("EVT 000600a0\r\n", 2 * kSec));  // opened
  ASSERT_TRUE(expectHost("EVT 000900a0\r\n", 2 * kSec));  // MTU exchanged
  advance(1 * kSec);
  EXPECT_NE(m.phone().log().find("discovered 1 services 1 characteristics mtu 247"),
            std::string::npos)
      << m.phone().log();
  // Noise on the line before the next event: the stand-in resynchronises.
  m.sendRaw(world(), {0x55, 0xFF, 0x00, 0xA7, 0x31});
  m.phone().write(world(), *m.phone().handleOf("mo-status"), {2}, "mo-status");
  ASSERT_TRUE(expectHost("EVT 070a00a0\r\n", 2 * kSec));
  m.phone().disconnect(world());
  ASSERT_TRUE(expectHost("EVT 010600a0\r\n", 2 * kSec));
  // Powering down: the module goes off with the board.
  powerOff();
  EXPECT_EQ(m.power(), sim::ble::Module::Power::Off);
}

}  // namespace
