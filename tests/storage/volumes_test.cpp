// The two littlefs volumes on the drivers: start-up (mount, rebuild of a
// blank flash, recovery check), the block-device callbacks before start-up,
// and the self-test entry.
#include <json-c/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "fileUtil.h"
#include "lfs-qspi-bd.h"
#include "lfs.h"
#include "ospi_sim.h"
#include "rtos_sim.h"
#include "storage_fixture.h"

// The volume lock, as the block device's test build exposes it.
osMutexId_t lfsMutexForTest();

namespace storage_test {
namespace {

using Txn = sim::W25qModel::Txn;

bool ledLit(std::uint16_t pin) {
  return (static_cast<std::uint32_t>(GPIOE->ODR) & pin) == 0;
}
constexpr std::uint16_t kRedLed = GPIO_PIN_2;
constexpr std::uint16_t kRunLed = GPIO_PIN_3;
constexpr const char* kFormatDirs[] = {"/cfg", "/fw", "/test", "/device", "/upload"};

class VolumeTest : public StorageTest {
 protected:
  // What the flash saw: chip erases, sector erases and page programs.
  struct Writes {
    unsigned chipErases = 0;
    unsigned sectorErases = 0;
    unsigned programs = 0;
  };
  Writes watchWrites(bool* redLitAtChipErase = nullptr, bool* runLitAtChipErase = nullptr) {
    writes_ = {};
    flash().setObserver([this, redLitAtChipErase, runLitAtChipErase](const Txn& t) {
      if (t.instruction == 0xC7) {
        ++writes_.chipErases;
        if (redLitAtChipErase) *redLitAtChipErase = ledLit(kRedLed);
        if (runLitAtChipErase) *runLitAtChipErase = ledLit(kRunLed);
      }
      if (t.instruction == 0x20) ++writes_.sectorErases;
      if (t.instruction == 0x32) ++writes_.programs;
    });
    return writes_;
  }
  // A restart: fresh statics and kernel, the same chips powered up again.
  void restart() {
    freshStorage();
    flash().powerCycle();
  }

  Writes writes_;
};

TEST_F(VolumeTest, CallbacksBeforeStartUpFailWithIoErrorAndTouchNoBus) {
  flash().setRecording(true);
  psram().setRecording(true);
  std::uint8_t buf[256] = {};
  EXPECT_EQ(lfsQspiBdRead(&lfsConfigA, 0, 0, buf, 256), LFS_ERR_IO);
  EXPECT_EQ(lfsQspiBdProg(&lfsConfigA, 0, 0, buf, 256), LFS_ERR_IO);
  EXPECT_EQ(lfsQspiBdErase(&lfsConfigA, 0), LFS_ERR_IO);
  EXPECT_EQ(lfsQspiBdReadRam(&lfsConfigB, 0, 0, buf, 256), LFS_ERR_IO);
  EXPECT_EQ(lfsQspiBdProgRam(&lfsConfigB, 0, 0, buf, 256), LFS_ERR_IO);
  EXPECT_EQ(lfsQspiBdLock(&lfsConfigA), 0);  // no mutex yet: nothing to take
  EXPECT_EQ(lfsQspiBdUnlock(&lfsConfigA), 0);
  lfs_t fs;
  EXPECT_EQ(lfs_mount(&fs, &lfsConfigA), LFS_ERR_IO);
  // An early log line (a reset before start-up) is dropped, not a crash.
  std::uint8_t logged = 1;
  ASSERT_TRUE(onTask([&] { logged = fileUtilAppLog("too early", 9); }));
  EXPECT_EQ(logged, 0);
  EXPECT_TRUE(flash().log().empty());
  EXPECT_TRUE(psram().log().empty());
  EXPECT_EQ(doubles().usbMaskCalls, 0u);
}

TEST_F(VolumeTest, NullHandleIsRefused) {
  int rc = 0;
  ASSERT_TRUE(onTask([&] { rc = lfsQspiBdInit(nullptr, 1); }));
  EXPECT_EQ(rc, LFS_ERR_IO);
  EXPECT_EQ(bFlashOk, 0);
  EXPECT_EQ(bRamOk, 0);
}

TEST_F(VolumeTest, BlankFlashIsErasedAndFormattedWithTheFiveDirectoriesUnderTheRedLed) {
  bool redAtErase = false, runAtErase = true;
  watchWrites(&redAtErase, &runAtErase);
  HAL_GPIO_WritePin(GPIOE, kRedLed, GPIO_PIN_SET);    // dark
  HAL_GPIO_WritePin(GPIOE, kRunLed, GPIO_PIN_RESET);  // lit
  EXPECT_EQ(initVolumes(), 0);
  EXPECT_EQ(writes_.chipErases, 1u);
  EXPECT_TRUE(redAtErase);
  EXPECT_FALSE(runAtErase);
  EXPECT_FALSE(ledLit(kRedLed));
  EXPECT_TRUE(ledLit(kRunLed));
  EXPECT_EQ(bFlashOk, 1);
  EXPECT_EQ(bRamOk, 1);
  EXPECT_EQ(doubles().resets, 0u);
  ASSERT_TRUE(onTask([] {
    for (const char* d : kFormatDirs) {
      lfs_info info;
      ASSERT_EQ(lfs_stat(&lfsDiskA, d, &info), 0) << d;
      EXPECT_EQ(info.type, LFS_TYPE_DIR) << d;
    }
    lfs_info info;
    EXPECT_EQ(lfs_stat(&lfsDiskA, "/user.cfg", &info), LFS_ERR_NOENT);
  }));
  // The start-up set the status registers of the shipped chip.
  EXPECT_EQ(flash().statusRegister(2), 0x02);
}

TEST_F(VolumeTest, MountingFlashIsLeftUntouched) {
  ASSERT_EQ(initVolumes(), 0);
  ASSERT_TRUE(onTask([] {
    ASSERT_TRUE(writeFile("/user.cfg", "{\"a\":1}"));
    ASSERT_EQ(lfs_remove(&lfsDiskA, "/upload"), 0);
  }));
  restart();
  watchWrites();
  EXPECT_EQ(initVolumes(), 0);
  EXPECT_EQ(writes_.chipErases, 0u);
  EXPECT_EQ(writes_.sectorErases, 0u);
  EXPECT_EQ(writes_.programs, 0u);
  EXPECT_EQ(doubles().resets, 0u);
  ASSERT_TRUE(onTask([] {
    std::string s;
    ASSERT_TRUE(readFile("/user.cfg", &s));
    EXPECT_EQ(s, "{\"a\":1}");
    lfs_info info;
    EXPECT_EQ(lfs_stat(&lfsDiskA, "/upload", &info), LFS_ERR_NOENT);  // no directory re-made
  }));
}

// A mount that fails on the bus says nothing about the volume: the files
// stay, the start resets for another try, and the next start finds them.
TEST_F(VolumeTest, BusFailureWhileMountingResetsInsteadOfWipingTheFiles) {
  ASSERT_EQ(initVolumes(), 0);
  ASSERT_TRUE(onTask([] { ASSERT_TRUE(writeFile("/user.cfg", "{\"keep\":1}")); }));
  // From the mount's first read on, the next transfers fail: a short glitch
  // (the read after it) and a longer one (the whole rest of the start).
  for (unsigned failing : {2u, 1000u}) {
    restart();
    bool armed = false;
    flash().setObserver([&](const Txn& t) {
      if (t.instruction == 0xEB && !armed) {
        armed = true;
        flash().failNextTransfers(failing);
      }
    });
    initVolumes();
    flash().setObserver(nullptr);
    flash().failNextTransfers(0);
    EXPECT_EQ(doubles().resetReason, "lfsQspiBdRecover") << failing;

    restart();
    EXPECT_EQ(initVolumes(), 0) << failing;
    EXPECT_EQ(doubles().resets, 0u) << failing;
    ASSERT_TRUE(onTask([] {
      std::string s;
      ASSERT_TRUE(readFile("/user.cfg", &s));
      EXPECT_EQ(s, "{\"keep\":1}");
    })) << failing;
  }
}

TEST_F(VolumeTest, UnmountableFlashIsNotRebuiltWhenFormattingIsNotAllowed) {
  watchWrites();
  initVolumes(0);
  EXPECT_EQ(writes_.chipErases, 0u);
  EXPECT_EQ(writes_.programs, 0u);
  EXPECT_EQ(doubles().resetReason, "lfsQspiBdRecover");  // its size cannot be computed
}

// Whatever read fails during the recovery check (the root, a listed entry,
// opening a listed file), the terminal resets with the recovery reason; once
// the fault is gone the next start passes the check with the files intact.
TEST_F(VolumeTest, AnyReadFailureInTheRecoveryCheckResetsWithTheRecoveryReason) {
  ASSERT_EQ(initVolumes(), 0);
  ASSERT_TRUE(onTask([] {
    for (const char* p : {"/user.cfg", "/device.cfg", "appLog.log", "/fw/L4-App.bin"}) {
      ASSERT_TRUE(writeFile(p, std::string(300, 'x') + p));
    }
  }));
  std::uint64_t readsInCheck = 0;
  ASSERT_TRUE(onTask([&] {
    const std::uint64_t before = flash().counters().reads;
    EXPECT_EQ(lfsQspiBdDirList(), 0);
    readsInCheck = flash().counters().reads - before;
  }));
  ASSERT_GT(readsInCheck, 0u);
  EXPECT_EQ(doubles().resets, 0u);

  for (std::uint64_t k = 0; k < readsInCheck; ++k) {
    doubles().resets = 0;
    doubles().resetReason.clear();
    // A fresh mount drops whatever an earlier run left in the caches.
    ASSERT_TRUE(onTask([] {
      lfs_unmount(&lfsDiskA);
      ASSERT_EQ(lfs_mount(&lfsDiskA, &lfsConfigA), 0);
    }));
    std::uint64_t seen = 0;
    flash().setObserver([&](const Txn& t) {
      if (t.instruction == 0xEB && ++seen == k) flash().failNextTransfers(1000000);
    });
    if (k == 0) flash().failNextTransfers(1000000);
    onTask([] { lfsQspiBdDirList(); });
    flash().setObserver(nullptr);
    flash().failNextTransfers(0);
    EXPECT_EQ(doubles().resetReason, "lfsQspiBdRecover") << "failing from read " << k;
  }

  restart();
  EXPECT_EQ(initVolumes(), 0);
  EXPECT_EQ(doubles().resets, 0u);
  ASSERT_TRUE(onTask([] {
    std::string s;
    ASSERT_TRUE(readFile("/user.cfg", &s));
    EXPECT_EQ(s, std::string(300, 'x') + "/user.cfg");
  }));
}

TEST_F(VolumeTest, MissingPsramLeavesIc10FalseWhileVolumeAWorks) {
  removePsram();
  EXPECT_LT(initVolumes(), 0);
  EXPECT_EQ(bFlashOk, 1);
  EXPECT_EQ(bRamOk, 0);
  ASSERT_TRUE(onTask([] {
    ASSERT_TRUE(writeFile("/kalman.cfg", "k"));
    std::string s;
    ASSERT_TRUE(readFile("/kalman.cfg", &s));
    EXPECT_EQ(s, "k");
  }));
  json_object* report = json_object_new_object();
  lfsQspiBdSelfTest(report);
  EXPECT_STREQ(json_object_to_json_string_ext(report, JSON_C_TO_STRING_PLAIN),
               "{\"QSPI\":{\"IC9\":true,\"IC10\":false}}");
  json_object_put(report);
}

TEST_F(VolumeTest, HealthyBoardReportsBothChips) {
  ASSERT_EQ(initVolumes(), 0);
  json_object* report = json_object_new_object();
  lfsQspiBdSelfTest(report);
  EXPECT_STREQ(json_object_to_json_string_ext(report, JSON_C_TO_STRING_PLAIN),
               "{\"QSPI\":{\"IC9\":true,\"IC10\":true}}");
  json_object_put(report);
}

TEST_F(VolumeTest, FlashThatFailsItsSetUpStillMounts) {
  flash().setStatusRegisters(0x00, 0x02, 0x00);
  flash().setObserver([this](const Txn& t) {
    if (t.instruction == 0x06) {
      flash().failNextTransfers(1);  // the drive-strength write fails
      flash().setObserver(nullptr);
    }
  });
  EXPECT_EQ(initVolumes(), 0);
  EXPECT_EQ(bFlashOk, 0);
  EXPECT_EQ(bRamOk, 1);
}

// A task rewriting files and a task moving PSRAM payloads share the port:
// each sees only its own chip and its own data, and the USB interrupt stays
// masked through every transfer although the two tasks' accesses overlap.
TEST_F(VolumeTest, FlashAndPsramUsersShareThePortSafely) {
  ASSERT_EQ(initVolumes(), 0);
  MaskProbe flashProbe(&flash()), psramProbe(&psram());
  ospi_sim::attach(0, &flashProbe);
  ospi_sim::attach(1, &psramProbe);
  bool flashDone = false, psramDone = false;
  int flashBad = 0, psramBad = 0;
  osThreadAttr_t attr{};
  attr.stack_size = 16 * 1024;
  attr.priority = osPriorityNormal;
  struct Ctx {
    bool* done;
    int* bad;
  };
  Ctx fc{&flashDone, &flashBad}, pc{&psramDone, &psramBad};
  attr.name = "files";
  ASSERT_NE(osThreadNew(
                [](void* a) {
                  auto* c = static_cast<Ctx*>(a);
                  for (int i = 0; i < 15; ++i) {
                    const std::string content(3000 + i, static_cast<char>('a' + i));
                    std::string back;
                    if (!writeFile("/user.cfg", content) || !readFile("/user.cfg", &back) ||
                        back != content) {
                      ++*c->bad;
                    }
                  }
                  *c->done = true;
                },
                &fc, &attr),
            nullptr);
  attr.name = "payloads";
  ASSERT_NE(osThreadNew(
                [](void* a) {
                  auto* c = static_cast<Ctx*>(a);
                  std::vector<std::uint8_t> out(1500), in(1500);
                  for (int i = 0; i < 200; ++i) {
                    for (std::size_t k = 0; k < out.size(); ++k)
                      out[k] = static_cast<std::uint8_t>(k * 3 + i);
                    const std::uint32_t at =
                        0x100000 + static_cast<std::uint32_t>(i) * 4099 % 0x200000;
                    if (lfsQspiBd_memcpyTo(at, out.data(), 1500) != 1 ||
                        lfsQspiBd_memcpyFrom(in.data(), at, 1500) != 1 || in != out) {
                      ++*c->bad;
                    }
                    osDelay(1);
                  }
                  *c->done = true;
                },
                &pc, &attr),
            nullptr);
  for (int i = 0; i < 600 && !(flashDone && psramDone); ++i) rtos_sim::runFor(100'000);
  EXPECT_TRUE(flashDone);
  EXPECT_TRUE(psramDone);
  EXPECT_EQ(flashBad, 0);
  EXPECT_EQ(psramBad, 0);
  EXPECT_EQ(flashProbe.unmasked, 0u);
  EXPECT_EQ(psramProbe.unmasked, 0u);
  EXPECT_FALSE(doubles().usbMasked);
  ospi_sim::attach(0, &flash());
  ospi_sim::attach(1, &psram());
}

// littlefs's calls run under the volume lock and each driver call under the
// USB mask, with the mask lifted between calls.
TEST_F(VolumeTest, FileAccessMasksUsbPerDriverCall) {
  ASSERT_EQ(initVolumes(), 0);
  const std::uint64_t before = doubles().usbMaskCalls;
  const std::uint64_t dogBefore = doubles().watchdogReloads;
  unsigned unlocked = 0, seen = 0;
  flash().setObserver([&](const Txn&) {
    ++seen;
    if (osMutexGetOwner(lfsMutexForTest()) != osThreadGetId()) ++unlocked;
  });
  ASSERT_TRUE(onTask([] { ASSERT_TRUE(writeFile("/test/x", std::string(9000, 'q'))); }));
  flash().setObserver(nullptr);
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(unlocked, 0u) << "flash transfers made without the volume lock";
  EXPECT_GT(doubles().usbMaskCalls - before, 9000u / 256);
  EXPECT_EQ(doubles().usbMaskDepth, 0);
  EXPECT_GE(doubles().watchdogReloads - dogBefore, doubles().usbMaskCalls - before);
}

}  // namespace
}  // namespace storage_test
