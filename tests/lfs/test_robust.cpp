// Wear spreading and damaged volumes.
#include "lfs_test_util.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

namespace {

TEST(LfsWear, RewritesSpreadErasesOverTheDevice) {
    RamBd::Geometry g = smallGeometry();
    g.block_count = 64;
    g.block_cycles = 20;
    Volume v(g);
    v.format();
    ASSERT_EQ(v.mount(), 0);
    ASSERT_EQ(writeFile(&v.lfs, "/device.cfg", pattern(600, 1)), 0); // never rewritten
    for (int i = 0; i < 3000; i++) {
        ASSERT_EQ(writeFile(&v.lfs, "/user.cfg", pattern(1100, i)), 0);
        if (i % 500 == 0) v.remount();
    }
    EXPECT_EQ(readFile(&v.lfs, "/user.cfg"), pattern(1100, 2999));
    // The anchor (blocks 0 and 1) moves only when the metadata moves, and
    // the static file's blocks are never rewritten; the rest shares the load.
    std::vector<uint32_t> wear(v.bd.eraseCounts().begin() + 2, v.bd.eraseCounts().end());
    std::sort(wear.begin(), wear.end());
    const double mean = std::accumulate(wear.begin(), wear.end(), 0.0) / wear.size();
    const uint32_t low = wear[4]; // past the static file's blocks
    const uint32_t high = wear.back();
    EXPECT_GT(low, 0u);
    EXPECT_LE(high, 1.5 * mean) << "min " << low << " max " << high << " mean " << mean;
    EXPECT_LE(static_cast<double>(high) / low, 2.0) << "min " << low << " max " << high;
    EXPECT_LT(v.bd.eraseCounts()[0] + v.bd.eraseCounts()[1], 3000u / 20);
    EXPECT_EQ(v.bd.violations(), 0u);
}

class LfsDamage : public ::testing::Test {
protected:
    LfsDamage() : v(smallGeometry()) {}
    void SetUp() override {
        v.format();
        ASSERT_EQ(v.mount(), 0);
        ASSERT_EQ(lfs_mkdir(&v.lfs, "/fw"), 0);
        ASSERT_EQ(writeFile(&v.lfs, "/fw/img", pattern(5000, 1)), 0);
        ASSERT_EQ(writeFile(&v.lfs, "/user.cfg", pattern(900, 2)), 0);
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(writeFile(&v.lfs, "/appLog.log", pattern(70, i),
                                LFS_O_WRONLY | LFS_O_CREAT | LFS_O_APPEND),
                      0);
        }
        v.unmount();
        pristine = v.bd.data();
    }

    // Whatever the damage, mount either fails cleanly or gives a volume that
    // can be listed and read (reads may fail) without a crash or a hang.
    void exercise() {
        int err = v.mount();
        if (err) {
            EXPECT_LT(err, 0);
            return;
        }
        for (const char *d : {"/", "/fw"}) (void)listDir(&v.lfs, d);
        for (const char *f : {"/fw/img", "/user.cfg", "/appLog.log"}) (void)readFile(&v.lfs, f);
        (void)lfs_fs_size(&v.lfs);
        (void)writeFile(&v.lfs, "/new", "n");
        v.drop();
    }

    Volume v;
    std::vector<uint8_t> pristine;
};

TEST_F(LfsDamage, BitFlipsInMetadataNeverCrashMount) {
    const size_t bs = v.bd.geometry().block_size;
    // Blocks 0..3 hold the anchor and the tree after format; flip bits
    // across all of them, one at a time.
    for (size_t off = 0; off < 4 * bs; off += 5) {
        v.bd.data() = pristine;
        v.bd.data()[off] ^= static_cast<uint8_t>(1u << (off % 8));
        exercise();
        if (HasFailure()) FAIL() << "flip at " << off;
    }
}

TEST_F(LfsDamage, GarbageBlocksNeverCrashMount) {
    std::mt19937 rng(3);
    const size_t bs = v.bd.geometry().block_size;
    for (int round = 0; round < 60; round++) {
        v.bd.data() = pristine;
        const size_t block = rng() % 12; // metadata and the files' first blocks
        const std::string junk = pattern(bs, static_cast<uint32_t>(round));
        std::copy(junk.begin(), junk.end(), v.bd.data().begin() + static_cast<long>(block * bs));
        exercise();
        if (HasFailure()) FAIL() << "garbage in block " << block;
    }
}

TEST_F(LfsDamage, OneBadMetadataCopyFallsBackToTheOther) {
    // Wipe whichever tree block is newer: the older copy still mounts.
    ASSERT_EQ(v.mount(), 0);
    ASSERT_GT(v.lfs.tree.rev, 1u); // both copies hold a state
    const lfs_block_t newest = v.lfs.tree.blocks[0];
    v.drop();
    const size_t bs = v.bd.geometry().block_size;
    std::fill_n(v.bd.data().begin() + static_cast<long>(newest * bs), bs, 0x00);
    ASSERT_EQ(v.mount(), 0);
    lfs_info info;
    EXPECT_EQ(lfs_stat(&v.lfs, "/fw", &info), 0);
}

} // namespace

namespace {

// A RAM device as volume B uses it: erase does nothing and a program
// overwrites, so old bytes stay wherever nothing new is written.
class RamWithoutErase {
public:
    RamWithoutErase() : mem_(1024 * 64, 0x00) {
        cfg_.context = this;
        cfg_.read = [](const lfs_config *c, lfs_block_t b, lfs_off_t off, void *buf, lfs_size_t n) {
            std::memcpy(buf, &self(c)->mem_[b * 1024 + off], n);
            return 0;
        };
        cfg_.prog = [](const lfs_config *c, lfs_block_t b, lfs_off_t off, const void *buf,
                       lfs_size_t n) {
            std::memcpy(&self(c)->mem_[b * 1024 + off], buf, n);
            return 0;
        };
        cfg_.erase = [](const lfs_config *, lfs_block_t) { return 0; };
        cfg_.read_size = cfg_.prog_size = cfg_.cache_size = 256;
        cfg_.block_size = 1024;
        cfg_.block_count = 64;
        cfg_.block_cycles = -1;
        cfg_.lookahead_size = 64;
    }
    const lfs_config &config() const { return cfg_; }

private:
    static RamWithoutErase *self(const lfs_config *c) {
        return static_cast<RamWithoutErase *>(c->context);
    }
    std::vector<uint8_t> mem_;
    lfs_config cfg_{};
};

TEST(LfsRamVolume, OldCommitsLeftByANoOpEraseAreNeverReplayed) {
    RamWithoutErase ram;
    lfs_t fs;
    // Formatting again (every start) must not bring back the last volume.
    for (int start = 0; start < 2; start++) {
        SCOPED_TRACE("start " + std::to_string(start));
        ASSERT_EQ(lfs_format(&fs, &ram.config()), 0);
        ASSERT_EQ(lfs_mount(&fs, &ram.config()), 0);
        lfs_info info;
        EXPECT_EQ(lfs_stat(&fs, "/f", &info), LFS_ERR_NOENT);
        // Rewrites compact the metadata over blocks holding older commits.
        for (int i = 0; i < 12; i++) {
            const std::string data = pattern(100 + 10 * static_cast<size_t>(i), i);
            ASSERT_EQ(writeFile(&fs, "/f", data), 0);
            ASSERT_EQ(lfs_unmount(&fs), 0);
            ASSERT_EQ(lfs_mount(&fs, &ram.config()), 0);
            ASSERT_EQ(readFile(&fs, "/f"), data) << "rewrite " << i;
        }
        ASSERT_EQ(lfs_unmount(&fs), 0);
    }
}

} // namespace
