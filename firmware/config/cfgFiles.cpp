#include "cfgFiles.h"

#include <cstring>

#include "FreeRTOS.h"
#include "lfs.h"

// Volume A, mounted by the storage start-up before the configuration loads.
extern lfs_t lfsDiskA;

namespace {

// Working files: the new text of a replace, and the target of a copy.
constexpr const char* kNewFile = "/cfg.new";
constexpr const char* kCopyFile = "/cfg.tmp";

// Closes an open file on every path out.
class OpenFile {
 public:
  OpenFile(const char* path, int flags) { ok_ = lfs_file_open(&lfsDiskA, &file_, path, flags) == 0; }
  ~OpenFile() {
    if (ok_) (void)lfs_file_close(&lfsDiskA, &file_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  bool ok() const { return ok_; }
  lfs_file_t* get() { return &file_; }
  // Closes now (commits a written file); true when the close succeeded.
  bool close() {
    if (!ok_) return false;
    ok_ = false;
    return lfs_file_close(&lfsDiskA, &file_) == 0;
  }

 private:
  lfs_file_t file_{};
  bool ok_ = false;
};

bool writeAll(lfs_file_t* f, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const lfs_size_t chunk = len > 0x40000000u ? 0x40000000u : static_cast<lfs_size_t>(len);
    const lfs_ssize_t n = lfs_file_write(&lfsDiskA, f, p, chunk);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Writes data to the working file and commits it. On failure the working
// file is removed.
bool writeWorkFile(const void* data, size_t len) {
  bool ok = false;
  {
    OpenFile f(kNewFile, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC);
    if (f.ok()) {
      const bool written = writeAll(f.get(), data, len);
      ok = f.close() && written;
    }
  }
  if (!ok) (void)lfs_remove(&lfsDiskA, kNewFile);
  return ok;
}

// Copies src to the working file; false when src is absent or a step fails.
bool copyToWorkFile(const char* src) {
  OpenFile in(src, LFS_O_RDONLY);
  if (!in.ok()) return false;
  bool ok = false;
  {
    OpenFile out(kCopyFile, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC);
    if (out.ok()) {
      uint8_t chunk[256];
      ok = true;
      for (;;) {
        const lfs_ssize_t n = lfs_file_read(&lfsDiskA, in.get(), chunk, sizeof chunk);
        if (n < 0) {
          ok = false;
          break;
        }
        if (n == 0) break;
        if (!writeAll(out.get(), chunk, static_cast<size_t>(n))) {
          ok = false;
          break;
        }
      }
      ok = out.close() && ok;
    }
  }
  if (!ok) (void)lfs_remove(&lfsDiskA, kCopyFile);
  return ok;
}

bool exists(const char* path) {
  struct lfs_info info {};
  return lfs_stat(&lfsDiskA, path, &info) == 0;
}

}  // namespace

uint8_t cfgFileRead(const char* path, char** buf, size_t* len) {
  *buf = nullptr;
  *len = 0;
  OpenFile f(path, LFS_O_RDONLY);
  if (!f.ok()) return 0;
  const lfs_soff_t size = lfs_file_size(&lfsDiskA, f.get());
  if (size <= static_cast<lfs_soff_t>(kCfgFileAbsentSize)) return 0;
  auto* data = static_cast<char*>(pvPortMalloc(static_cast<size_t>(size)));
  if (data == nullptr) return 0;
  const lfs_ssize_t got = lfs_file_read(&lfsDiskA, f.get(), data, static_cast<lfs_size_t>(size));
  if (got != size) {
    vPortFree(data);
    return 0;
  }
  *buf = data;
  *len = static_cast<size_t>(size);
  return 1;
}

uint8_t cfgFileReplace(const char* path, const char* bak, const char* text, size_t len) {
  if (!writeWorkFile(text, len)) return 0;
  // The backup is refreshed while `path` still holds the previous text; a
  // cut here costs at most the backup.
  if (exists(path)) {
    (void)cfgFileCopy(bak, path);
  } else {
    (void)lfs_remove(&lfsDiskA, bak);
  }
  // littlefs replaces an existing file by rename atomically.
  return lfs_rename(&lfsDiskA, kNewFile, path) == 0 ? 1 : 0;
}

uint8_t cfgFileMoveAside(const char* path, const char* bak) {
  if (!exists(path)) return 0;
  return lfs_rename(&lfsDiskA, path, bak) == 0 ? 1 : 0;
}

uint8_t cfgFileCopy(const char* dest, const char* src) {
  if (!copyToWorkFile(src)) return 0;
  return lfs_rename(&lfsDiskA, kCopyFile, dest) == 0 ? 1 : 0;
}
