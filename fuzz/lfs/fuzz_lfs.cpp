// The file-system stand-in on a damaged volume: mount a RAM image made from
// the input (cut or padded with erased bytes to the device size), list every
// directory, read every file whole, count the blocks in use. Every call must
// return, with data or an error; a file read without error gives as many
// bytes as its size says. The fuzzer's per-input time limit makes a hang a
// finding.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "geometry.h"
#include "lfs.h"
#include "lfs_rambd.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

RamBd& device() {
  static RamBd bd(fuzzGeometry());
  return bd;
}

void readFile(lfs_t* lfs, const std::string& path, lfs_size_t listed) {
  lfs_file_t file{};
  if (lfs_file_open(lfs, &file, path.c_str(), LFS_O_RDONLY) != 0) return;
  const lfs_soff_t size = lfs_file_size(lfs, &file);
  std::uint8_t buf[200];
  lfs_size_t total = 0;
  bool failed = false;
  for (;;) {
    const lfs_ssize_t n = lfs_file_read(lfs, &file, buf, sizeof buf);
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    require(static_cast<lfs_size_t>(n) <= sizeof buf);
    total += static_cast<lfs_size_t>(n);
  }
  if (!failed && size >= 0) {
    require(total == static_cast<lfs_size_t>(size));
    require(listed == static_cast<lfs_size_t>(size));
  }
  (void)lfs_file_close(lfs, &file);
}

void walk(lfs_t* lfs, const std::string& dirPath) {
  lfs_dir_t dir{};
  if (lfs_dir_open(lfs, &dir, dirPath.c_str()) != 0) return;
  lfs_info info{};
  while (lfs_dir_read(lfs, &dir, &info) > 0) {
    require(std::strlen(info.name) <= LFS_NAME_MAX);
    const std::string name = info.name;
    if (name == "." || name == "..") continue;
    const std::string path = (dirPath == "/" ? "/" : dirPath + "/") + name;
    lfs_info st{};
    if (lfs_stat(lfs, path.c_str(), &st) == 0) require(st.type == info.type);
    if (info.type == LFS_TYPE_DIR) {
      walk(lfs, path);
    } else {
      readFile(lfs, path, info.size);
    }
  }
  (void)lfs_dir_close(lfs, &dir);
}

int countBlock(void* count, lfs_block_t) {
  ++*static_cast<std::uint32_t*>(count);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RamBd& bd = device();
  auto& mem = bd.data();
  const std::size_t n = std::min(size, mem.size());
  std::memcpy(mem.data(), data, n);
  std::fill(mem.begin() + static_cast<std::ptrdiff_t>(n), mem.end(), 0xFF);
  lfs_t lfs{};
  if (lfs_mount(&lfs, &bd.config()) != 0) return 0;
  walk(&lfs, "/");
  const lfs_ssize_t used = lfs_fs_size(&lfs);
  require(used < 0 || static_cast<lfs_size_t>(used) <= bd.geometry().block_count);
  std::uint32_t count = 0;
  (void)lfs_fs_traverse(&lfs, countBlock, &count);
  (void)lfs_unmount(&lfs);
  return 0;
}
