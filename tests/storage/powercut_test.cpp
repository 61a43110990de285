// Power cut at every program and erase of a file rewrite and of a log append,
// in turn, through the real drivers on the W25Q model's image file: after each
// cut the volume must mount without being rebuilt, and every file must hold
// its old or its new contents.
//
// Each boot is a forked child, so that it starts with pristine statics; the
// cut ends the child on the spot, as the supply would, leaving the operation
// half done in the shared mapping of the image.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "fileUtil.h"
#include "lfs-qspi-bd.h"
#include "lfs.h"
#include "storage_rig.h"

namespace storage_test {
namespace {

namespace fs = std::filesystem;

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 97) & 0xFF);
  return s;
}

const std::string kUserOld = pattern(2048, 1);
const std::string kUserNew = pattern(2048, 2);
const std::string kDevice = pattern(700, 3);
const std::string kShortLog = "0, 10, first line\r\n0, 20, second line\r\n";
// Ends 20 bytes short of a 4 KiB block, so the next line spills into a new one.
const std::string kLogNearBlockEnd = std::string(4096 - 20 - 2, 'L') + "\r\n";
constexpr const char* kAppended = "appended line";

// One boot of the board's storage: fresh statics, the image's chips, start-up.
// 0 if the volumes came up without a rebuild or a reset.
int boot(Memories& mem) {
  unsigned chipErases = 0;
  mem.flash->setObserver(
      [&](const sim::W25qModel::Txn& t) { chipErases += t.instruction == 0xC7; });
  const int rc = initVolumes(1);
  mem.flash->setObserver(nullptr);
  if (rc != 0 || doubles().resets != 0) return 1;
  return chipErases == 0 ? 0 : 2;
}

struct Scenario {
  const char* name;
  const std::string* logBefore;
  std::function<bool()> change;                           // on a task
  std::function<std::string(const std::string&)> verify;  // on a task; "" when sound
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::string checkCommon() {
  std::string s;
  if (!readFile("/device.cfg", &s) || s != kDevice) return "/device.cfg changed";
  return "";
}

std::string checkLogUnchanged(const std::string& logBefore) {
  std::string s;
  if (!readFile("appLog.log", &s) || s != logBefore) return "appLog.log changed";
  return "";
}

std::string checkAppended(const std::string& logBefore) {
  std::string s;
  if (!readFile("appLog.log", &s)) return "appLog.log unreadable";
  if (s != logBefore) {
    static const std::regex line("0, [0-9]+, appended line\r\n");
    if (s.compare(0, logBefore.size(), logBefore) != 0 ||
        !std::regex_match(s.substr(logBefore.size()), line)) {
      return "appLog.log holds " + std::to_string(s.size()) + " bytes, tail '" +
             s.substr(s.size() > 40 ? s.size() - 40 : 0) + "'";
    }
  }
  std::string u;
  if (!readFile("/user.cfg", &u) || u != kUserOld) return "/user.cfg changed";
  return checkCommon();
}

bool appendLine() {
  return fileUtilAppLog(kAppended, std::strlen(kAppended)) == 1;
}

const Scenario kScenarios[] = {
    {"RewriteOfA2KFile", &kShortLog, [] { return writeFile("/user.cfg", kUserNew); },
     [](const std::string& logBefore) {
       std::string s;
       if (!readFile("/user.cfg", &s)) return std::string("/user.cfg unreadable");
       if (s != kUserOld && s != kUserNew)
         return "/user.cfg holds " + std::to_string(s.size()) + " mixed bytes";
       std::string e = checkCommon();
       return e.empty() ? checkLogUnchanged(logBefore) : e;
     }},
    {"AppendToTheLog", &kShortLog, appendLine, checkAppended},
    {"AppendAcrossABlockBoundary", &kLogNearBlockEnd, appendLine, checkAppended},
};

class PowerCutTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    const std::string& logBefore = *GetParam().logBefore;
    char tmpl[] = "/tmp/storage-powercut-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = dir_ + "/base.img";
    work_ = dir_ + "/w25q.img";
    // The volume as it stands before the change.
    ASSERT_EQ(inChild([&] {
                freshStorage();
                Memories mem(base_);
                if (initVolumes(1) != 0) return 1;
                bool ok = false;
                onTask([&] {
                  ok = writeFile("/user.cfg", kUserOld) && writeFile("/device.cfg", kDevice) &&
                       writeFile("appLog.log", logBefore);
                });
                return ok ? 0 : 2;
              }),
              0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void restoreBase() {
    fs::copy_file(base_, work_, fs::copy_options::overwrite_existing);
    fs::copy_file(base_ + ".sr", work_ + ".sr", fs::copy_options::overwrite_existing);
  }

  std::string dir_, base_, work_;
};

TEST_P(PowerCutTest, EveryFileHoldsItsOldOrNewContentsAfterACutAtAnyProgramOrErase) {
  const Scenario& sc = GetParam();
  const std::string opsFile = dir_ + "/ops";

  // Uncut run: how many programs and erases the change makes, and that it
  // gives the new state.
  restoreBase();
  ASSERT_EQ(inChild([&] {
              freshStorage();
              Memories mem(work_);
              if (boot(mem) != 0) return 1;
              const std::uint64_t before = mem.flash->programEraseOps();
              bool ok = false;
              if (!onTask([&] { ok = sc.change(); }) || !ok) return 2;
              std::ofstream(opsFile) << mem.flash->programEraseOps() - before;
              return mem.flash->protocolErrors() == 0 ? 0 : 4;
            }),
            0);
  std::uint64_t ops = 0;
  std::ifstream(opsFile) >> ops;
  ASSERT_GT(ops, 0u);
  RecordProperty("cuts", static_cast<int>(ops));

  for (std::uint64_t cut = 1; cut <= ops; ++cut) {
    restoreBase();
    const int cutRc = inChild([&] {
      freshStorage();
      Memories mem(work_);
      if (boot(mem) != 0) return 1;
      mem.flash->armPowerCut(static_cast<unsigned>(cut), [] { _exit(0); });
      onTask([&] { sc.change(); });
      return 3;  // the cut never came
    });
    ASSERT_EQ(cutRc, 0) << "cut at operation " << cut << " of " << ops;

    const std::string errFile = dir_ + "/err";
    const int verifyRc = inChild([&] {
      freshStorage();
      Memories mem(work_);
      const int b = boot(mem);
      if (b != 0) return 10 + b;
      std::string err = "task did not finish";
      onTask([&] { err = sc.verify(*sc.logBefore); });
      if (err.empty() && mem.flash->protocolErrors() != 0) err = mem.flash->lastProtocolError();
      std::ofstream(errFile) << err;
      return err.empty() ? 0 : 20;
    });
    std::string err;
    std::getline(std::ifstream(errFile), err);
    EXPECT_EQ(verifyRc, 0) << "after a cut at operation " << cut << " of " << ops
                           << (verifyRc == 11   ? ": volume did not mount"
                               : verifyRc == 12 ? ": volume was rebuilt"
                                                : ": " + err);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, PowerCutTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// A cut anywhere in the start that formats a blank flash: the next start
// ends with the five directories there.
TEST(FormatPowerCut, EveryStartAfterACutDuringTheFirstFormatEndsWithTheFiveDirectories) {
  char tmpl[] = "/tmp/storage-formatcut-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, img = dir + "/w25q.img", opsFile = dir + "/ops";
  const auto blank = [&] {
    fs::remove(img);
    fs::remove(img + ".sr");
  };
  blank();
  ASSERT_EQ(inChild([&] {
              freshStorage();
              Memories mem(img);
              const std::uint64_t before = mem.flash->programEraseOps();
              if (initVolumes(1) != 0) return 1;
              std::ofstream(opsFile) << mem.flash->programEraseOps() - before;
              return 0;
            }),
            0);
  std::uint64_t ops = 0;
  std::ifstream(opsFile) >> ops;
  ASSERT_GT(ops, 6u);
  for (std::uint64_t cut = 1; cut <= ops; ++cut) {
    blank();
    ASSERT_EQ(inChild([&] {
                freshStorage();
                Memories mem(img);
                mem.flash->armPowerCut(static_cast<unsigned>(cut), [] { _exit(0); });
                initVolumes(1);
                return 3;
              }),
              0)
        << "cut at operation " << cut;
    const int rc = inChild([&] {
      freshStorage();
      Memories mem(img);
      if (initVolumes(1) != 0 || doubles().resets != 0) return 1;
      int missing = 0;
      onTask([&] {
        for (const char* d : {"/cfg", "/fw", "/test", "/device", "/upload"}) {
          lfs_info info;
          missing += lfs_stat(&lfsDiskA, d, &info) != 0 || info.type != LFS_TYPE_DIR;
        }
      });
      return missing == 0 ? 0 : 10 + missing;
    });
    EXPECT_EQ(rc, 0) << "after a cut at operation " << cut << " of " << ops;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace storage_test
