// Wear spreading and damaged volumes.
#include "lfs_image_edit.h"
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

// A volume as a terminal in service holds it, on volume A's pages: the
// factory directories and files, a user configuration and its backup, a
// log with appended lines.
class LfsInService : public ::testing::Test {
protected:
    explicit LfsInService(int fillers = 0) : v(pageGeometry(256)), fillers(fillers) {}
    void SetUp() override {
        v.format();
        ASSERT_EQ(v.mount(), 0);
        for (const char *d : {"/cfg", "/fw", "/test", "/device", "/upload"}) {
            ASSERT_EQ(lfs_mkdir(&v.lfs, d), 0);
        }
        files = {{"/device.cfg", pattern(420, 1)}, {"/device.fac", pattern(420, 1)},
                 {"/user.fac", pattern(2100, 2)},  {"/kalman.cfg", pattern(600, 3)},
                 {"/user.cfg", pattern(2300, 4)},  {"/user.bak", pattern(2100, 2)}};
        for (const auto &[name, body] : files) ASSERT_EQ(writeFile(&v.lfs, name.c_str(), body), 0);
        std::string log;
        for (int i = 0; i < 6; i++) {
            const std::string line = pattern(60, 10 + i);
            log += line;
            ASSERT_EQ(writeFile(&v.lfs, "/appLog.log", line, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_APPEND),
                      0);
        }
        files.emplace_back("/appLog.log", log);
        // Names enough for more than one metadata block: the tree becomes a
        // chain, and the first pair takes a commit after the split.
        for (int i = 0; i < fillers; i++) {
            files.emplace_back("/test/" + std::to_string(i) + std::string(100, 't'), pattern(10, i));
            ASSERT_EQ(writeFile(&v.lfs, files.back().first.c_str(), files.back().second), 0);
        }
        if (fillers) {
            ASSERT_EQ(writeFile(&v.lfs, "/user.cfg", pattern(2300, 4)), 0);
            ASSERT_GT(v.lfs.npairs, 1u);
        }
        meta = {v.lfs.anchor.blocks[0], v.lfs.anchor.blocks[1]};
        used = {v.lfs.anchor.end, v.lfs.anchor.end};
        for (uint32_t i = 0; i < v.lfs.npairs; i++) {
            meta.insert(meta.end(), {v.lfs.pairs[i].blocks[0], v.lfs.pairs[i].blocks[1]});
            used.insert(used.end(), {v.lfs.pairs[i].end, v.lfs.pairs[i].end});
        }
        v.unmount();
        pristine = v.bd.data();
    }
    uint8_t *img() { return v.bd.data().data(); }
    lfs_image::Geometry geo() const {
        const auto &g = v.bd.geometry();
        return {g.block_size, g.block_count, g.prog_size};
    }

    Volume v;
    int fillers;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<lfs_block_t> meta;
    std::vector<lfs_off_t> used;
    std::vector<uint8_t> pristine;
};

// Every bit of the logs of the four metadata blocks (and a sample of their
// erased rest) flipped in turn: the volume mounts, lists, and every file
// reads whole with its contents; a write afterwards works and mends the copy.
// One test per block (anchor, its copy, tree, its copy), so they run side
// by side.
class LfsBitFlip : public LfsInService, public ::testing::WithParamInterface<size_t> {
protected:
    void flipEveryBit();
    bool everyBit = true; // else one bit of each byte of the logs
};

TEST_P(LfsBitFlip, NoSingleBitFlipInMetadataCostsTheVolumeOrAFile) { flipEveryBit(); }

void LfsBitFlip::flipEveryBit() {
    if (GetParam() >= meta.size()) GTEST_SKIP() << "the volume has fewer metadata blocks";
    const size_t bs = v.bd.geometry().block_size;
    const size_t page = v.bd.geometry().prog_size;
    size_t flips = 0;
    for (size_t m = GetParam(); m == GetParam(); m++) {
        const size_t logEnd = std::min(bs, static_cast<size_t>(used[m]) + page);
        for (size_t byte = 0; byte < bs; byte++) {
            // The log bit by bit; the erased rest, one bit in 37 bytes.
            if (byte >= logEnd && byte % 37 != 0) continue;
            for (int bit = 0; bit < 8; bit++) {
                if ((byte >= logEnd || !everyBit) && bit != static_cast<int>(byte % 8)) continue;
                v.bd.data() = pristine;
                img()[meta[m] * bs + byte] ^= static_cast<uint8_t>(1u << bit);
                flips++;
                const std::string where = "block " + std::to_string(meta[m]) + " byte " +
                                          std::to_string(byte) + " bit " + std::to_string(bit);
                ASSERT_EQ(v.mount(), 0) << where;
                for (const auto &[name, body] : files) {
                    ASSERT_EQ(readFile(&v.lfs, name.c_str()), body) << name << " after " << where;
                }
                ASSERT_EQ(listDir(&v.lfs, "/").size(), 12u) << where;
                if (fillers) {
                    ASSERT_EQ(listDir(&v.lfs, "/test").size(), static_cast<size_t>(fillers)) << where;
                }
                // Every few flips: the next commit leaves both copies whole.
                if (flips % 97 == 0) {
                    ASSERT_EQ(writeFile(&v.lfs, "/upload/x", "x"), 0) << where;
                    v.unmount();
                    for (lfs_block_t b : meta) {
                        std::vector<uint8_t> keep = v.bd.data();
                        std::fill_n(img() + b * bs, bs, 0x00);
                        ASSERT_EQ(v.mount(), 0) << where << ", then block " << b << " wiped";
                        ASSERT_EQ(readFile(&v.lfs, "/upload/x"), "x") << where;
                        v.unmount();
                        v.bd.data() = keep;
                    }
                    continue;
                }
                v.drop();
            }
        }
    }
    RecordProperty("flips", static_cast<int>(flips));
    EXPECT_EQ(v.bd.violations(), 0u);
}
std::string blockName(const ::testing::TestParamInfo<size_t> &info) {
    const char *const names[] = {"Anchor", "AnchorCopy", "Tree", "TreeCopy"};
    return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(MetadataBlocks, LfsBitFlip, ::testing::Values(0, 1, 2, 3), blockName);

// The same over a tree that is a chain of pairs: a flip in any block of
// any pair, its tail record included, is survived. One bit per byte keeps
// the sweep short; every byte of every log is hit.
class LfsBitFlipChain : public LfsBitFlip {
protected:
    LfsBitFlipChain() : LfsBitFlip() {
        fillers = 40;
        everyBit = false;
    }
};

TEST_P(LfsBitFlipChain, NoSingleBitFlipInAnyPairCostsTheVolumeOrAFile) { flipEveryBit(); }

INSTANTIATE_TEST_SUITE_P(MetadataBlocks, LfsBitFlipChain, ::testing::Range<size_t>(0, 8));

// An image written before the two copies were kept alike: the anchor has
// one copy, the tree's second block an older log. It mounts with every
// file, and the first commit writes both copies.
TEST_F(LfsInService, ImageWithOneCopyOfEachPairMountsAndIsMadeWhole) {
    const size_t bs = v.bd.geometry().block_size;
    std::fill_n(img() + meta[1] * bs, bs, 0xff);
    // An older tree log: the first page of the current one with a lower
    // revision is no longer a valid commit, like a stale compaction.
    std::fill_n(img() + meta[3] * bs, bs, 0xff);
    ASSERT_EQ(v.mount(), 0);
    for (const auto &[name, body] : files) ASSERT_EQ(readFile(&v.lfs, name.c_str()), body) << name;
    ASSERT_EQ(writeFile(&v.lfs, "/user.cfg", "{}"), 0);
    const std::vector<lfs_block_t> newest = {v.lfs.anchor.blocks[0], v.lfs.pairs[0].blocks[0]};
    v.unmount();
    for (lfs_block_t b : newest) {
        std::vector<uint8_t> keep = v.bd.data();
        std::fill_n(img() + b * bs, bs, 0x00);
        ASSERT_EQ(v.mount(), 0) << "block " << b << " wiped";
        EXPECT_EQ(readFile(&v.lfs, "/user.cfg"), "{}");
        EXPECT_EQ(readFile(&v.lfs, "/device.cfg"), files[0].second);
        v.unmount();
        v.bd.data() = keep;
    }
}

// An entry whose CRC holds but whose size cannot be (near 4 GiB, or more
// than the volume): the walk over its blocks must end. The file reads as
// corrupt; the rest of the volume mounts, lists, reads and takes writes.
TEST_F(LfsInService, ImpossibleFileSizeIsCorruptAndTheRestStillServes) {
    const uint32_t volumeBytes = static_cast<uint32_t>(v.bd.geometry().block_size * v.bd.geometry().block_count);
    for (uint32_t size : {0xFFFFFFFFu, 0xFFFFF000u, volumeBytes, volumeBytes + 1}) {
        SCOPED_TRACE(size);
        v.bd.data() = pristine;
        ASSERT_EQ(lfs_image::setEntrySize(img(), geo(), "user.cfg", size), 2);
        ASSERT_EQ(v.mount(), 0);
        lfs_info info;
        EXPECT_EQ(lfs_stat(&v.lfs, "/user.cfg", &info), 0);
        lfs_file_t f;
        EXPECT_EQ(lfs_file_open(&v.lfs, &f, "/user.cfg", LFS_O_RDONLY), LFS_ERR_CORRUPT);
        EXPECT_GT(lfs_fs_size(&v.lfs), 0);
        EXPECT_EQ(lfs_fs_traverse(&v.lfs, [](void *, lfs_block_t) { return 0; }, nullptr), 0);
        EXPECT_EQ(listDir(&v.lfs, "/").size(), 12u);
        for (const auto &[name, body] : files) {
            if (name != "/user.cfg") {
                EXPECT_EQ(readFile(&v.lfs, name.c_str()), body) << name;
            }
        }
        EXPECT_EQ(writeFile(&v.lfs, "/new.cfg", pattern(5000, 9)), 0);
        EXPECT_EQ(readFile(&v.lfs, "/new.cfg"), pattern(5000, 9));
        EXPECT_EQ(writeFile(&v.lfs, "/user.cfg", "{}"), 0); // replaced whole
        EXPECT_EQ(readFile(&v.lfs, "/user.cfg"), "{}");
        v.unmount();
    }
}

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
    ASSERT_GT(v.lfs.pairs[0].rev, 1u); // both copies hold a state
    const lfs_block_t newest = v.lfs.pairs[0].blocks[0];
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
