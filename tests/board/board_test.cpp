#include "board_fixture.h"
#include "test_firmware.h"

namespace board_test {
namespace {

class Board : public BoardFixture {};

TEST_F(Board, BootsAndAnswers) {
  boot(testFirmwareMain);
  ASSERT_TRUE(expectHost("TEST FW UP 0C000000", 1 * kSec));
  hostWrite("PING\r");
  ASSERT_TRUE(expectHost("PONG\r", 1 * kSec));
}

}  // namespace
}  // namespace board_test
