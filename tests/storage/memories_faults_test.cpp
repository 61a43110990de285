// The board's memory set-up and the faults the world can send to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "memories_board.h"
#include "ospi_sim.h"
#include "rtos_sim.h"

namespace storage_test {
namespace {

// Gives each test its own state directory and a reset kernel. The board is attached by the test
// itself, because booting is part of what is tested.
class MemoriesBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtos_sim::reset();
    // Persistent faults outlive attachAtBoot(), so one left by an earlier test would still act on
    // this test's board.
    sim::memories::clearPersistentFaults();
    char tmpl[] = "/tmp/storage-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The board lets go of the flash image before the directory that holds it is removed.
    sim::memories::detach();
    sim::memories::clearPersistentFaults();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(MemoriesBoardTest, FlashImageIsCreatedErasedAndKeepsWritesAcrossBoots) {
  sim::memories::attachAtBoot(dir_, nullptr);
  const std::string img = sim::memories::flashImagePath(dir_);
  EXPECT_EQ(std::filesystem::file_size(img), 16u * 1024 * 1024);
  auto mem = sim::memories::flash()->contents();
  EXPECT_EQ(mem[0], 0xFF);
  EXPECT_EQ(mem[mem.size() - 1], 0xFF);
  // contents() gives a view of the chip's array, so this write needs no flash command. The view is
  // not used again after detach().
  mem[0x123456] = 0x42;
  sim::memories::detach();
  sim::memories::attachAtBoot(dir_, nullptr);
  EXPECT_EQ(sim::memories::flash()->contents()[0x123456], 0x42);
  EXPECT_EQ(ospi_sim::attached(0), sim::memories::flash());
  EXPECT_EQ(ospi_sim::attached(1), sim::memories::psram());
}

TEST_F(MemoriesBoardTest, FaultArgumentsAreCheckedBeforeAnythingIsApplied) {
  sim::memories::attachAtBoot(dir_, nullptr);
  struct Case {
    const char* name;
    const char* args;
    bool accepted;
  };
  // A count must be a positive whole number that fits: 0, -1, 3x and an empty string are refused,
  // 99999999999 is beyond 32 bits, and blanks around 12 are allowed. psram-missing takes no count,
  // and an unknown name is refused.
  constexpr std::array<Case, 9> cases{{{"flash-bus-fail", "3", true},
                                       {"flash-bus-fail", "0", false},
                                       {"flash-bus-fail", "3x", false},
                                       {"flash-bus-fail", "", false},
                                       {"psram-fail", " 12 ", true},
                                       {"psram-fail", "-1", false},
                                       {"psram-missing", "2", false},
                                       {"flash-power-cut", "99999999999", false},
                                       {"flash-melt", "1", false}}};
  for (const Case& c : cases) {
    EXPECT_EQ(sim::memories::applyFault(c.name, c.args), c.accepted)
        << c.name << " '" << c.args << "'";
  }
  // Still 12 from the accepted case, so the refused -1 that followed changed nothing.
  EXPECT_EQ(sim::memories::psram()->pendingFailures(), 12u);
  EXPECT_NE(ospi_sim::attached(1), nullptr);
}

TEST_F(MemoriesBoardTest, MissingPsramStaysOffThePortAtTheNextBoot) {
  sim::memories::attachAtBoot(dir_, nullptr);
  ASSERT_TRUE(sim::memories::applyFault("psram-missing", ""));
  EXPECT_EQ(ospi_sim::attached(1), nullptr);
  // No fault is cleared between the two boots, so this attach must still find the PSRAM missing.
  sim::memories::attachAtBoot(dir_, nullptr);
  EXPECT_EQ(ospi_sim::attached(1), nullptr);
}

TEST_F(MemoriesBoardTest, PowerCutFaultCallsTheBoardAtTheNthFlashOperation) {
  int cuts = 0;
  sim::memories::attachAtBoot(dir_, [&] { ++cuts; });
  // Only programs and erases count towards the 2. If write enables counted too, the cut would fall
  // on the first erase.
  ASSERT_TRUE(sim::memories::applyFault("flash-power-cut", "2"));
  sim::W25qModel& f = *sim::memories::flash();
  f.setStatusRegisters(0x00, 0x02, 0x60);
  OSPI_RegularCmdTypeDef we{};
  we.Instruction = 0x06;
  we.InstructionMode = HAL_OSPI_INSTRUCTION_1_LINE;
  OSPI_RegularCmdTypeDef erase = we;
  erase.Instruction = 0x20;
  erase.AddressMode = HAL_OSPI_ADDRESS_1_LINE;
  erase.AddressSize = HAL_OSPI_ADDRESS_24_BITS;
  std::fill_n(f.contents().begin(), 8192, std::uint8_t{0});
  for (std::uint32_t sector = 0; sector < 2; ++sector) {
    erase.Address = sector * 4096;
    ASSERT_TRUE(f.command(we));
    // The result is left unchecked because the second erase is the one the cut interrupts.
    f.command(erase);
    rtos_sim::runFor(100'000);  // let the first erase finish
  }
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(f.contents()[0], 0xFF);     // first erase whole
  EXPECT_EQ(f.contents()[4096], 0xFF);  // second one half done
  // The sector was filled with 0x00, so this last byte shows that the erase stopped partway.
  EXPECT_EQ(f.contents()[4096 + 4095], 0x00);
  EXPECT_TRUE(f.dead());
}

}  // namespace
}  // namespace storage_test
