/*
 * Backs littlefs with a byte vector, so that the configuration tests run on a real file system
 * whose writes can stop at a chosen point. littlefs reaches the bytes through the static
 * callbacks, which find their object in the context pointer; program and erase both ask countOp
 * first, which holds the state of the cut. The mounted state sits in the global lfsDiskA and not
 * in the object, so the static file helpers work on whichever volume was mounted last and need a
 * successful mount before them.
 */
#include "ram_volume.h"

#include <gtest/gtest.h>

#include <cstring>

lfs_t lfsDiskA;

RamVolume::RamVolume() : data_(kBlockSize * kBlockCount, 0xFF) {
  cfg_.context = this;
  cfg_.read = &RamVolume::read;
  cfg_.prog = &RamVolume::prog;
  cfg_.erase = &RamVolume::erase;
  cfg_.sync = &RamVolume::sync;
  cfg_.read_size = 16;
  cfg_.prog_size = 16;
  cfg_.block_size = kBlockSize;
  cfg_.block_count = kBlockCount;
  cfg_.block_cycles = 500;
  cfg_.cache_size = 256;
  // Each bit of this buffer stands for one block: 16 bytes cover 128 blocks, more than the 64 of
  // the device.
  cfg_.lookahead_size = sizeof lookaheadBuf_;
  cfg_.read_buffer = readBuf_;
  cfg_.prog_buffer = progBuf_;
  cfg_.lookahead_buffer = lookaheadBuf_;
  static_assert(sizeof readBuf_ == 256 && sizeof progBuf_ == 256);
}

void RamVolume::formatAndMount() {
  // A cut that already happened would make each program and erase of the format fail.
  disarm();
  std::fill(data_.begin(), data_.end(), 0xFF);
  std::memset(&lfsDiskA, 0, sizeof lfsDiskA);
  ASSERT_EQ(lfs_format(&lfsDiskA, &cfg_), 0);
  ASSERT_EQ(lfs_mount(&lfsDiskA, &cfg_), 0);
}

int RamVolume::remount() {
  disarm();
  // The old state is dropped as a reset would.
  std::memset(&lfsDiskA, 0, sizeof lfsDiskA);
  return lfs_mount(&lfsDiskA, &cfg_);
}

void RamVolume::armCut(long n) {
  cutAt_ = n;
  ops_ = 0;
  cut_ = false;
}

void RamVolume::disarm() {
  cutAt_ = -1;
  cut_ = false;
  ops_ = 0;
}

bool RamVolume::countOp(bool* torn) {
  *torn = false;
  if (cut_) return false;
  ++ops_;
  // After armCut(3) two operations run whole, the third is torn and the fourth is refused above
  // before it is counted, so ops_ stays at 3. An n of 0 or less never cuts.
  if (cutAt_ > 0 && ops_ == cutAt_) {
    cut_ = true;
    *torn = true;
  }
  return true;
}

int RamVolume::read(const lfs_config* c, lfs_block_t block, lfs_off_t off, void* buffer, lfs_size_t size) {
  auto* self = static_cast<RamVolume*>(c->context);
  if (block >= kBlockCount || off + size > kBlockSize) return LFS_ERR_IO;
  std::memcpy(buffer, &self->data_[block * kBlockSize + off], size);
  return 0;
}

int RamVolume::prog(const lfs_config* c, lfs_block_t block, lfs_off_t off, const void* buffer, lfs_size_t size) {
  auto* self = static_cast<RamVolume*>(c->context);
  if (block >= kBlockCount || off + size > kBlockSize) return LFS_ERR_IO;
  bool torn = false;
  if (!self->countOp(&torn)) return LFS_ERR_IO;
  const lfs_size_t n = torn ? size / 2 : size;
  // NOR programming only clears bits.
  const auto* src = static_cast<const uint8_t*>(buffer);
  // A byte erased to 0xFF takes any value, but 0x0F programmed with 0xF0 gives 0x00, so a missing
  // erase shows up as damaged data.
  for (lfs_size_t i = 0; i < n; ++i) self->data_[block * kBlockSize + off + i] &= src[i];
  return torn ? LFS_ERR_IO : 0;
}

int RamVolume::erase(const lfs_config* c, lfs_block_t block) {
  auto* self = static_cast<RamVolume*>(c->context);
  if (block >= kBlockCount) return LFS_ERR_IO;
  bool torn = false;
  if (!self->countOp(&torn)) return LFS_ERR_IO;
  std::memset(&self->data_[block * kBlockSize], 0xFF, torn ? kBlockSize / 2 : kBlockSize);
  return torn ? LFS_ERR_IO : 0;
}

int RamVolume::sync(const lfs_config*) { return 0; }

void RamVolume::writeFile(const char* path, const std::string& text) {
  lfs_file_t f{};
  ASSERT_EQ(lfs_file_open(&lfsDiskA, &f, path, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC), 0) << path;
  ASSERT_EQ(lfs_file_write(&lfsDiskA, &f, text.data(), static_cast<lfs_size_t>(text.size())),
            static_cast<lfs_ssize_t>(text.size()));
  ASSERT_EQ(lfs_file_close(&lfsDiskA, &f), 0);
}

std::optional<std::string> RamVolume::readFile(const char* path) {
  lfs_file_t f{};
  if (lfs_file_open(&lfsDiskA, &f, path, LFS_O_RDONLY) != 0) return std::nullopt;
  std::string out;
  char buf[512];
  for (;;) {
    const lfs_ssize_t n = lfs_file_read(&lfsDiskA, &f, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  lfs_file_close(&lfsDiskA, &f);
  return out;
}

bool RamVolume::exists(const char* path) {
  lfs_info info{};
  return lfs_stat(&lfsDiskA, path, &info) == 0;
}
