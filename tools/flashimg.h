// Access to volume A of a board state directory's flash image
// (<dir>/w25q.img: 16 MiB, byte i = flash address i, erased bytes 0xFF)
// without booting the terminal. Volume A is flash 0x000000-0xBFFFFF with
// the terminal's file-system parameters.
#pragma once

#include "lfs.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace flashimg {

inline constexpr std::size_t kImageSize = 16u * 1024 * 1024;
inline constexpr lfs_size_t kBlockSize = 4096;
inline constexpr lfs_size_t kBlockCount = 3072;
// Directories the terminal makes when it formats volume A.
inline constexpr const char *kFormatDirs[] = {"/cfg", "/fw", "/test", "/device", "/upload"};

std::string imagePath(const std::string &stateDir);

// Whether the state file at path may be used as an image of `size` bytes:
// missing (it will be made), or a regular file of exactly that size that
// can be opened for reading and writing. False with a one-line error
// (naming the expected size) otherwise; the file is never changed.
bool checkImageFile(const std::string &path, std::size_t size, std::string &error);

// Replaces a small state file with `bytes`. False with a one-line error
// (path and reason) if it could not be written whole.
bool saveStateFile(const std::string &path, const std::string &bytes, std::string &error);

// Text for a file-system error code ("no such file or directory", ...).
std::string lfsErrorText(int err);

struct DirEntry {
    bool dir;
    std::uint32_t size;
    std::string name;
};

class Image {
public:
    // Loads <stateDir>/w25q.img. With create, a missing image is made blank
    // (all 0xFF). Returns null and sets error on failure.
    static std::unique_ptr<Image> open(const std::string &stateDir, bool create, std::string &error);
    ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    // 0 or a negative lfs error code.
    int mount();
    // Formats volume A and makes the terminal's directories; leaves it mounted.
    int format();
    int readFile(const std::string &path, std::string &out);
    // Creates or replaces the file in one atomic step.
    int writeFile(const std::string &path, const std::string &data);
    int remove(const std::string &path);
    int stat(const std::string &path, DirEntry &out);
    int list(const std::string &path, std::vector<DirEntry> &out);

    // Writes changed blocks back to the image file. False with error set
    // if that fails.
    bool save(std::string &error);

private:
    Image() = default;
    static int bdRead(const lfs_config *c, lfs_block_t b, lfs_off_t off, void *buf, lfs_size_t n);
    static int bdProg(const lfs_config *c, lfs_block_t b, lfs_off_t off, const void *buf,
                      lfs_size_t n);
    static int bdErase(const lfs_config *c, lfs_block_t b);
    static int bdSync(const lfs_config *c);

    std::string path_;
    std::vector<std::uint8_t> mem_;
    std::vector<bool> dirty_;
    bool wholeFile_ = false; // the file is new or short: write all of it
    std::uint8_t rbuf_[256], pbuf_[256], lbuf_[64];
    lfs_config cfg_{};
    lfs_t lfs_{};
    bool mounted_ = false;
};

// The factory device configuration embedded in the tools.
extern const char *const kDefaultDeviceCfg;

// Makes a new state directory's flash image: a blank image, volume A
// formatted with the terminal's directories, and deviceCfgText (a JSON
// object) as "/device.cfg" and its factory copy "/device.fac". Refuses an
// existing image. False with error set on failure.
bool provisionStateDir(const std::string &stateDir, const std::string &deviceCfgText,
                       std::string &error);

} // namespace flashimg
