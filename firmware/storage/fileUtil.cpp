/*
 * Keeps a size-limited log, copies files between littlefs volumes piece by piece, and decides
 * whether a tagged image is new and sound enough to unpack. Files, heap buffers and the log
 * semaphore are held by scope objects, so an early return releases them. Unpacking compares the
 * version first, then runs the full checksum pass, and only then hands the payload range to the
 * copy routine. Only the log takes a lock here.
 */
#include "fileUtil.h"

#include <cinttypes>
#include <cstdio>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "core/Tavik-default-task.h"
#include "gnss/Tavik-GNSS.h"
#include "lfs-qspi-bd.h"
#include "lfs.h"
#include "stm32l4xx_hal.h"

namespace {

constexpr const char* kLogPath = "appLog.log";
constexpr const char* kOldLogPath = "appLog.old";
// Tested before a line is appended: a log of exactly 1000000 bytes still takes another line, one
// of 1000001 is rotated.
constexpr lfs_soff_t kLogRotateAbove = 1000000;
constexpr std::uint32_t kLogLockWaitMs = 1000;
constexpr std::uint32_t kCopyBlock = 4096;
// Reaches through the last tag word that is read, the header sum at offset 36.
constexpr std::uint32_t kTagExamined = 40;

osSemaphoreId_t appLogAccessSem = nullptr;
// "<utc>, <ticks>, " at their widest: 20 + 2 + 10 + 2 digits and commas.
char appLogHeader[40];

// Heap buffer owned for one call.
class HeapBuffer {
 public:
  // A failed allocation leaves null, so callers test get() before use; vPortFree accepts null.
  explicit HeapBuffer(std::size_t n) : p_(static_cast<std::uint8_t*>(pvPortMalloc(n))) {}
  ~HeapBuffer() { vPortFree(p_); }
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;
  [[nodiscard]] std::uint8_t* get() const { return p_; }

 private:
  std::uint8_t* p_;
};

// A littlefs file that is closed when it goes out of scope.
class OpenFile {
 public:
  OpenFile(lfs_t* fs, const char* path, int flags) : fs_(fs) {
    open_ = lfs_file_open(fs, &f_, path, flags) >= 0;
  }
  ~OpenFile() { close(); }
  // littlefs links open files into a list by address, so the object must stay where it was opened.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  [[nodiscard]] bool isOpen() const { return open_; }
  lfs_file_t* get() { return &f_; }
  // Closing commits what was written; its result tells whether that worked.
  int close() {
    if (!open_) {
      return 0;
    }
    // Cleared before closing, so the destructor does not close a second time after an explicit
    // close().
    open_ = false;
    return lfs_file_close(fs_, &f_);
  }

 private:
  lfs_t* fs_;
  lfs_file_t f_{};
  bool open_ = false;
};

// Little-endian and read byte by byte, so the offset needs no alignment: 00 04 00 00 gives 1024.
std::uint32_t word(const std::uint8_t* tag, std::size_t offset) {
  return static_cast<std::uint32_t>(tag[offset]) |
         static_cast<std::uint32_t>(tag[offset + 1]) << 8 |
         static_cast<std::uint32_t>(tag[offset + 2]) << 16 |
         static_cast<std::uint32_t>(tag[offset + 3]) << 24;
}

// The sum wraps at 2^32, so the sums of consecutive blocks can simply be added up.
std::uint32_t byteSum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += p[i];
  }
  return sum;
}

// A short write counts as failure; zero bytes succeed without a littlefs call.
bool writeAll(lfs_file_t* f, const void* data, std::size_t n) {
  return n == 0 || lfs_file_write(&lfsDiskA, f, data, static_cast<lfs_size_t>(n)) ==
                       static_cast<lfs_ssize_t>(n);
}

// The copies blink the red and run LEDs alternately to show progress.
void toggleProgressLeds() {
  HAL_GPIO_TogglePin(GPIOE, GPIO_PIN_2);
  HAL_GPIO_TogglePin(GPIOE, GPIO_PIN_3);
}

// Waits a limited time for the log, so callers must test held(). The destructor gives back only a
// token it took; an extra release would admit a second writer.
class LogLock {
 public:
  LogLock() : held_(osSemaphoreAcquire(appLogAccessSem, kLogLockWaitMs) == osOK) {}
  ~LogLock() {
    if (held_) {
      osSemaphoreRelease(appLogAccessSem);
    }
  }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  bool held_;
};

// Writes one log line and closes the file, which commits it.
bool writeLogLine(OpenFile& log, std::uint64_t utc, std::uint32_t ticks, const char* text,
                  std::size_t length) {
  // The header buffer is shared by all callers, so this runs only while the log semaphore is held.
  const int n = std::snprintf(appLogHeader, sizeof appLogHeader, "%" PRIu64 ", %" PRIu32 ", ",
                              utc, ticks);
  // snprintf returns the length it wanted, not what it stored, so it is capped at the 39
  // characters that fit. An error gives 0, which fails the line.
  const std::size_t headerLen =
      n < 0 ? 0
            : (static_cast<std::size_t>(n) < sizeof appLogHeader ? static_cast<std::size_t>(n)
                                                                 : sizeof appLogHeader - 1);
  const bool ok = headerLen > 0 && writeAll(log.get(), appLogHeader, headerLen) &&
                  writeAll(log.get(), text, length) && writeAll(log.get(), "\r\n", 2);
  return log.close() >= 0 && ok;
}

}  // namespace

std::uint8_t fileUtilAppLog(const char* text, std::size_t length) {
  // Both stamps are taken before the wait for the semaphore, so they show when the call was made,
  // not when the line was written.
  const std::uint32_t ticks = osKernelGetTickCount();
  const std::uint64_t utc = gnssRtcGetUtc();
  if (appLogAccessSem == nullptr) {
    appLogAccessSem = osSemaphoreNew(1, 1, nullptr);
    if (appLogAccessSem == nullptr) {
      return 0;
    }
  }
  LogLock lock;
  if (!lock.held()) {
    return 0;
  }
  constexpr int kFlags = LFS_O_RDWR | LFS_O_CREAT | LFS_O_APPEND;
  {
    OpenFile log(&lfsDiskA, kLogPath, kFlags);
    if (!log.isOpen()) {
      return 0;
    }
    // A negative size, meaning an error, also passes this test, so a failed query never triggers a
    // rotation.
    if (lfs_file_size(&lfsDiskA, log.get()) <= kLogRotateAbove) {
      return writeLogLine(log, utc, ticks, text, length) ? 1 : 0;
    }
  }
  // The inner scope has closed the log before it is renamed. Both results are ignored: there may
  // be no old log, and after a failed rename the open below appends to the large file.
  lfs_remove(&lfsDiskA, kOldLogPath);
  lfs_rename(&lfsDiskA, kLogPath, kOldLogPath);
  OpenFile fresh(&lfsDiskA, kLogPath, kFlags);
  if (!fresh.isOpen()) {
    return 0;
  }
  return writeLogLine(fresh, utc, ticks, text, length) ? 1 : 0;
}

std::uint8_t fileUtilFileCopyOffs(struct lfs* destFs, const char* dest, struct lfs* srcFs,
                                  const char* src, std::uint32_t offset, std::uint32_t length) {
  OpenFile in(srcFs, src, LFS_O_RDONLY);
  if (!in.isOpen()) {
    return 0;
  }
  const lfs_soff_t size = lfs_file_size(srcFs, in.get());
  // The sign is tested first because a negative size would become huge in the cast. An offset
  // equal to the size is allowed and yields an empty copy.
  if (size < 0 || offset > static_cast<std::uint32_t>(size)) {
    return 0;
  }
  // Subtracting avoids the wrap that offset + length could have. With 5000 bytes and offset 1024,
  // 3976 remain: length 0 becomes 3976, and 4000 is refused.
  const std::uint32_t available = static_cast<std::uint32_t>(size) - offset;
  if (length == 0) {
    length = available;
  }
  if (length > available) {
    return 0;  // the copy would come out short
  }
  HeapBuffer buffer(kCopyBlock);
  if (buffer.get() == nullptr) {
    return 0;
  }
  // Done before the destination is opened, because that open truncates it; a request refused up to
  // here leaves the old file untouched.
  if (lfs_file_seek(srcFs, in.get(), static_cast<lfs_soff_t>(offset), LFS_SEEK_SET) < 0) {
    return 0;
  }
  // Truncated: a longer old file would otherwise keep its tail behind the copy.
  OpenFile out(destFs, dest, LFS_O_RDWR | LFS_O_CREAT | LFS_O_TRUNC);
  if (!out.isOpen()) {
    return 0;
  }
  std::uint32_t remaining = length;
  // 10000 bytes go as 4096, 4096 and 1808. The count advances by what was really read, and an end
  // of file before the full length is a failure.
  while (remaining > 0) {
    const lfs_size_t want = remaining < kCopyBlock ? remaining : kCopyBlock;
    const lfs_ssize_t got = lfs_file_read(srcFs, in.get(), buffer.get(), want);
    if (got <= 0) {
      return 0;
    }
    if (lfs_file_write(destFs, out.get(), buffer.get(), static_cast<lfs_size_t>(got)) != got) {
      return 0;
    }
    remaining -= static_cast<std::uint32_t>(got);
    toggleProgressLeds();
    WatchdogReload();
  }
  // Closed explicitly because the destructor would drop a commit error.
  return out.close() >= 0 ? 1 : 0;
}

std::uint8_t fileUtilFileCopy(const char* dest, const char* src) {
  return fileUtilFileCopyOffs(&lfsDiskA, dest, &lfsDiskA, src, 0, 0);
}

namespace {

// What a look at a tagged image found. An image that could not be read to
// the end (no buffer, a bus failure) is not known to be corrupt, and a
// download is too dear to delete for that.
enum class TagCheck { kSound, kUnsound, kUnchecked };

// Only an I/O error, a failed open or a lack of heap gives kUnchecked; other read errors count as
// unsound, which lets fileUtilCheckAndDetag delete the file.
TagCheck checkTaggedFile(const char* path, std::uint32_t fileType) {
  HeapBuffer block(kCopyBlock);
  HeapBuffer tag(kFileTagSize);
  if (block.get() == nullptr || tag.get() == nullptr) {
    return TagCheck::kUnchecked;
  }
  OpenFile f(&lfsDiskA, path, LFS_O_RDONLY);
  if (!f.isOpen()) {
    return TagCheck::kUnchecked;
  }
  const lfs_ssize_t got = lfs_file_read(&lfsDiskA, f.get(), tag.get(), kFileTagSize);
  if (got == LFS_ERR_IO) {
    return TagCheck::kUnchecked;
  }
  if (got != static_cast<lfs_ssize_t>(kFileTagSize)) {
    return TagCheck::kUnsound;
  }
  const lfs_soff_t size = lfs_file_size(&lfsDiskA, f.get());
  if (size == LFS_ERR_IO) {
    return TagCheck::kUnchecked;
  }
  if (size < static_cast<lfs_soff_t>(kFileTagSize)) {
    return TagCheck::kUnsound;
  }
  const std::uint32_t payload = static_cast<std::uint32_t>(size) - kFileTagSize;
  const std::uint8_t* t = tag.get();
  // Bytes 0-35 must add up to the word at 36. Payload length (8 and 16) and payload sum (12 and
  // 20) are each stored twice and must agree; a 5120-byte file needs length 4096.
  if (byteSum(t, 36) != word(t, 36) || word(t, 0) != fileType || word(t, 8) != payload ||
      word(t, 16) != payload || word(t, 12) != word(t, 20)) {
    return TagCheck::kUnsound;
  }
  std::uint32_t sum = 0;
  std::uint32_t seen = 0;
  // Reading the tag left the position at the first payload byte, so no seek is needed.
  for (;;) {
    const lfs_ssize_t n = lfs_file_read(&lfsDiskA, f.get(), block.get(), kCopyBlock);
    if (n == LFS_ERR_IO) {
      return TagCheck::kUnchecked;
    }
    if (n < 0) {
      return TagCheck::kUnsound;
    }
    if (n == 0) {
      break;
    }
    sum += byteSum(block.get(), static_cast<std::size_t>(n));
    seen += static_cast<std::uint32_t>(n);
    WatchdogReload();
  }
  return seen == payload && sum == word(t, 12) ? TagCheck::kSound : TagCheck::kUnsound;
}

}  // namespace

// False covers both unsound and unchecked, so it is no ground for deleting the file.
bool fileUtilValidateFile(const char* path, std::uint32_t fileType) {
  return checkTaggedFile(path, fileType) == TagCheck::kSound;
}

std::uint8_t fileUtilCheckAndDetag(const char* detaggedPath, const char* taggedPath,
                                   std::uint32_t major, std::uint32_t minor, std::uint32_t patch,
                                   std::uint32_t fileType) {
  lfs_ssize_t got = 0;
  std::uint8_t head[kTagExamined];
  {
    // Scoped so that the file is closed before the removals below.
    OpenFile f(&lfsDiskA, taggedPath, LFS_O_RDONLY);
    if (!f.isOpen()) {
      return 0;
    }
    got = lfs_file_read(&lfsDiskA, f.get(), head, kTagExamined);
  }
  if (detaggedPath != nullptr) {
    lfs_remove(&lfsDiskA, detaggedPath);  // a stale copy from an earlier attempt
  }
  if (got < static_cast<lfs_ssize_t>(kTagExamined)) {
    return 0;
  }
  // Tested before the checksum pass, which an installed version can skip. Only equality counts, so
  // an older version goes on as an update too.
  if (word(head, 24) == major && word(head, 28) == minor && word(head, 32) == patch) {
    lfs_remove(&lfsDiskA, taggedPath);  // installed already
    return 0;
  }
  const TagCheck check = checkTaggedFile(taggedPath, fileType);
  if (check == TagCheck::kUnchecked) {
    return 0;  // kept: the next start looks again
  }
  if (check == TagCheck::kUnsound) {
    lfs_remove(&lfsDiskA, taggedPath);
    return 0;
  }
  if (detaggedPath == nullptr) {
    return 1;
  }
  // checkTaggedFile has matched this length to the file size, so a payload of 0, read as "to the
  // end", also copies nothing.
  return fileUtilFileCopyOffs(&lfsDiskA, detaggedPath, &lfsDiskA, taggedPath, kFileTagSize,
                              word(head, 8));
}
