// Writes the seed image of the file-system fuzz target: a formatted volume
// with a few files (inline, one block, several blocks) and a directory.
//   fuzz_lfs_seed OUT
#include <cstdio>
#include <string>

#include "geometry.h"
#include "lfs.h"

namespace {

// True only if the whole text was written and the close succeeded; an existing file at the path is
// replaced.
bool put(lfs_t* lfs, const char* path, const std::string& text) {
  lfs_file_t f{};
  if (lfs_file_open(lfs, &f, path, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC) != 0) return false;
  const bool ok = lfs_file_write(lfs, &f, text.data(), static_cast<lfs_size_t>(text.size())) ==
                  static_cast<lfs_ssize_t>(text.size());
  // The close comes first in the condition so the file is closed even after a short write;
  // littlefs may still flush data here, so its result counts too.
  return lfs_file_close(lfs, &f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_lfs_seed OUT\n");
    return 2;
  }
  // Must be the geometry the target mounts, so the image fills its device exactly.
  RamBd bd(fuzzGeometry());
  lfs_t lfs{};
  std::string big;
  // Whole lines only, so it overshoots: 10 lines of 18 bytes and 70 of 19 give 1510.
  for (int i = 0; big.size() < 1500; ++i) big += "line " + std::to_string(i) + " of the log\n";
  // Order matters: the directory precedes its file, and the unmount precedes the dump.
  const bool ok = lfs_format(&lfs, &bd.config()) == 0 && lfs_mount(&lfs, &bd.config()) == 0 &&
                  lfs_mkdir(&lfs, "/cfg") == 0 && put(&lfs, "/cfg/user.cfg", "{ \"LEDS\": { \"Enabled\": true } }") &&
                  put(&lfs, "/device.cfg", std::string(400, 'd')) && put(&lfs, "/appLog.log", big) &&
                  lfs_unmount(&lfs) == 0;
  if (!ok) {
    std::fprintf(stderr, "fuzz_lfs_seed: could not build the volume\n");
    return 1;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  // Buffered write errors can surface only at fclose.
  if (out == nullptr || std::fwrite(bd.data().data(), 1, bd.data().size(), out) != bd.data().size() ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "fuzz_lfs_seed: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
