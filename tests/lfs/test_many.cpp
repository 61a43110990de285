// Directories beyond one metadata block: many files, long names, and the
// chain of pairs they spread over.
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

} // namespace
