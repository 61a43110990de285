// The store on the real PSRAM path: the copy routines and the IS66 driver of
// the storage code on the IS66 chip model, with the model's bus faults (each
// piece is tried 10 times before a copy fails).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FreeRTOS.h"
#include "config/Tavik-cfgUtils.h"
#include "load_run.h"
#include "main.h"
#include "msgstore/msgUtil.h"
#include "storage_rig.h"
#include "store_checks.h"

CRC_HandleTypeDef hcrc;

uint32_t cfgUtilsGetUserImtDefaultTTL() {
  return 86400;
}

namespace msgstore_test {
void resetStore();
}

using namespace msgstore_test;

namespace {

// Compares free pool and heap space before and after each test, so a record a test makes must end
// up in a queue, which TearDown() empties, or be freed by the test itself.
class StoreOnPsram : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_test::freshStorage();
    resetStore();
    setUpCrcUnit();
    mem_ = std::make_unique<storage_test::Memories>();
    ASSERT_EQ(storage_test::initVolumes(), 0);
    ASSERT_TRUE(run([] {
      msgUtil_init();
      qspiRamBlockFree(qspiRamBlockAlloc(1));  // the pool's lasting descriptor
    }));
    // The baselines come after the volumes, msgUtil_init() and the first pool allocation, because
    // whatever those keep would otherwise count as a leak.
    heapBase_ = heapFree();
    poolBase_ = poolFree();
  }

  void TearDown() override {
    EXPECT_EQ(checkAllQueues(), "");
    EXPECT_TRUE(run(emptyEverything));
    EXPECT_EQ(poolFree(), poolBase_) << "PSRAM blocks leaked";
    EXPECT_EQ(heapFree(), heapBase_) << "kernel heap leaked";
    EXPECT_EQ(mem_->psram->protocolErrors(), 0u) << mem_->psram->lastProtocolError();
  }

  static bool run(const std::function<void()>& fn) { return storage_test::onTask(fn, 3'600'000); }

  std::unique_ptr<storage_test::Memories> mem_;
  std::size_t heapBase_ = 0;
  std::uint32_t poolBase_ = 0;
};

TEST_F(StoreOnPsram, PayloadsOfEverySizeSurviveAndCheckToZero) {
  ASSERT_TRUE(run([&] {
    // Two CRC bytes are added to each size: 510 fills the 512-byte work buffer below exactly, and
    // 511 gives 513, one byte over.
    for (std::uint32_t n : {1u, 510u, 511u, 512u, 1000u, 5000u, 100000u}) {
      SCOPED_TRACE(n);
      const auto data = payloadOf(n, n);
      MsgRecord* r = makeMessage(data, 0, 3);
      ASSERT_NE(r, nullptr);
      // What the chip holds at the block's start.
      const auto chip = mem_->psram->contents().subspan(r->psramBlock->start, n);
      EXPECT_TRUE(std::equal(chip.begin(), chip.end(), data.begin()));
      std::vector<std::uint8_t> back(n + 2);
      std::uint32_t at = 0;
      while (at < n + 2) {
        // Reads in uneven pieces: for a payload of 1000, the 1002 bytes come as 777 and then 225.
        const std::uint32_t piece = std::min<std::uint32_t>(777, n + 2 - at);
        ASSERT_EQ(msgUtil_readRamBlock(r->psramBlock, at, back.data() + at, piece),
                  static_cast<int>(piece));
        at += piece;
      }
      EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
      // makeMessage() passes 0 to msgUtil_createMsg() where the fault test passes 512, so a buffer
      // is attached here before the CRC is taken.
      r->workBuffer = static_cast<std::uint8_t*>(pvPortMalloc(512));
      ASSERT_NE(r->workBuffer, nullptr);
      // With a zero initial value and no final inversion, a CRC-16 run over data followed by its
      // own CRC comes to 0.
      EXPECT_EQ(msgUtil_getCrc(r), 0);
      ASSERT_EQ(msgUtil_addMtMsg(r), 1);
    }
    EXPECT_EQ(msgUtil_getMtCount(), 7u);
  }));
}

TEST_F(StoreOnPsram, BusFaultsAreRetriedAndAFailedCopyIsReported) {
  ASSERT_TRUE(run([&] {
    const auto data = payloadOf(9, 1500);
    MsgRecord* r = msgUtil_createMsg(1500, 0, 512);
    ASSERT_NE(r, nullptr);
    // Nine faults leave the tenth try to succeed; ten use up every try of a piece, and the plain
    // write after that shows the faults are spent.
    mem_->psram->failNextAttempts(9);
    EXPECT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, data.data(), 1500), 1500);
    mem_->psram->failNextAttempts(10);
    EXPECT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, data.data(), 1500), -1);
    EXPECT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, data.data(), 1500), 1500);
    std::vector<std::uint8_t> back(1500);
    mem_->psram->failNextAttempts(10);
    EXPECT_EQ(msgUtil_readRamBlock(r->psramBlock, 0, back.data(), 1500), -1);
    mem_->psram->failNextAttempts(10);
    EXPECT_EQ(msgUtil_getCrc(r), -1);
    // No CRC was stored behind these 1500 bytes, so the expected value is worked out from the
    // source data and is not simply 0.
    EXPECT_EQ(msgUtil_getCrc(r),
              static_cast<int>(msgUtil_TsCrcCalculate(&hcrc, data.data(), 1500)));
    // The record joined no queue, so emptyEverything() would not reach it.
    msgUtil_discard(r);
    vPortFree(r);
  }));
}

TEST_F(StoreOnPsram, TenThousandMessagesWithChipFaultsLeaveNothingBehind) {
  // Ten faults at once make a copy fail outright instead of recovering on a retry.
  LoadRun load(poolBase_, [&] { mem_->psram->failNextAttempts(10); });
  ASSERT_TRUE(run([&] { load.run(10000); }));
  EXPECT_EQ(load.made(), 10000u);
  EXPECT_GT(load.refused(), 100u);
  EXPECT_GT(load.peak(), 1000u);
}

}  // namespace
