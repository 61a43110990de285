// Directories beyond one metadata block: many files, long names, and the
// chain of pairs they spread over.
#include "lfs_image_edit.h"
#include "lfs_test_util.h"

#include <cstdio>

namespace {

// A name of exactly len bytes that starts with the number i.
std::string longName(int i, size_t len) {
    std::string n = std::to_string(i) + "-";
    n.resize(len, static_cast<char>('a' + i % 26));
    return n;
}

TEST(LfsManyFiles, ThousandFilesWithTheLongestNamesInOneDirectory) {
    Volume v{RamBd::Geometry{}};
    v.format();
    ASSERT_EQ(v.mount(), 0);
    ASSERT_EQ(lfs_mkdir(&v.lfs, "/upload"), 0);
    ASSERT_EQ(writeFile(&v.lfs, "/user.cfg", pattern(2048, 1)), 0);
    std::vector<std::string> want;
    for (int i = 0; i < 1000; i++) {
        const std::string name = longName(i, LFS_NAME_MAX);
        ASSERT_EQ(writeFile(&v.lfs, ("/upload/" + name).c_str(), std::to_string(i)), 0) << i;
        want.push_back("f:" + name);
    }
    std::sort(want.begin(), want.end());
    EXPECT_GT(v.lfs.npairs, 50u); // the directory spans many pairs
    v.remount();
    ASSERT_EQ(listDir(&v.lfs, "/upload"), want);
    for (int i = 0; i < 1000; i += 37) {
        EXPECT_EQ(readFile(&v.lfs, ("/upload/" + longName(i, LFS_NAME_MAX)).c_str()), std::to_string(i));
    }
    // A replace by rename between pairs far apart, as a configuration save
    // does once its file is old.
    ASSERT_EQ(writeFile(&v.lfs, "/user.tmp", pattern(2048, 2)), 0);
    ASSERT_EQ(lfs_rename(&v.lfs, "/user.tmp", "/user.cfg"), 0);
    lfs_info info;
    EXPECT_EQ(lfs_stat(&v.lfs, "/user.tmp", &info), LFS_ERR_NOENT);
    // Removing every file gives the pairs back.
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(lfs_remove(&v.lfs, ("/upload/" + longName(i, LFS_NAME_MAX)).c_str()), 0) << i;
    }
    EXPECT_LE(v.lfs.npairs, 2u);
    v.remount();
    EXPECT_EQ(listDir(&v.lfs, "/upload"), std::vector<std::string>{});
    EXPECT_EQ(readFile(&v.lfs, "/user.cfg"), pattern(2048, 2));
    EXPECT_EQ(lfs_remove(&v.lfs, "/upload"), 0);
    EXPECT_EQ(v.bd.violations(), 0u);
}

TEST(LfsManyFiles, TenThousandFilesOnTheVolume) {
    Volume v{RamBd::Geometry{}};
    v.format();
    ASSERT_EQ(v.mount(), 0);
    char path[32];
    for (int d = 0; d < 10; d++) {
        snprintf(path, sizeof path, "/d%d", d);
        ASSERT_EQ(lfs_mkdir(&v.lfs, path), 0);
    }
    // Empty files hold no block, so the volume takes them all; every 50th
    // has contents.
    for (int i = 0; i < 10000; i++) {
        snprintf(path, sizeof path, "/d%d/file-%05d", i % 10, i);
        ASSERT_EQ(writeFile(&v.lfs, path, i % 50 ? "" : pattern(100, i)), 0) << path;
    }
    v.remount();
    for (int d = 0; d < 10; d++) {
        snprintf(path, sizeof path, "/d%d", d);
        EXPECT_EQ(listDir(&v.lfs, path).size(), 1000u) << path;
    }
    for (int i = 0; i < 10000; i += 50) {
        snprintf(path, sizeof path, "/d%d/file-%05d", i % 10, i);
        EXPECT_EQ(readFile(&v.lfs, path), pattern(100, i)) << path;
    }
    lfs_info info;
    EXPECT_EQ(lfs_stat(&v.lfs, "/d7/file-09997", &info), 0);
    EXPECT_EQ(lfs_remove(&v.lfs, "/d9"), LFS_ERR_NOTEMPTY);
    EXPECT_EQ(v.bd.violations(), 0u);
}

// A volume written before trees could span pairs (format 2.1, one tree
// pair) mounts as it is and stays in that format until it needs a second
// pair; only then is its superblock raised, so that an older reader refuses
// it instead of seeing the first pair only.
TEST(LfsManyFiles, VolumeOfTheOneBlockFormatMountsAndGrowsBeyondIt) {
    Volume v{pageGeometry(256)};
    v.format();
    ASSERT_EQ(v.mount(), 0);
    ASSERT_EQ(lfs_mkdir(&v.lfs, "/cfg"), 0);
    ASSERT_EQ(writeFile(&v.lfs, "/user.cfg", pattern(2000, 1)), 0);
    v.unmount();
    const auto &g = v.bd.geometry();
    const lfs_image::Geometry geo{g.block_size, g.block_count, g.prog_size};
    uint8_t *img = v.bd.data().data();
    ASSERT_EQ(lfs_image::setDiskVersion(img, geo, 0x00020001), 2); // both anchor copies

    ASSERT_EQ(v.mount(), 0);
    EXPECT_EQ(readFile(&v.lfs, "/user.cfg"), pattern(2000, 1));
    ASSERT_EQ(writeFile(&v.lfs, "/user.cfg", pattern(2000, 2)), 0);
    v.unmount();
    EXPECT_EQ(lfs_image::diskVersion(img, geo), 0x00020001u);

    ASSERT_EQ(v.mount(), 0);
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(writeFile(&v.lfs, ("/cfg/" + longName(i, 100)).c_str(), "x"), 0) << i;
    }
    EXPECT_GT(v.lfs.npairs, 1u);
    v.unmount();
    EXPECT_EQ(lfs_image::diskVersion(img, geo), static_cast<uint32_t>(LFS_DISK_VERSION));
    ASSERT_EQ(v.mount(), 0);
    EXPECT_EQ(listDir(&v.lfs, "/cfg").size(), 60u);
    EXPECT_EQ(readFile(&v.lfs, "/user.cfg"), pattern(2000, 2));
    v.unmount();

    // A newer format than this code knows is refused, not misread.
    ASSERT_GT(lfs_image::setDiskVersion(img, geo, LFS_DISK_VERSION + 1), 0);
    EXPECT_EQ(v.mount(), LFS_ERR_INVAL);
}

// Chains that a damaged or crafted image could hold: a tail that points
// back, outside the device, or to the anchor. Mount refuses them promptly
// (no endless walk) and never reads outside the device.
TEST(LfsManyFiles, DamagedChainsEndTheWalk) {
    struct Case {
        const char *what;
        uint32_t b0, b1, lo; // kFirst: the first pair's block; kKeep: unchanged
    };
    constexpr uint32_t kFirst = 0xFFFFFFFE, kKeep = 0xFFFFFFFF;
    const Case cases[] = {
        {"tail to the first pair again", kFirst, kFirst, 1},
        {"tail to the first pair, ids rising", kFirst, kFirst, kKeep},
        {"first ids that do not rise", kKeep, kKeep, 1},
        {"tail outside the device", 5000, 5001, kKeep},
        {"tail to the anchor", 0, 1, kKeep},
        {"tail with one block twice", kKeep, kFirst, kKeep},
        {"first id beyond the last", kKeep, kKeep, 0xFFFF},
    };
    Volume v{smallGeometry()};
    v.format();
    ASSERT_EQ(v.mount(), 0);
    for (int i = 0; i < 30; i++) ASSERT_EQ(writeFile(&v.lfs, ("/" + longName(i, 60)).c_str(), ""), 0);
    ASSERT_GE(v.lfs.npairs, 3u);
    const lfs_block_t first[2] = {v.lfs.pairs[0].blocks[0], v.lfs.pairs[0].blocks[1]};
    v.unmount();
    const std::vector<uint8_t> pristine = v.bd.data();
    const auto &g = v.bd.geometry();
    const lfs_image::Geometry geo{g.block_size, g.block_count, g.prog_size};
    for (const Case &c : cases) {
        v.bd.data() = pristine;
        // Every tail record of the image (in every pair) is bent.
        const int n = lfs_image::editRecords(v.bd.data().data(), geo, 5, [&](uint8_t *p, uint32_t len) {
            if (len != 12) return false;
            const uint32_t b0 = lfs_image::rd32(p), b1 = lfs_image::rd32(p + 4);
            lfs_image::wr32(p, c.b0 == kFirst ? first[0] : c.b0 == kKeep ? b0 : c.b0);
            lfs_image::wr32(p + 4, c.b1 == kFirst ? first[0] : c.b1 == kKeep ? b1 : c.b1);
            if (c.b1 == kFirst && c.b0 == kFirst) lfs_image::wr32(p + 4, first[1]);
            if (c.b1 == kFirst && c.b0 == kKeep) lfs_image::wr32(p + 4, b0);
            if (c.lo != kKeep) lfs_image::wr32(p + 8, c.lo);
            return true;
        });
        ASSERT_GT(n, 0) << c.what;
        const int err = v.mount();
        EXPECT_EQ(err, LFS_ERR_CORRUPT) << c.what;
        v.drop();
    }
    EXPECT_EQ(v.bd.violations(), 0u);
}

} // namespace
