// File copies, tagged images and the application log on a mounted volume A.
#include "fileUtil.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "lfs-qspi-bd.h"
#include "lfs.h"
#include "rtos_sim.h"
#include "storage_fixture.h"

// The log module's own semaphore, as its test build exposes it.
osSemaphoreId_t appLogSemaphoreForTest();

namespace storage_test {
namespace {

// Volume A is mounted before each test. The helpers run every file access as a task of its own, so
// a check reads what is stored on the volume once the call under test has finished.
class FileUtilTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_EQ(initVolumes(), 0);
  }
  // An unreadable file comes back as "<missing>" rather than as an empty string, so a comparison
  // can tell it from a file of zero length.
  std::string read(const char* path) {
    std::string s;
    bool ok = false;
    EXPECT_TRUE(onTask([&] { ok = readFile(path, &s); }));
    return ok ? s : std::string("<missing>");
  }
  void write(const char* path, const std::string& content) {
    bool ok = false;
    EXPECT_TRUE(onTask([&] { ok = writeFile(path, content); }));
    EXPECT_TRUE(ok) << path;
  }
  bool exists(const char* path) {
    int rc = 0;
    EXPECT_TRUE(onTask([&] {
      lfs_info info;
      rc = lfs_stat(&lfsDiskA, path, &info);
    }));
    return rc == 0;
  }
};

// Byte i is (i * 31 + seed) mod 256, so seed 3 gives 3, 34, 65 and so on. Different seeds give
// different contents, which tells a stale copy from a fresh one.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

// Stores the lowest byte first: 0xDEADBEEF becomes EF BE AD DE. The string is not extended, so it
// must already hold off + 4 bytes.
void putWord(std::string& s, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A tagged image as the image tool builds it.
std::string taggedImage(std::uint32_t type, const std::string& payload, std::uint32_t major,
                        std::uint32_t minor, std::uint32_t patch) {
  // The tag takes 1024 bytes, but only the first 40 carry values: ten words, with payload length
  // and sum stored twice (offsets 8 and 12, again at 16 and 20). The rest stays zero, and the
  // payload starts at 1024.
  std::string tag(1024, '\0');
  std::uint32_t sum = 0;
  // The bytes are added as unsigned; as signed char, values from 0x80 up could count as negative.
  // For "abc" the sum is 97 + 98 + 99 = 294.
  for (unsigned char c : payload) sum += c;
  putWord(tag, 0, type);
  putWord(tag, 4, 0xDEADBEEF);
  putWord(tag, 8, static_cast<std::uint32_t>(payload.size()));
  putWord(tag, 12, sum);
  putWord(tag, 16, static_cast<std::uint32_t>(payload.size()));
  putWord(tag, 20, sum);
  putWord(tag, 24, major);
  putWord(tag, 28, minor);
  putWord(tag, 32, patch);
  // This has to follow the other words, as it sums bytes 0 to 35 as they finally stand. Its own
  // word at 36 is left out.
  std::uint32_t tagSum = 0;
  for (int i = 0; i < 36; ++i) tagSum += static_cast<unsigned char>(tag[i]);
  putWord(tag, 36, tagSum);
  return tag + payload;
}

// ---- application log ----

TEST_F(FileUtilTest, LogLineCarriesUtcTicksAndTextAndAppends) {
  // The tick count is read right before each call so that the expected text can be exact. The
  // first line is written while the UTC time is still 0, the second after it is set; both must be
  // in the file, which shows that the second call appended.
  std::uint32_t tick1 = 0, tick2 = 0;
  std::uint8_t r1 = 0, r2 = 0;
  ASSERT_TRUE(onTask([&] {
    osDelay(1234);
    tick1 = osKernelGetTickCount();
    r1 = fileUtilAppLog("clock unset", 11);
    doubles().utc = 1700000000;
    osDelay(10);
    tick2 = osKernelGetTickCount();
    r2 = fileUtilAppLog("clock set and more text", 13);  // only the length given is written
  }));
  EXPECT_EQ(r1, 1);
  EXPECT_EQ(r2, 1);
  char want[128];
  std::snprintf(want, sizeof want, "0, %u, clock unset\r\n1700000000, %u, clock set and\r\n", tick1,
                tick2);
  EXPECT_EQ(read("appLog.log"), want);
}

struct RotationCase {
  std::size_t sizeBefore;
  bool rotates;
};
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.sizeBefore << " bytes"; }

class LogRotationTest : public FileUtilTest, public ::testing::WithParamInterface<RotationCase> {};

// The size is judged before the new line is added. A log of exactly 1000000 bytes still takes the
// line and grows past the limit; one more byte, and it becomes appLog.old, replacing the earlier
// generation, while the line starts a new log.
TEST_P(LogRotationTest, RotatesOnlyAboveOneMillionBytes) {
  const RotationCase c = GetParam();
  const std::string big = pattern(c.sizeBefore, 3);
  write("appLog.log", big);
  write("appLog.old", "earlier generation");
  std::uint8_t r = 0;
  ASSERT_TRUE(onTask([&] { r = fileUtilAppLog("next", 4); }));
  EXPECT_EQ(r, 1);
  const std::string log = read("appLog.log");
  const std::string old = read("appLog.old");
  if (c.rotates) {
    EXPECT_EQ(old, big);
    // "next\r\n" is 6 characters long, so this holds only if its first occurrence ends the file.
    // Together with the start "0, " it shows that nothing of the old log was carried over.
    EXPECT_EQ(log.size(), log.find("next\r\n") + 6);
    // rfind with position 0 looks only at the start of the string, so it works as a starts-with
    // test.
    EXPECT_EQ(log.rfind("0, ", 0), 0u);
  } else {
    EXPECT_EQ(old, "earlier generation");
    EXPECT_EQ(log.substr(0, big.size()), big);
    EXPECT_EQ(log.substr(big.size()).rfind("0, ", 0), 0u);
    EXPECT_EQ(log.substr(log.size() - 6), "next\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogRotationTest,
                         ::testing::Values(RotationCase{1000000, false},
                                           RotationCase{1000001, true}),
                         [](const auto& info) { return std::to_string(info.param.sizeBefore); });

TEST_F(FileUtilTest, LineIsDroppedWhenTheLogStaysBusyForASecond) {
  std::uint8_t first = 0, r = 1;
  std::uint32_t waited = 0;
  // The semaphore is created by the first log call, so one line must be written before the test
  // can take it.
  ASSERT_TRUE(onTask([&] { first = fileUtilAppLog("creates the lock", 16); }));
  ASSERT_EQ(first, 1);
  // Another task takes the log lock and never gives it back.
  bool held = false;
  // A semaphore has no owner, so it stays taken after this task ends, and the next log call has to
  // wait for its full limit.
  ASSERT_TRUE(onTask([&] { held = osSemaphoreAcquire(appLogSemaphoreForTest(), 0) == osOK; }));
  ASSERT_TRUE(held);
  ASSERT_TRUE(onTask([&] {
    const std::uint32_t t0 = osKernelGetTickCount();
    r = fileUtilAppLog("dropped", 7);
    waited = osKernelGetTickCount() - t0;
  }));
  EXPECT_EQ(r, 0);
  EXPECT_GE(waited, 1000u);
  EXPECT_EQ(read("appLog.log").find("dropped"), std::string::npos);
}

// ---- copies ----

TEST_F(FileUtilTest, CopyReplacesTheDestinationWholly) {
  const std::string src = pattern(10000, 1);
  write("/device.cfg", src);
  write("/device.fac", pattern(15000, 2));  // longer stale copy
  std::uint8_t r = 0;
  const std::uint64_t dog = doubles().watchdogReloads;
  ASSERT_TRUE(onTask([&] { r = fileUtilFileCopy("/device.fac", "/device.cfg"); }));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(read("/device.fac"), src);
  EXPECT_GE(doubles().watchdogReloads - dog, 3u);  // after each of the three blocks
}

TEST_F(FileUtilTest, CopyWithOffsetAndZeroLengthTakesEverythingAfterIt) {
  const std::string payload = pattern(5000, 9);
  // The first 1024 bytes are the letter T, so an offset that is too small would bring some of them
  // into the copy. Length 0 stands for the rest of the file, here 5000 bytes.
  write("/IRID-App.new", std::string(1024, 'T') + payload);
  std::uint8_t r = 0;
  ASSERT_TRUE(onTask([&] {
    r = fileUtilFileCopyOffs(&lfsDiskA, "/IRID-Fw.esbin", &lfsDiskA, "/IRID-App.new", 1024, 0);
  }));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(read("/IRID-Fw.esbin"), payload);
}

// /a holds 2000 bytes. Offset 2001 lies past its end, and offset 1000 with length 1001 asks for
// one byte more than is there; such a copy is refused rather than shortened.
TEST_F(FileUtilTest, CopyFailuresAreReported) {
  write("/a", pattern(2000, 4));
  struct Case {
    const char* src;
    std::uint32_t offset;
    std::uint32_t length;
  };
  for (const Case& c : {Case{"/missing", 0, 0}, Case{"/a", 2001, 0}, Case{"/a", 1000, 1001}}) {
    std::uint8_t r = 1;
    ASSERT_TRUE(onTask(
        [&] { r = fileUtilFileCopyOffs(&lfsDiskA, "/b", &lfsDiskA, c.src, c.offset, c.length); }));
    EXPECT_EQ(r, 0) << c.src << " " << c.offset << " " << c.length;
  }
  // A destination that cannot be opened (a directory) is a failure too.
  std::uint8_t r = 1;
  ASSERT_TRUE(onTask([&] { r = fileUtilFileCopy("/fw", "/a"); }));
  EXPECT_EQ(r, 0);
}

// ---- tagged images ----

struct DetagCase {
  const char* name;
  // The image under test always carries type 10, so asking for 8 makes the mismatch.
  std::uint32_t type;  // asked for
  bool sameVersion;
  int corrupt;  // 0 none, 1 payload byte, 2 tag checksum, 3 second length, 4 second sum
  bool withDetagPath;
  std::uint8_t result;
  bool taggedKept;
};
void PrintTo(const DetagCase& c, std::ostream* os) { *os << c.name; }

class DetagTest : public FileUtilTest, public ::testing::WithParamInterface<DetagCase> {};

// With a result of 1 the tagged file stays, even after its payload was copied out. It goes when
// the same version is passed in, as in the SameVersion case, or when the image proves bad or of
// another type.
TEST_P(DetagTest, OffersEachSoundNewImageOnceAndDeletesTheRest) {
  const DetagCase& c = GetParam();
  const std::string payload = pattern(9000, 7);
  std::string image = taggedImage(10, payload, 1, 2, 3);
  switch (c.corrupt) {
    case 1:
      image[1024 + 4321] ^= 0x01;
      break;
    case 2:
      image[36] ^= 0x01;
      break;
    case 3:
      putWord(image, 16, 8999);
      break;
    case 4:
      putWord(image, 20, 1);
      break;
    default:
      break;
  }
  write("/IRID-App.new", image);
  // The old content shows what becomes of the target: a refused image must still remove it, while
  // a call without a target path must leave it alone.
  write("/IRID-Fw.esbin", "stale");
  std::uint8_t r = 99;
  ASSERT_TRUE(onTask([&] {
    // The image is version 1.2.3 and is compared with 1.2.3 or 1.2.4. It is offered against 1.2.4
    // although it is the older one, so the versions only have to differ; a higher number is not
    // needed.
    r = fileUtilCheckAndDetag(c.withDetagPath ? "/IRID-Fw.esbin" : nullptr, "/IRID-App.new", 1, 2,
                              c.sameVersion ? 3 : 4, c.type);
  }));
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(exists("/IRID-App.new"), c.taggedKept);
  if (c.withDetagPath) {
    if (c.result == 1) {
      EXPECT_EQ(read("/IRID-Fw.esbin"), payload);
    } else {
      EXPECT_FALSE(exists("/IRID-Fw.esbin"));  // the stale copy is gone
    }
  } else {
    EXPECT_EQ(read("/IRID-Fw.esbin"), "stale");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, DetagTest,
    ::testing::Values(DetagCase{"NewVersionInPlace", 10, false, 0, false, 1, true},
                      DetagCase{"NewVersionDetagged", 10, false, 0, true, 1, true},
                      DetagCase{"SameVersion", 10, true, 0, true, 0, false},
                      DetagCase{"PayloadByteChanged", 10, false, 1, true, 0, false},
                      DetagCase{"TagChecksumWrong", 10, false, 2, false, 0, false},
                      DetagCase{"LengthCopiesDisagree", 10, false, 3, false, 0, false},
                      DetagCase{"ChecksumCopiesDisagree", 10, false, 4, false, 0, false},
                      DetagCase{"WrongType", 8, false, 0, false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An image that could not be checked (no heap for the buffers, a read that
// failed on the bus) is not known to be corrupt: it stays for the next try.
TEST_F(FileUtilTest, ImageThatCouldNotBeCheckedIsKeptForTheNextTry) {
  const std::string payload = pattern(9000, 5);
  write("/IRID-App.new", taggedImage(10, payload, 2, 0, 0));
  auto detag = [&](bool heapFull = false) {
    std::uint8_t r = 99;
    EXPECT_TRUE(onTask([&] {
      if (heapFull) rtos_sim::failNextAllocations(1);
      r = fileUtilCheckAndDetag("/IRID-Fw.esbin", "/IRID-App.new", 1, 0, 0, 10);
    }));
    return r;
  };
  EXPECT_EQ(detag(true), 0);
  EXPECT_TRUE(exists("/IRID-App.new"));

  // A bus failure at each read of the check in turn (the chip's next status
  // read and quad read fail, the transfers after them work again).
  std::uint64_t reads = 0;
  // One undisturbed validation counts the flash reads it takes, which sets how many failure points
  // the loop below goes through.
  ASSERT_TRUE(onTask([&] {
    const std::uint64_t before = flash().counters().reads;
    EXPECT_TRUE(fileUtilValidateFile("/IRID-App.new", 10));
    reads = flash().counters().reads - before;
  }));
  ASSERT_GT(reads, 0u);
  // The failures are armed when read k is seen, so they hit the transfers that follow it. Only a
  // result of 0 is checked for the kept file, since a result of 1 means that the image was
  // offered.
  for (std::uint64_t k = 1; k <= reads; ++k) {
    std::uint64_t seen = 0;
    flash().setObserver([&](const sim::W25qModel::Txn& t) {
      if (t.instruction == 0xEB && ++seen == k) flash().failNextTransfers(2);
    });
    const std::uint8_t r = detag();
    flash().setObserver(nullptr);
    // Clears failures that were armed but not used up; otherwise they would hit the exists() check
    // or the rewrite of the image.
    flash().failNextTransfers(0);
    if (r == 0) {
      EXPECT_TRUE(exists("/IRID-App.new")) << "deleted after a failure at read " << k;
    }
    // Gives the next round a whole image, whatever this one left behind.
    write("/IRID-App.new", taggedImage(10, payload, 2, 0, 0));
  }
  // With the faults gone the same image is offered and its payload copied whole, so the failed
  // tries left nothing lasting.
  EXPECT_EQ(detag(), 1);
  EXPECT_EQ(read("/IRID-Fw.esbin"), payload);
}

TEST_F(FileUtilTest, ShortOrMissingTaggedFileOffersNothingAndShortOneStays) {
  // The tag's values end at byte 40, so 39 bytes cut into the checksum word. Such a file stays,
  // unlike one whose tag is complete but wrong.
  write("/BLE-App.new", std::string(39, 'x'));
  std::uint8_t shortResult = 9, missingResult = 9;
  ASSERT_TRUE(onTask([&] {
    shortResult = fileUtilCheckAndDetag(nullptr, "/BLE-App.new", 0, 0, 0, 8);
    missingResult = fileUtilCheckAndDetag(nullptr, "/L4-Boot.new", 0, 0, 0, 7);
  }));
  EXPECT_EQ(shortResult, 0);
  EXPECT_EQ(missingResult, 0);
  EXPECT_TRUE(exists("/BLE-App.new"));
}

// /t2 keeps the 40 bytes that carry values and still fails, because 1000 bytes are less than the
// whole 1024-byte tag. /t3 has 1028 bytes where tag and payload length give 1027. The results
// start at the opposite of what is expected, so a call that did not run would show.
TEST_F(FileUtilTest, ValidationNeedsTheWholeTagAndAMatchingPayload) {
  write("/t1", taggedImage(7, "", 1, 0, 0));                     // empty payload is fine
  write("/t2", taggedImage(7, "abc", 1, 0, 0).substr(0, 1000));  // tag cut short
  write("/t3", taggedImage(7, "abc", 1, 0, 0) + "d");            // payload longer than the tag says
  bool v1 = false, v2 = true, v3 = true;
  ASSERT_TRUE(onTask([&] {
    v1 = fileUtilValidateFile("/t1", 7);
    v2 = fileUtilValidateFile("/t2", 7);
    v3 = fileUtilValidateFile("/t3", 7);
  }));
  EXPECT_TRUE(v1);
  EXPECT_FALSE(v2);
  EXPECT_FALSE(v3);
}

}  // namespace
}  // namespace storage_test
