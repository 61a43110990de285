// The W25Q model's chip rules, the board's memory set-up, and the faults the
// world can send to it.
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

// Commands as the driver issues them, straight to the model.
OSPI_RegularCmdTypeDef inst(std::uint8_t i) {
  // Zeroing the structure leaves the address and data phases switched off, so a bare instruction
  // such as 0x06 needs nothing more. The other builders add their phases on top of this.
  OSPI_RegularCmdTypeDef c{};
  c.Instruction = i;
  c.InstructionMode = HAL_OSPI_INSTRUCTION_1_LINE;
  return c;
}
// The caller picks the address lines because the commands differ: erase and program send the
// address on one line, the quad read on four.
OSPI_RegularCmdTypeDef withAddress(std::uint8_t i, std::uint32_t lines, std::uint32_t a) {
  OSPI_RegularCmdTypeDef c = inst(i);
  c.AddressMode = lines;
  c.AddressSize = HAL_OSPI_ADDRESS_24_BITS;
  c.Address = a;
  return c;
}
OSPI_RegularCmdTypeDef program(std::uint32_t a, std::uint32_t n) {
  OSPI_RegularCmdTypeDef c = withAddress(0x32, HAL_OSPI_ADDRESS_1_LINE, a);
  c.DataMode = HAL_OSPI_DATA_4_LINES;
  c.NbData = n;
  return c;
}
OSPI_RegularCmdTypeDef quadRead(std::uint32_t a, std::uint32_t n) {
  OSPI_RegularCmdTypeDef c = withAddress(0xEB, HAL_OSPI_ADDRESS_4_LINES, a);
  c.DataMode = HAL_OSPI_DATA_4_LINES;
  c.NbData = n;
  c.DummyCycles = 6;
  return c;
}

// The chip is a member, so each test gets a new, erased one that no board or port is involved
// with.
class W25qModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtos_sim::reset();
    // The 0x02 in the second register is QE. Without it the chip refuses the quad commands that
    // program() and quadRead() build, and both byte helpers below would stop working.
    chip.setStatusRegisters(0x00, 0x02, 0x60);
  }
  // receive() returns true even when the chip ignores the read. A refusal shows as 0xFF and in
  // protocolErrors(), and since b starts at 0, an 0xFF must have come from the model.
  std::uint8_t readByte(std::uint32_t a) {
    std::uint8_t b = 0;
    EXPECT_TRUE(chip.receive(quadRead(a, 1), &b, 1));
    return b;
  }
  // Each program needs its own write enable just before it. The 1000 us of simulated time let it
  // finish, as a busy chip would ignore the next command.
  void programByte(std::uint32_t a, std::uint8_t v) {
    chip.command(inst(0x06));
    chip.transmit(program(a, 1), &v, 1);
    rtos_sim::runFor(1000);
  }
  sim::W25qModel chip;
};

TEST_F(W25qModelTest, ProgramOnlyClearsBitsAndEraseSetsThemAgain) {
  programByte(0x1000, 0xF0);
  // Programming can only turn ones into zeros, so the byte becomes 0xF0 & 0x3C = 0x30.
  programByte(0x1000, 0x3C);
  EXPECT_EQ(readByte(0x1000), 0x30);
  chip.command(inst(0x06));
  chip.command(withAddress(0x20, HAL_OSPI_ADDRESS_1_LINE, 0x1234));  // inside sector 1
  EXPECT_TRUE(chip.busy());
  rtos_sim::runFor(chip.busy() ? 50'000 : 0);
  EXPECT_FALSE(chip.busy());
  EXPECT_EQ(readByte(0x1000), 0xFF);
  EXPECT_EQ(chip.protocolErrors(), 0u);
}

// protocolErrors() is a running total here: 1 for the program without write enable, 2 after the
// read while busy, 3 after the quad read without QE and 4 after the unknown instruction. The erase
// of a protected sector adds none.
TEST_F(W25qModelTest, ChipRulesIgnoreWhatARealChipWouldIgnore) {
  std::uint8_t v = 0x00;
  // No write enable: nothing programmed.
  chip.transmit(program(0x2000, 1), &v, 1);
  EXPECT_EQ(readByte(0x2000), 0xFF);
  EXPECT_EQ(chip.protocolErrors(), 1u);
  // While BUSY only status reads are taken.
  chip.command(inst(0x06));
  chip.command(withAddress(0x20, HAL_OSPI_ADDRESS_1_LINE, 0));
  // 0x2000 is still erased, so 0xFF alone would not show that the read was ignored; the count
  // going from 1 to 2 does.
  EXPECT_EQ(readByte(0x2000), 0xFF);
  EXPECT_EQ(chip.protocolErrors(), 2u);
  OSPI_RegularCmdTypeDef sr = inst(0x05);
  sr.DataMode = HAL_OSPI_DATA_1_LINE;
  sr.NbData = 1;
  std::uint8_t s1 = 0;
  chip.receive(sr, &s1, 1);
  // The write enable bit stays set while the erase runs and drops together with BUSY when it ends.
  EXPECT_EQ(s1 & 0x03, 0x03);  // BUSY and WEL
  rtos_sim::runFor(50'000);
  chip.receive(sr, &s1, 1);
  EXPECT_EQ(s1 & 0x03, 0x00);
  // Block protection: erase accepted on the wire, array untouched.
  programByte(0x3000, 0x00);
  // 0x1C sets bits 2 to 4 of the first register, the block protection bits; QE stays on so that
  // readByte() still works.
  chip.setStatusRegisters(0x1C, 0x02, 0x60);
  chip.command(inst(0x06));
  chip.command(withAddress(0x20, HAL_OSPI_ADDRESS_1_LINE, 0x3000));
  // No time is run before this read: a chip left busy by the refused erase would answer 0xFF
  // instead of the stored 0x00.
  EXPECT_EQ(readByte(0x3000), 0x00);
  // Quad commands need QE; an instruction outside the table is not decoded.
  chip.setStatusRegisters(0x00, 0x00, 0x60);
  std::uint8_t b = 0;
  chip.receive(quadRead(0x3000, 1), &b, 1);
  // The array holds 0x00 at this address, so 0xFF can only mean that the read was refused.
  EXPECT_EQ(b, 0xFF);
  chip.command(inst(0x9F));
  EXPECT_EQ(chip.protocolErrors(), 4u) << chip.lastProtocolError();
}

TEST_F(W25qModelTest, PageProgramWrapsAtThePageEnd) {
  std::array<std::uint8_t, 4> data{0x01, 0x02, 0x03, 0x04};
  chip.command(inst(0x06));
  // Pages are 256 bytes, so two bytes fit at 0x40FE and 0x40FF and the other two wrap to 0x4000
  // and 0x4001 instead of reaching 0x4100.
  chip.transmit(program(0x40FE, 4), data.data(), 4);
  rtos_sim::runFor(1000);
  EXPECT_EQ(readByte(0x40FE), 0x01);
  EXPECT_EQ(readByte(0x40FF), 0x02);
  EXPECT_EQ(readByte(0x4000), 0x03);  // back at the start of the same page
  EXPECT_EQ(readByte(0x4100), 0xFF);
}

class MemoriesBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtos_sim::reset();
    sim::memories::clearPersistentFaults();
    // mkdtemp() writes the final name over the X characters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/storage-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    sim::memories::detach();
    // Cleared here as well as in SetUp(), so that a missing PSRAM does not carry over into tests
    // that use another fixture.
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
  mem[0x123456] = 0x42;
  // Detaching and attaching again on the same directory stands for a power cycle: the byte can
  // only come back from the image file.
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
  EXPECT_EQ(sim::memories::psram()->pendingFailures(), 12u);
  // psram-missing with the argument 2 was refused, so the PSRAM must still be on its port.
  EXPECT_NE(ospi_sim::attached(1), nullptr);
}

TEST_F(MemoriesBoardTest, MissingPsramStaysOffThePortAtTheNextBoot) {
  sim::memories::attachAtBoot(dir_, nullptr);
  ASSERT_TRUE(sim::memories::applyFault("psram-missing", ""));
  // The fault takes effect at once, without waiting for a boot.
  EXPECT_EQ(ospi_sim::attached(1), nullptr);
  sim::memories::attachAtBoot(dir_, nullptr);
  EXPECT_EQ(ospi_sim::attached(1), nullptr);
}

TEST_F(MemoriesBoardTest, PowerCutFaultCallsTheBoardAtTheNthFlashOperation) {
  int cuts = 0;
  // This callback returns, so the test can go on and inspect the chip after the cut.
  sim::memories::attachAtBoot(dir_, [&] { ++cuts; });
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
  // Both sectors are filled with zeros directly in the array, which uses up none of the counted
  // operations and makes every erased byte stand out as 0xFF.
  std::fill_n(f.contents().begin(), 8192, std::uint8_t{0});
  for (std::uint32_t sector = 0; sector < 2; ++sector) {
    erase.Address = sector * 4096;
    // Must succeed in both rounds: the chip is still alive until the second erase itself.
    ASSERT_TRUE(f.command(we));
    f.command(erase);
    rtos_sim::runFor(100'000);  // let the first erase finish
  }
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(f.contents()[0], 0xFF);     // first erase whole
  EXPECT_EQ(f.contents()[4096], 0xFF);  // second one half done
  EXPECT_EQ(f.contents()[4096 + 4095], 0x00);
  EXPECT_TRUE(f.dead());
}

}  // namespace
}  // namespace storage_test
