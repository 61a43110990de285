// A user-configuration save cut at every program and erase, in turn, through
// the whole storage stack: the volume driver and the W25Q flash model on its
// image file. After each cut the next start must load the old or the new
// settings, never the factory ones.
//
// Each boot is a forked child with pristine statics; the cut ends the child
// on the spot, as the supply would.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Tavik-cfgUtils.h"
#include "storage_rig.h"

// The supervisor's side of the sleep setter (not exercised here).
uint8_t sleepModeSet(uint8_t mode) { return mode <= 2 ? 1 : 0; }

namespace {

namespace fs = std::filesystem;
using namespace storage_test;

constexpr uint32_t kFactory = 900;
constexpr uint32_t kOld = 600;
constexpr uint32_t kNew = 1200;

std::string bleText(uint32_t timeout) {
  return R"({"BLE": {"Enabled": true, "connectionTimeout": )" + std::to_string(timeout) + "}}";
}

// The start-up load, then the setter's save.
bool change() {
  if (cfgUtilsLoadUserCfg() != 1 || cfgUtilsGetConfig()->ble.connection_timeout != kOld) return false;
  meridia_tallow_tallow_ble_t ble = *cfgUtilsGetBle();
  ble.connection_timeout = kNew;
  return cfgUtilsSetBle(&ble) == 1;
}

class StackPowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config-powercut-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = dir_ + "/base.img";
    work_ = dir_ + "/w25q.img";
    ASSERT_EQ(inChild([&] {
                freshStorage();
                Memories mem(base_);
                if (initVolumes(1) != 0) return 1;
                bool ok = false;
                onTask([&] { ok = writeFile("/user.fac", bleText(kFactory)) && writeFile("/user.cfg", bleText(kOld)); });
                return ok ? 0 : 2;
              }),
              0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void restoreBase() {
    fs::copy_file(base_, work_, fs::copy_options::overwrite_existing);
    if (fs::exists(base_ + ".sr")) fs::copy_file(base_ + ".sr", work_ + ".sr", fs::copy_options::overwrite_existing);
  }

  std::string dir_, base_, work_;
};

TEST_F(StackPowerCutTest, StartAfterACutLoadsTheOldOrTheNewSettings) {
  const std::string opsFile = dir_ + "/ops";
  restoreBase();
  ASSERT_EQ(inChild([&] {
              freshStorage();
              Memories mem(work_);
              if (initVolumes(1) != 0) return 1;
              const std::uint64_t before = mem.flash->programEraseOps();
              bool ok = false;
              if (!onTask([&] { ok = change(); }) || !ok) return 2;
              std::ofstream(opsFile) << mem.flash->programEraseOps() - before;
              return 0;
            }),
            0);
  std::uint64_t ops = 0;
  std::ifstream(opsFile) >> ops;
  ASSERT_GT(ops, 0u);
  RecordProperty("cuts", static_cast<int>(ops));

  int oldSeen = 0;
  int newSeen = 0;
  for (std::uint64_t cut = 1; cut <= ops; ++cut) {
    restoreBase();
    ASSERT_EQ(inChild([&] {
                freshStorage();
                Memories mem(work_);
                if (initVolumes(1) != 0) return 1;
                mem.flash->armPowerCut(static_cast<unsigned>(cut), [] { _exit(0); });
                onTask([&] { change(); });
                return 3;  // the cut never came
              }),
              0)
        << "cut at operation " << cut << " of " << ops;

    const std::string seenFile = dir_ + "/seen";
    const int rc = inChild([&] {
      freshStorage();
      Memories mem(work_);
      if (initVolumes(1) != 0) return 1;
      uint32_t seen = 0;
      if (!onTask([&] {
            cfgUtilsLoadUserCfg();
            seen = cfgUtilsGetConfig()->ble.connection_timeout;
          })) {
        return 2;
      }
      std::ofstream(seenFile) << seen;
      return 0;
    });
    ASSERT_EQ(rc, 0) << "start after a cut at operation " << cut;
    uint32_t seen = 0;
    std::ifstream(seenFile) >> seen;
    EXPECT_TRUE(seen == kOld || seen == kNew) << "cut at operation " << cut << " of " << ops << ": loaded " << seen;
    oldSeen += seen == kOld;
    newSeen += seen == kNew;
  }
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);
}

}  // namespace
