// Helpers shared by the file-system tests.
#pragma once

#include "lfs.h"
#include "lfs_rambd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

// Small geometry with many pages per block, so that short tests cross
// block boundaries, fill metadata blocks and compact them.
inline RamBd::Geometry smallGeometry() {
    RamBd::Geometry g;
    g.read_size = 16;
    g.prog_size = 16;
    g.block_size = 512;
    g.block_count = 128;
    g.block_cycles = 16;
    g.cache_size = 64;
    g.lookahead_size = 8;
    return g;
}

// Volume A's page sizes on a smaller device.
inline RamBd::Geometry pageGeometry(lfs_size_t blocks = 64) {
    RamBd::Geometry g;
    g.block_count = blocks;
    g.lookahead_size = 16;
    return g;
}

inline std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

inline int writeFile(lfs_t *lfs, const char *path, const std::string &data,
                     int flags = LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC) {
    lfs_file_t f;
    int err = lfs_file_open(lfs, &f, path, flags);
    if (err) return err;
    lfs_ssize_t n = lfs_file_write(lfs, &f, data.data(), static_cast<lfs_size_t>(data.size()));
    int cerr = lfs_file_close(lfs, &f);
    if (n < 0) return static_cast<int>(n);
    return cerr;
}

// Contents of a file, or nullopt if it cannot be opened or read.
inline std::optional<std::string> readFile(lfs_t *lfs, const char *path) {
    lfs_file_t f;
    if (lfs_file_open(lfs, &f, path, LFS_O_RDONLY) != 0) return std::nullopt;
    std::string out;
    char buf[173];
    for (;;) {
        lfs_ssize_t n = lfs_file_read(lfs, &f, buf, sizeof buf);
        if (n < 0) {
            lfs_file_close(lfs, &f);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    if (lfs_file_close(lfs, &f) != 0) return std::nullopt;
    return out;
}

// Names in a directory, "." and ".." left out; types as 'f' / 'd' prefixes.
inline std::vector<std::string> listDir(lfs_t *lfs, const char *path) {
    std::vector<std::string> names;
    lfs_dir_t d;
    if (lfs_dir_open(lfs, &d, path) != 0) return {"<error>"};
    lfs_info info;
    int r;
    while ((r = lfs_dir_read(lfs, &d, &info)) > 0) {
        std::string n = info.name;
        if (n == "." || n == "..") continue;
        names.push_back((info.type == LFS_TYPE_DIR ? "d:" : "f:") + n);
    }
    lfs_dir_close(lfs, &d);
    if (r < 0) names.push_back("<error>");
    std::sort(names.begin(), names.end());
    return names;
}

// A formatted and mounted volume on a RAM device.
class Volume {
public:
    explicit Volume(const RamBd::Geometry &g) : bd(g) {}
    ~Volume() {
        if (mounted) lfs_unmount(&lfs);
    }
    void format() { ASSERT_EQ(lfs_format(&lfs, &bd.config()), 0); }
    int mount() {
        int err = lfs_mount(&lfs, &bd.config());
        mounted = err == 0;
        return err;
    }
    void unmount() {
        ASSERT_TRUE(mounted);
        ASSERT_EQ(lfs_unmount(&lfs), 0);
        mounted = false;
    }
    void remount() {
        unmount();
        ASSERT_EQ(mount(), 0);
    }
    // Drops the mount as a power cut would: nothing is written back.
    void drop() {
        if (mounted) lfs_unmount(&lfs);
        mounted = false;
    }

    RamBd bd;
    lfs_t lfs{};
    bool mounted = false;
};
