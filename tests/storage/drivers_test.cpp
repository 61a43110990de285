// W25Q and IS66 command layers and the PSRAM copy routines, on the chip
// models: the bytes on the wire, range checks, retries, busy polling.
#include <array>
#include <cstring>
#include <vector>

#include "is66_mem.h"
#include "lfs-qspi-bd.h"
#include "ospi_sim.h"
#include "rtos_sim.h"
#include "storage_fixture.h"
#include "w25q_mem.h"

namespace storage_test {
namespace {

using Txn = sim::W25qModel::Txn;

// Set-up creates the bus locks but mounts no volume, so the recorded logs hold only the traffic
// that a test causes itself. Driver calls go through run() on a task, because outside an interrupt
// they wait for the bus semaphore and may sleep between polls or retries.
class DriverTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // A null handle creates the locks and stops before touching the chips.
    ASSERT_TRUE(onTask([] { lfsQspiBdInit(nullptr, 0); }));
    thisHospi = &ospi();  // what start-up records for the copy routines
    flash().setRecording(true);
    psram().setRecording(true);
  }
  // The start value 99 is none of the codes expected in these tests (0, 2 and 4), so an operation
  // that never ran cannot pass for one that returned.
  std::uint32_t run(const std::function<std::uint32_t()>& op) {
    std::uint32_t rc = 99;
    EXPECT_TRUE(onTask([&] { rc = op(); }));
    return rc;
  }
  std::vector<std::uint8_t> instructions() const {
    std::vector<std::uint8_t> out;
    for (const Txn& t : mem_->flash->log()) out.push_back(t.instruction);
    return out;
  }
};

// before holds status registers 1, 2 and 3 in that order. writes lists the expected register
// writes in wire order, so a case fails on a wrong order as well as on a wrong value.
struct InitCase {
  const char* name;
  std::array<std::uint8_t, 3> before;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> writes;  // instruction, value
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class W25qInitTest : public DriverTest, public ::testing::WithParamInterface<InitCase> {};

// Whatever the start values, the registers must end as 00, 02, 60. From 1C, 00, 00 that takes
// three writes (01 with 00, 31 with 02, 11 with 60); from 00, 00, 60 only register 2 differs, so a
// single 31 with 02 is expected.
TEST_P(W25qInitTest, WritesExactlyTheRegistersThatDifferAfterAWriteEnable) {
  const InitCase& c = GetParam();
  flash().setStatusRegisters(c.before[0], c.before[1], c.before[2]);
  EXPECT_EQ(run([] { return W25Q_Init(&ospi()); }), 0u);

  std::vector<std::pair<std::uint8_t, std::uint8_t>> writes;
  const auto& log = flash().log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().instruction, 0xAB);
  EXPECT_EQ(log.front().addressMode, HAL_OSPI_ADDRESS_1_LINE);
  EXPECT_EQ(log.front().address, 0u);
  unsigned writeEnables = 0;
  // The chip takes a status write only while its write-enable latch is set, and the latch drops
  // after the write. Hence the transaction directly before a write has to be 06, and one enable
  // cannot serve two registers. The index check comes first because i - 1 would wrap at 0.
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].instruction == 0x06) ++writeEnables;
    if (log[i].write) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(log[i - 1].instruction, 0x06) << "status write without write enable first";
      EXPECT_EQ(log[i].length, 1u);
      EXPECT_EQ(log[i].dataMode, HAL_OSPI_DATA_1_LINE);
      writes.emplace_back(log[i].instruction, log[i].firstByte);
    }
  }
  EXPECT_EQ(writes, c.writes);
  // An extra 06 with no write behind it would get past the pairing check in the loop, so the
  // totals are compared too.
  EXPECT_EQ(writeEnables, c.writes.size());
  // Start-up ends by reading the three registers back.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].instruction, 0x05);
  EXPECT_EQ(log[log.size() - 2].instruction, 0x35);
  EXPECT_EQ(log[log.size() - 1].instruction, 0x15);
  EXPECT_EQ(flash().statusRegister(1), 0x00);
  EXPECT_EQ(flash().statusRegister(2), 0x02);
  EXPECT_EQ(flash().statusRegister(3), 0x60);
}

INSTANTIATE_TEST_SUITE_P(
    StatusRegisters, W25qInitTest,
    ::testing::Values(
        InitCase{"AlreadyRight", {0x00, 0x02, 0x60}, {}},
        InitCase{"QuadEnableClear", {0x00, 0x00, 0x60}, {{0x31, 0x02}}},
        InitCase{"AsShipped", {0x1C, 0x00, 0x00}, {{0x01, 0x00}, {0x31, 0x02}, {0x11, 0x60}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The error from register 1 has to survive two later successes: the result is 4 although registers
// 2 and 3 end up right.
TEST_F(DriverTest, InitReportsAStatusWriteThatFailedEvenWhenLaterRegistersSucceed) {
  flash().setStatusRegisters(0x1C, 0x00, 0x00);  // all three need a write
  bool first = true;
  // The observer sees the 06 before the status write goes out, so a failure armed here hits that
  // write. The flag limits it to the first 06; the enables for registers 2 and 3 pass through
  // untouched.
  flash().setObserver([&](const Txn& t) {
    if (t.instruction == 0x06 && first) {
      first = false;
      flash().failNextTransfers(1);  // register 1's write fails
    }
  });
  EXPECT_EQ(run([] { return W25Q_Init(&ospi()); }), 4u);
  // The observer refers to the local flag, so it is removed before that goes out of scope.
  flash().setObserver(nullptr);
  EXPECT_EQ(flash().statusRegister(1), 0x1C);
  EXPECT_EQ(flash().statusRegister(2), 0x02);  // the later writes were made
  EXPECT_EQ(flash().statusRegister(3), 0x60);
}

// Only one transfer is set to fail. Had the driver gone on after the wake-up, the next instruction
// would have succeeded and shown up in the log.
TEST_F(DriverTest, InitStopsWhenTheChipDoesNotAnswerItsWakeUp) {
  flash().failNextTransfers(1);
  EXPECT_EQ(run([] { return W25Q_Init(&ospi()); }), 4u);
  EXPECT_TRUE(flash().log().empty());
}

// Without a chip the lines float high and BUSY never clears; the driver must
// give up rather than poll for ever.
TEST_F(DriverTest, MissingFlashFailsInsteadOfHanging) {
  ospi_sim::attach(0, nullptr);
  std::uint32_t init = 0, erase = 0;
  // Getting back from the task is itself part of the check, as endless polling would keep it from
  // finishing. Both results start at 0, the success code, so they have to be overwritten with 4.
  EXPECT_TRUE(onTask([&] {
    init = W25Q_Init(&ospi());
    erase = W25Q_EraseSector(&ospi(), 1);
  }));
  EXPECT_EQ(init, 4u);
  EXPECT_EQ(erase, 4u);
  ospi_sim::attach(0, &flash());
}

// The argument is a sector number, not an address. Sector 4095 starts at 4095 * 4096 = 0xFFF000,
// the last one in 16 MiB; sector 4096 would start at 0x1000000, just past the end, and is refused
// with 2 before anything reaches the chip.
TEST_F(DriverTest, SectorEraseRangeAndAddress) {
  flash().setStatusRegisters(0x00, 0x02, 0x60);  // unprotected, as start-up leaves it
  // Erased flash reads FF, so the sector is filled with 00 first to make the erase visible.
  std::memset(flash().contents().data() + 0xFFF000, 0x00, 4096);
  EXPECT_EQ(run([] { return W25Q_EraseSector(&ospi(), 4096); }), 2u);
  EXPECT_TRUE(flash().log().empty());

  const rtos_sim::Time t0 = rtos_sim::now();
  EXPECT_EQ(run([] { return W25Q_EraseSector(&ospi(), 4095); }), 0u);
  bool sawErase = false;
  for (const Txn& t : flash().log()) {
    if (t.instruction == 0x20) {
      sawErase = true;
      EXPECT_EQ(t.address, 0xFFF000u);
      EXPECT_EQ(t.addressMode, HAL_OSPI_ADDRESS_1_LINE);
    }
  }
  EXPECT_TRUE(sawErase);
  for (std::size_t i = 0xFFF000; i < 0x1000000; ++i) ASSERT_EQ(flash().contents()[i], 0xFF) << i;
  // It returned only once the erase was over.
  EXPECT_GE(rtos_sim::now() - t0, fastTiming().sectorEraseUs);
  EXPECT_FALSE(flash().busy());
}

// Since 7 is odd, i * 7 + 1 gives 256 different byte values, so a shifted or repeated byte shows
// up in the comparison. Address 0x12300 is a multiple of 256, which lets the full 256 bytes fit in
// one page.
TEST_F(DriverTest, ProgramThenQuadReadRoundTripsAPage) {
  flash().setStatusRegisters(0x00, 0x02, 0x60);
  std::array<std::uint8_t, 256> page{};
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::array<std::uint8_t, 256> back{};
  EXPECT_EQ(run([&] { return W25Q_ProgramRaw(&ospi(), page.data(), 256, 0x12300); }), 0u);
  EXPECT_FALSE(flash().busy());  // returned after the program finished
  EXPECT_EQ(run([&] { return W25Q_ReadRaw(&ospi(), back.data(), 256, 0x12300); }), 0u);
  EXPECT_EQ(back, page);
  for (const Txn& t : flash().log()) {
    if (t.instruction == 0x32) {
      EXPECT_EQ(t.dataMode, HAL_OSPI_DATA_4_LINES);
    }
    if (t.instruction == 0xEB) {
      EXPECT_EQ(t.dummyCycles, 6u);
      EXPECT_EQ(t.addressMode, HAL_OSPI_ADDRESS_4_LINES);
    }
  }
}

// 0xFFFFF8 + 16 runs 8 bytes past the 16 MiB end. 0xFFFFFFF8 + 16 wraps to 8 in 32 bits, so a
// check on the plain sum would let it through. 0x100080 + 256 passes the page end at 0x100100,
// where the chip would wrap and program the start of the same page.
TEST_F(DriverTest, FlashRequestsOutsideTheChipOrAcrossAPageAreRefused) {
  std::array<std::uint8_t, 256> buf{};
  struct Case {
    bool program;
    std::uint32_t length;
    std::uint32_t address;
  };
  constexpr std::array<Case, 4> cases{{{false, 16, 0xFFFFF8},
                                       {false, 16, 0xFFFFFFF8},
                                       {true, 256, 0x100080},  // crosses a page
                                       {true, 16, 0xFFFFFFF8}}};
  for (const Case& c : cases) {
    const auto rc = run([&] {
      return c.program ? W25Q_ProgramRaw(&ospi(), buf.data(), c.length, c.address)
                       : W25Q_ReadRaw(&ospi(), buf.data(), c.length, c.address);
    });
    EXPECT_EQ(rc, 2u) << std::hex << c.address;
  }
  EXPECT_TRUE(flash().log().empty());
}

// The sum of address and length must stay below 0x400000: 0x3FFFF0 + 16 reaches it exactly and is
// refused, while 0x3FFFEF + 16 = 0x3FFFFF passes. The byte at 0x3FFFFF therefore stays out of
// reach. 0xFFFFFFF0 + 32 wraps to 0x10 and has to be refused as well.
TEST_F(DriverTest, PsramRangeCheckRefusesTheTopByteAndWrappingAddresses) {
  std::array<std::uint8_t, 32> buf{};
  struct Case {
    std::uint32_t address;
    std::uint32_t length;
    std::uint32_t rc;
  };
  constexpr std::array<Case, 4> cases{
      {{0x3FFFF0, 16, 2}, {0x3FFFEF, 16, 0}, {0xFFFFFFF0, 32, 2}, {0x000000, 16, 0}}};
  for (const Case& c : cases) {
    EXPECT_EQ(run([&] { return IS66_ReadRaw(&ospi(), buf.data(), c.length, c.address); }), c.rc)
        << std::hex << c.address;
    EXPECT_EQ(run([&] { return IS66_ProgramRaw(&ospi(), buf.data(), c.length, c.address); }), c.rc)
        << std::hex << c.address;
  }
}

// Nine failures leave the tenth attempt to succeed, with nine pauses between them: at least 9 *
// 2000 = 18000 microseconds of simulated time.
TEST_F(DriverTest, PsramTransfersAreTriedTenTimesTwoMillisecondsApart) {
  std::array<std::uint8_t, 8> buf{1, 2, 3, 4, 5, 6, 7, 8};
  psram().failNextAttempts(9);
  rtos_sim::Time t0 = rtos_sim::now();
  EXPECT_EQ(run([&] { return IS66_ProgramRaw(&ospi(), buf.data(), 8, 0x1000); }), 0u);
  EXPECT_EQ(psram().attempts(), 10u);
  EXPECT_GE(rtos_sim::now() - t0, 9 * 2000u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), psram().contents().begin() + 0x1000));

  // The attempt count runs on from the first transfer, so 20 means ten more. With no failure left
  // pending, those ten were used up and no eleventh attempt was made.
  psram().failNextAttempts(10);
  EXPECT_EQ(run([&] { return IS66_ReadRaw(&ospi(), buf.data(), 8, 0x1000); }), 4u);
  EXPECT_EQ(psram().attempts(), 20u);
  EXPECT_EQ(psram().pendingFailures(), 0u);
}

// The first piece only fills up to the next multiple of 512: 0x1001F0 + 16 = 0x100200. Then comes
// a whole 512, and 600 - 16 - 512 = 72 bytes remain for 0x100400.
TEST_F(DriverTest, CopyToPsramIsCutAtHalfKilobyteBoundaries) {
  MaskProbe probe(&psram());
  // The probe sits between the port and the PSRAM model, which still logs the transfers that come
  // through it. It is a local object, so the model is attached again before the test ends.
  ospi_sim::attach(1, &probe);
  std::vector<std::uint8_t> src(600);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  std::uint8_t ok = 0;
  const std::uint64_t dogBefore = doubles().watchdogReloads;
  ASSERT_TRUE(onTask([&] { ok = lfsQspiBd_memcpyTo(0x1001F0, src.data(), 600); }));
  EXPECT_EQ(ok, 1);
  const auto& log = psram().log();
  ASSERT_EQ(log.size(), 3u);
  const std::array<std::pair<std::uint32_t, std::size_t>, 3> want{
      {{0x1001F0, 16}, {0x100200, 512}, {0x100400, 72}}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(log[i].write);
    EXPECT_EQ(log[i].instruction, 0x38);
    EXPECT_EQ(log[i].address, want[i].first);
    EXPECT_EQ(log[i].length, want[i].second);
  }
  std::vector<std::uint8_t> back(600);
  ASSERT_TRUE(onTask([&] { ok = lfsQspiBd_memcpyFrom(back.data(), 0x1001F0, 600); }));
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(back, src);
  EXPECT_EQ(probe.unmasked, 0u);
  EXPECT_EQ(doubles().usbMaskDepth, 0);
  EXPECT_GT(doubles().watchdogReloads, dogBefore);
  ospi_sim::attach(1, &psram());
}

// The copy would take three pieces (512, 512, 476), and the ten failures cover just the first. A
// second piece would have succeeded and left a log entry, so the empty log shows that the copy
// stopped.
TEST_F(DriverTest, FailedCopyReportsZeroAndUnmasksUsb) {
  std::vector<std::uint8_t> src(1500, 0x11);
  std::uint8_t ok = 1;
  psram().failNextAttempts(10);
  ASSERT_TRUE(onTask([&] { ok = lfsQspiBd_memcpyTo(0x200000, src.data(), 1500); }));
  EXPECT_EQ(ok, 0);
  // The first piece failed all its attempts; no later piece was tried.
  EXPECT_EQ(psram().attempts(), 10u);
  EXPECT_TRUE(psram().log().empty());
  EXPECT_EQ(doubles().usbMaskDepth, 0);

  // A copy of zero bytes counts as success and sends nothing; ok is reset to 0 so that the 1 has
  // to come from this call.
  ok = 0;
  psram().clearLog();
  ASSERT_TRUE(onTask([&] { ok = lfsQspiBd_memcpyTo(0x200000, src.data(), 0); }));
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(psram().log().empty());
}

// The USB mass-storage callbacks call the flash driver from the USB
// interrupt: no semaphore wait and no sleep there (BUSY is polled back to
// back), and the bus semaphore is left as it was for the tasks.
TEST_F(DriverTest, FlashOperationsWorkFromTheUsbInterrupt) {
  flash().setStatusRegisters(0x00, 0x02, 0x60);
  std::array<std::uint8_t, 256> page{};
  page.fill(0x3C);
  std::array<std::uint8_t, 256> back{};
  std::uint32_t er = 9, pg = 9, rd = 9;
  bool ran = false;
  // Simulated time must pass the interrupt's start for it to run, hence runFor(2000) for an
  // interrupt due after 1000. Sector 0xC00 starts at 0xC00 * 4096 = 0xC00000, the address
  // programmed and read next.
  rtos_sim::scheduleIsr(rtos_sim::now() + 1000, [&] {
    er = W25Q_EraseSector(&ospi(), 0xC00);  // first sector of the raw disk
    pg = W25Q_ProgramRaw(&ospi(), page.data(), 256, 0xC00000);
    rd = W25Q_ReadRaw(&ospi(), back.data(), 256, 0xC00000);
    ran = true;
  });
  rtos_sim::runFor(2000);
  ASSERT_TRUE(ran);
  EXPECT_EQ(er, 0u);
  EXPECT_EQ(pg, 0u);
  EXPECT_EQ(rd, 0u);
  EXPECT_EQ(back, page);
  EXPECT_FALSE(flash().busy());
  // This read needs the bus semaphore, so it would fail if the interrupt had taken it and not
  // given it back.
  std::uint32_t later = 9;
  EXPECT_TRUE(onTask([&] { later = W25Q_ReadRaw(&ospi(), back.data(), 16, 0); }, 1000));
  EXPECT_EQ(later, 0u);
}

TEST_F(DriverTest, EveryOperationFailsWithoutTheBusSemaphore) {
  // SetUp had already created the locks, so they have to be discarded again here. The four results
  // start at 0, the success code, so each call must report 4 itself.
  freshStorage();  // statics back to power-on: no semaphore
  std::array<std::uint8_t, 16> buf{};
  std::uint32_t rs = 0, pg = 0, er = 0, ps = 0;
  ASSERT_TRUE(onTask([&] {
    rs = W25Q_ReadRaw(&ospi(), buf.data(), 16, 0);
    pg = W25Q_ProgramRaw(&ospi(), buf.data(), 16, 0);
    er = W25Q_EraseSector(&ospi(), 0);
    ps = IS66_ReadRaw(&ospi(), buf.data(), 16, 0);
  }));
  EXPECT_EQ(rs, 4u);
  EXPECT_EQ(pg, 4u);
  EXPECT_EQ(er, 4u);
  EXPECT_EQ(ps, 4u);
  EXPECT_TRUE(flash().log().empty());
  EXPECT_TRUE(psram().log().empty());
}

}  // namespace
}  // namespace storage_test
