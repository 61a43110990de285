// Volume A over a RAM block device for the configuration tests, with a
// power cut that can be armed at the n-th program or erase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lfs.h"

extern lfs_t lfsDiskA;

class RamVolume {
 public:
  static constexpr uint32_t kBlockSize = 4096;
  static constexpr uint32_t kBlockCount = 64;

  RamVolume();

  // Erases the device, formats it and mounts lfsDiskA on it.
  void formatAndMount();
  // A fresh start after a cut: forgets lfsDiskA's state and mounts again
  // from what the device holds. Returns lfs_mount's result.
  int remount();

  // The n-th program or erase from now (1-based) is torn: a program writes
  // only the first half of its bytes, an erase clears only the first half
  // of the block; every later program and erase fails without effect.
  void armCut(long n);
  void disarm();
  bool cutHappened() const { return cut_; }
  long opsSinceArm() const { return ops_; }

  // Direct file access for fixtures and checks.
  static void writeFile(const char* path, const std::string& text);
  static std::optional<std::string> readFile(const char* path);
  static bool exists(const char* path);

 private:
  static int read(const lfs_config* c, lfs_block_t block, lfs_off_t off, void* buffer, lfs_size_t size);
  static int prog(const lfs_config* c, lfs_block_t block, lfs_off_t off, const void* buffer, lfs_size_t size);
  static int erase(const lfs_config* c, lfs_block_t block);
  static int sync(const lfs_config* c);
  // True when this operation may go ahead; counts it and tears it at the cut.
  bool countOp(bool* torn);

  std::vector<uint8_t> data_;
  // Given to littlefs so that a mount after a cut allocates nothing.
  uint8_t readBuf_[256];
  uint8_t progBuf_[256];
  uint8_t lookaheadBuf_[16];
  lfs_config cfg_{};
  long cutAt_ = -1;
  long ops_ = 0;
  bool cut_ = false;
};
