// Semantics and error codes of the file-system calls.
#include "lfs_test_util.h"

#include <functional>
#include <map>
#include <random>

namespace {

// Gives each test a freshly formatted and mounted small volume: gtest builds a new fixture object
// per test, so nothing carries over. The Volume member unmounts in its destructor, after TearDown
// has run.
class LfsApi : public ::testing::Test {
protected:
    // 128 blocks of 512 bytes make 64 KiB, small enough for the tests below to fill completely.
    LfsApi() : v(smallGeometry()) {}
    void SetUp() override {
        v.format();
        ASSERT_EQ(v.mount(), 0);
    }
    // Checked after every test of the fixture, so a test whose contents come out right still fails
    // if the device counted a violation on the way.
    void TearDown() override { EXPECT_EQ(v.bd.violations(), 0u); }
    lfs_t *fs() { return &v.lfs; }
    Volume v;
};

TEST(LfsMount, BlankOrForeignFlashIsCorrupt) {
    Volume v(smallGeometry());
    EXPECT_EQ(v.mount(), LFS_ERR_CORRUPT);
    // Noise over the whole device, from a fixed seed so that a failure repeats. The first mount
    // above saw a device that had never been formatted.
    std::string junk = pattern(v.bd.data().size(), 7);
    std::copy(junk.begin(), junk.end(), v.bd.data().begin());
    EXPECT_EQ(v.mount(), LFS_ERR_CORRUPT);
    EXPECT_EQ(v.bd.violations(), 0u);
}

TEST(LfsMount, GeometryMismatchAndBadConfigAreRejected) {
    Volume v(smallGeometry());
    v.format();
    lfs_config c = v.bd.config();
    // The volume was formatted with 128 blocks, so only this one field disagrees with what is
    // stored on it.
    c.block_count = 64;
    lfs_t other;
    EXPECT_EQ(lfs_mount(&other, &c), LFS_ERR_INVAL);
    // Starts again from the good configuration, so that the cache size is the only thing wrong in
    // the next two calls.
    c = v.bd.config();
    // 512 is 10 times 48 with 32 left over.
    c.cache_size = 48; // does not divide the block
    EXPECT_EQ(lfs_mount(&other, &c), LFS_ERR_INVAL);
    EXPECT_EQ(lfs_format(&other, &c), LFS_ERR_INVAL);
    // Calls on a volume that never mounted fail instead of touching memory.
    lfs_t none{};
    EXPECT_EQ(lfs_mkdir(&none, "/x"), LFS_ERR_IO);
}

TEST_F(LfsApi, EmptyVolumeListsDotEntriesOnly) {
    lfs_dir_t d;
    ASSERT_EQ(lfs_dir_open(fs(), &d, "/"), 0);
    lfs_info info;
    ASSERT_EQ(lfs_dir_read(fs(), &d, &info), 1);
    EXPECT_STREQ(info.name, ".");
    EXPECT_EQ(info.type, LFS_TYPE_DIR);
    ASSERT_EQ(lfs_dir_read(fs(), &d, &info), 1);
    EXPECT_STREQ(info.name, "..");
    // A result of 1 means an entry was delivered and 0 means the end, so a third entry on an empty
    // volume would show here.
    EXPECT_EQ(lfs_dir_read(fs(), &d, &info), 0);
    EXPECT_EQ(lfs_dir_close(fs(), &d), 0);
    EXPECT_EQ(lfs_stat(fs(), "/", &info), 0);
    EXPECT_EQ(info.type, LFS_TYPE_DIR);
}

TEST_F(LfsApi, ErrorCodes) {
    ASSERT_EQ(lfs_mkdir(fs(), "/dir"), 0);
    ASSERT_EQ(lfs_mkdir(fs(), "/empty"), 0);
    ASSERT_EQ(writeFile(fs(), "/dir/f", "inner"), 0);
    ASSERT_EQ(writeFile(fs(), "/file", "outer"), 0);
    // The string has LFS_NAME_MAX + 2 characters and the first becomes the slash, which leaves a
    // name one character over the limit.
    std::string longName(LFS_NAME_MAX + 2, 'n');
    longName[0] = '/';

    // Closes the handle when an open unexpectedly succeeds, so that one wrong case does not leave
    // an open file behind for the cases after it.
    auto open = [this](const char *path, int flags) {
        lfs_file_t f;
        int err = lfs_file_open(fs(), &f, path, flags);
        if (err == 0) lfs_file_close(fs(), &f);
        return err;
    };
    auto dirOpen = [this](const char *path) {
        lfs_dir_t d;
        int err = lfs_dir_open(fs(), &d, path);
        if (err == 0) lfs_dir_close(fs(), &d);
        return err;
    };
    lfs_info info;
    // The operations are only stored here and run later, in table order, on the same volume. Each
    // one has to fail without effect, because later cases count on /dir being non-empty, /empty
    // being empty and /file being a file.
    const struct {
        const char *what;
        std::function<int()> op;
        int expected;
    } cases[] = {
        {"open missing", [&] { return open("/missing", LFS_O_RDONLY); }, LFS_ERR_NOENT},
        {"create in missing dir", [&] { return open("/missing/x", LFS_O_WRONLY | LFS_O_CREAT); },
         LFS_ERR_NOENT},
        {"create below a file", [&] { return open("/file/x", LFS_O_WRONLY | LFS_O_CREAT); },
         LFS_ERR_NOTDIR},
        {"exclusive create of existing",
         [&] { return open("/file", LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL); }, LFS_ERR_EXIST},
        {"open a directory", [&] { return open("/dir", LFS_O_RDONLY); }, LFS_ERR_ISDIR},
        {"open the root", [&] { return open("/", LFS_O_RDWR); }, LFS_ERR_ISDIR},
        {"open without access mode", [&] { return open("/file", LFS_O_CREAT); }, LFS_ERR_INVAL},
        {"name too long", [&] { return open(longName.c_str(), LFS_O_WRONLY | LFS_O_CREAT); },
         LFS_ERR_NAMETOOLONG},
        {"mkdir existing dir", [&] { return lfs_mkdir(fs(), "/dir"); }, LFS_ERR_EXIST},
        {"mkdir over a file", [&] { return lfs_mkdir(fs(), "/file"); }, LFS_ERR_EXIST},
        {"mkdir in missing dir", [&] { return lfs_mkdir(fs(), "/no/sub"); }, LFS_ERR_NOENT},
        {"remove non-empty dir", [&] { return lfs_remove(fs(), "/dir"); }, LFS_ERR_NOTEMPTY},
        {"remove missing", [&] { return lfs_remove(fs(), "/missing"); }, LFS_ERR_NOENT},
        {"remove root", [&] { return lfs_remove(fs(), "/"); }, LFS_ERR_INVAL},
        {"rename missing", [&] { return lfs_rename(fs(), "/missing", "/x"); }, LFS_ERR_NOENT},
        {"rename file over dir", [&] { return lfs_rename(fs(), "/file", "/empty"); },
         LFS_ERR_ISDIR},
        {"rename dir over file", [&] { return lfs_rename(fs(), "/empty", "/file"); },
         LFS_ERR_NOTDIR},
        {"rename dir over non-empty dir", [&] { return lfs_rename(fs(), "/empty", "/dir"); },
         LFS_ERR_NOTEMPTY},
        {"rename dir below itself", [&] { return lfs_rename(fs(), "/dir", "/dir/sub"); },
         LFS_ERR_INVAL},
        {"rename into missing dir", [&] { return lfs_rename(fs(), "/file", "/no/x"); },
         LFS_ERR_NOENT},
        {"stat missing", [&] { return lfs_stat(fs(), "/dir/missing", &info); }, LFS_ERR_NOENT},
        {"stat below a file", [&] { return lfs_stat(fs(), "/file/x", &info); }, LFS_ERR_NOTDIR},
        {"dir_open a file", [&] { return dirOpen("/file"); }, LFS_ERR_NOTDIR},
        {"dir_open missing", [&] { return dirOpen("/missing"); }, LFS_ERR_NOENT},
    };
    // EXPECT rather than ASSERT, so one wrong code does not hide the results of the remaining
    // cases.
    for (const auto &c : cases) EXPECT_EQ(c.op(), c.expected) << c.what;

    // None of the refused calls changed anything.
    EXPECT_EQ(listDir(fs(), "/"),
              (std::vector<std::string>{"d:dir", "d:empty", "f:file"}));
    EXPECT_EQ(readFile(fs(), "/dir/f"), "inner");
    EXPECT_EQ(readFile(fs(), "/file"), "outer");
    // The second listing after a remount is read back from the device, so it also catches a
    // refused call that left something on flash while the mounted state looked right.
    v.remount();
    EXPECT_EQ(listDir(fs(), "/"),
              (std::vector<std::string>{"d:dir", "d:empty", "f:file"}));
}

TEST_F(LfsApi, AccessModesAndStaleHandles) {
    ASSERT_EQ(writeFile(fs(), "/f", "abc"), 0);
    lfs_file_t f;
    char buf[4];
    ASSERT_EQ(lfs_file_open(fs(), &f, "/f", LFS_O_WRONLY), 0);
    EXPECT_EQ(lfs_file_read(fs(), &f, buf, 1), LFS_ERR_BADF);
    ASSERT_EQ(lfs_file_close(fs(), &f), 0);
    ASSERT_EQ(lfs_file_open(fs(), &f, "/f", LFS_O_RDONLY), 0);
    EXPECT_EQ(lfs_file_write(fs(), &f, "x", 1), LFS_ERR_BADF);
    // Cutting to zero would destroy the contents, so the refusal matters as much as the one for
    // writing; the read at the end of the test confirms that "abc" is still there.
    EXPECT_EQ(lfs_file_truncate(fs(), &f, 0), LFS_ERR_BADF);
    ASSERT_EQ(lfs_file_close(fs(), &f), 0);
    // A closed handle is refused, not used.
    EXPECT_EQ(lfs_file_read(fs(), &f, buf, 1), LFS_ERR_BADF);
    // A second close gets an error too, as the first one already ended the handle.
    EXPECT_EQ(lfs_file_close(fs(), &f), LFS_ERR_BADF);
    EXPECT_EQ(readFile(fs(), "/f"), "abc");
}

TEST_F(LfsApi, DirectoriesNestAndList) {
    ASSERT_EQ(lfs_mkdir(fs(), "/a"), 0);
    ASSERT_EQ(lfs_mkdir(fs(), "a/b/"), 0); // no leading slash, trailing slash
    // 700 bytes do not fit in one 512-byte block, so the move further down has to carry a file
    // that spans blocks.
    ASSERT_EQ(writeFile(fs(), "/a/b/deep.txt", pattern(700, 1)), 0);
    ASSERT_EQ(writeFile(fs(), "/a/top", "t"), 0);
    ASSERT_EQ(writeFile(fs(), "root.txt", "r"), 0);

    EXPECT_EQ(listDir(fs(), "/"), (std::vector<std::string>{"d:a", "f:root.txt"}));
    EXPECT_EQ(listDir(fs(), "/a"), (std::vector<std::string>{"d:b", "f:top"}));
    EXPECT_EQ(listDir(fs(), "/a/b"), (std::vector<std::string>{"f:deep.txt"}));
    lfs_info info;
    // The dot parts resolve step by step: /a/./b/../b/deep.txt becomes /a/b/deep.txt, and the name
    // reported is the last component alone.
    ASSERT_EQ(lfs_stat(fs(), "/a/./b/../b/deep.txt", &info), 0);
    EXPECT_EQ(info.type, LFS_TYPE_REG);
    EXPECT_EQ(info.size, 700u);
    EXPECT_STREQ(info.name, "deep.txt");

    // Moving a directory carries its contents.
    ASSERT_EQ(lfs_mkdir(fs(), "/c"), 0);
    // The directory changes both its parent and its name in one call.
    ASSERT_EQ(lfs_rename(fs(), "/a", "/c/a2"), 0);
    EXPECT_EQ(readFile(fs(), "/c/a2/b/deep.txt"), pattern(700, 1));
    EXPECT_EQ(lfs_stat(fs(), "/a", &info), LFS_ERR_NOENT);

    // The file has to go first, since a directory that still has entries refuses removal.
    ASSERT_EQ(lfs_remove(fs(), "/c/a2/b/deep.txt"), 0);
    ASSERT_EQ(lfs_remove(fs(), "/c/a2/b"), 0);
    v.remount();
    EXPECT_EQ(listDir(fs(), "/c/a2"), (std::vector<std::string>{"f:top"}));
    EXPECT_EQ(listDir(fs(), "/"), (std::vector<std::string>{"d:c", "f:root.txt"}));
}

TEST_F(LfsApi, RenameReplacesExistingTarget) {
    // The two files differ in length and seed, so neither a mix of them nor the old contents can
    // pass for the new file.
    ASSERT_EQ(writeFile(fs(), "/user.cfg", pattern(2000, 1)), 0);
    ASSERT_EQ(writeFile(fs(), "/user.tmp", pattern(2100, 2)), 0);
    ASSERT_EQ(lfs_rename(fs(), "/user.tmp", "/user.cfg"), 0);
    EXPECT_EQ(readFile(fs(), "/user.cfg"), pattern(2100, 2));
    EXPECT_EQ(readFile(fs(), "/user.tmp"), std::nullopt);
    // Renaming onto itself is a no-op; empty directories may be replaced.
    EXPECT_EQ(lfs_rename(fs(), "/user.cfg", "/user.cfg"), 0);
    ASSERT_EQ(lfs_mkdir(fs(), "/d1"), 0);
    ASSERT_EQ(lfs_mkdir(fs(), "/d2"), 0);
    ASSERT_EQ(writeFile(fs(), "/d1/x", "x"), 0);
    // /d2 is empty and may be replaced, while /d1 holds a file that must turn up under the new
    // name.
    ASSERT_EQ(lfs_rename(fs(), "/d1", "/d2"), 0);
    v.remount();
    EXPECT_EQ(listDir(fs(), "/"), (std::vector<std::string>{"d:d2", "f:user.cfg"}));
    EXPECT_EQ(readFile(fs(), "/d2/x"), "x");
    EXPECT_EQ(readFile(fs(), "/user.cfg"), pattern(2100, 2));
    // The replaced file's blocks were given back.
    ASSERT_EQ(lfs_remove(fs(), "/user.cfg"), 0);
    ASSERT_EQ(lfs_remove(fs(), "/d2/x"), 0);
    ASSERT_EQ(lfs_remove(fs(), "/d2"), 0);
    // With every file and directory gone, what remains is two metadata pairs of two blocks each,
    // so 4. A larger number would mean that a replaced or removed item still holds blocks.
    EXPECT_EQ(lfs_fs_size(fs()), 4);
}

TEST_F(LfsApi, AppendAlwaysWritesAtTheEnd) {
    std::string expect;
    for (int i = 0; i < 40; i++) {
        std::string line = "line " + std::to_string(i) + " " + pattern(50 + i % 7, i) + "\r\n";
        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(fs(), &f, "appLog.log", LFS_O_RDWR | LFS_O_CREAT | LFS_O_APPEND),
                  0);
        // Each round opens the file anew, so its size must already cover everything the earlier
        // rounds appended.
        EXPECT_EQ(lfs_file_size(fs(), &f), static_cast<lfs_soff_t>(expect.size()));
        // A seek does not move appended data away from the end.
        ASSERT_EQ(lfs_file_seek(fs(), &f, 0, LFS_SEEK_SET), 0);
        ASSERT_EQ(lfs_file_write(fs(), &f, line.data(), line.size()),
                  static_cast<lfs_ssize_t>(line.size()));
        ASSERT_EQ(lfs_file_close(fs(), &f), 0);
        expect += line;
    }
    EXPECT_EQ(readFile(fs(), "/appLog.log"), expect);
    v.remount();
    EXPECT_EQ(readFile(fs(), "/appLog.log"), expect);
}

TEST_F(LfsApi, SeekTruncateAndOverwrite) {
    const std::string base = pattern(3000, 9); // several blocks
    ASSERT_EQ(writeFile(fs(), "/f", base), 0);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(fs(), &f, "/f", LFS_O_RDWR), 0);
    EXPECT_EQ(lfs_file_seek(fs(), &f, 1000, LFS_SEEK_SET), 1000);
    // Relative to the current position: 1000 - 10 = 990. The next seek counts from the end: 3000 -
    // 5 = 2995.
    EXPECT_EQ(lfs_file_seek(fs(), &f, -10, LFS_SEEK_CUR), 990);
    EXPECT_EQ(lfs_file_seek(fs(), &f, -5, LFS_SEEK_END), 2995);
    EXPECT_EQ(lfs_file_seek(fs(), &f, -1, LFS_SEEK_SET), LFS_ERR_INVAL);
    // The refused seek to -1 must not have moved the position, so it is still 2995.
    EXPECT_EQ(lfs_file_tell(fs(), &f), 2995);
    // Overwrite in the middle keeps what follows.
    ASSERT_EQ(lfs_file_seek(fs(), &f, 700, LFS_SEEK_SET), 700);
    ASSERT_EQ(lfs_file_write(fs(), &f, "MIDDLE", 6), 6);
    char buf[10];
    // The write of 6 bytes at 700 left the position at 706. Reading on through the same handle,
    // before any sync, must return the old bytes that follow the overwritten ones.
    ASSERT_EQ(lfs_file_read(fs(), &f, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), base.substr(706, 10));
    // Writing past the end leaves zeros in the gap.
    ASSERT_EQ(lfs_file_seek(fs(), &f, 3100, LFS_SEEK_SET), 3100);
    ASSERT_EQ(lfs_file_write(fs(), &f, "END", 3), 3);
    // 3100 + 3. The file ended at 3000, so the bytes from 3000 to 3099 are the gap of 100 zeros
    // that the expected string gets below.
    EXPECT_EQ(lfs_file_size(fs(), &f), 3103);
    ASSERT_EQ(lfs_file_close(fs(), &f), 0);
    std::string expect = base;
    expect.replace(700, 6, "MIDDLE");
    expect += std::string(100, '\0') + "END";
    EXPECT_EQ(readFile(fs(), "/f"), expect);

    // Truncate shrinks (inside a block), then grows with zeros.
    ASSERT_EQ(lfs_file_open(fs(), &f, "/f", LFS_O_RDWR), 0);
    // 1234 is a multiple of neither the 512-byte block nor the 16-byte page, so the cut falls
    // inside a page. Growing to 1300 afterwards must yield 66 zeros and not the bytes that stood
    // there before.
    ASSERT_EQ(lfs_file_truncate(fs(), &f, 1234), 0);
    EXPECT_EQ(lfs_file_size(fs(), &f), 1234);
    ASSERT_EQ(lfs_file_truncate(fs(), &f, 1300), 0);
    ASSERT_EQ(lfs_file_rewind(fs(), &f), 0);
    ASSERT_EQ(lfs_file_close(fs(), &f), 0);
    expect = expect.substr(0, 1234) + std::string(66, '\0');
    v.remount();
    EXPECT_EQ(readFile(fs(), "/f"), expect);
    // Appending after a truncate into a block does not reuse the cut bytes.
    ASSERT_EQ(writeFile(fs(), "/f", "tail", LFS_O_WRONLY | LFS_O_APPEND), 0);
    EXPECT_EQ(readFile(fs(), "/f"), expect + "tail");
}

// Random writes, truncates, seeks and reads against a model of the file,
// with syncs, reopen and remounts in between: exercises the block list
// arithmetic at every kind of boundary.
class LfsModel : public ::testing::TestWithParam<int> {};

// Keeps one file open through 300 random steps and repeats each change on a std::string. Of ten
// equally likely draws, four write, two read, and one each truncates, syncs, reopens or remounts.
TEST_P(LfsModel, MatchesAStringModel) {
    Volume v(smallGeometry());
    v.format();
    ASSERT_EQ(v.mount(), 0);
    // The seed is the test parameter, so a failing run can be repeated exactly.
    std::mt19937 rng(static_cast<uint32_t>(GetParam()));
    std::string model;
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&v.lfs, &f, "/m", LFS_O_RDWR | LFS_O_CREAT), 0);
    lfs_off_t pos = 0;
    for (int step = 0; step < 300; step++) {
        const int op = static_cast<int>(rng() % 10);
        if (op < 4) {
            const size_t n = rng() % 900 + 1;
            // Reaches up to 199 bytes past the end, so some writes leave a gap. The added 200 also
            // keeps the divisor above zero while the model is empty.
            pos = rng() % (model.size() + 200);
            const std::string data = pattern(n, static_cast<uint32_t>(step));
            ASSERT_EQ(lfs_file_seek(&v.lfs, &f, static_cast<lfs_soff_t>(pos), LFS_SEEK_SET),
                      static_cast<lfs_soff_t>(pos));
            ASSERT_EQ(lfs_file_write(&v.lfs, &f, data.data(), static_cast<lfs_size_t>(n)),
                      static_cast<lfs_ssize_t>(n));
            // Fills the gap with zeros, as the file system does, before the data goes in.
            if (model.size() < pos) model.resize(pos, '\0');
            // Replaces only what overlaps and lets the rest extend the string. With 100 bytes in
            // the model, a write of 50 at 90 replaces 10 characters with 50 and gives 140.
            model.replace(pos, std::min(n, model.size() - pos), data);
            pos += static_cast<lfs_off_t>(n);
        } else if (op < 6) {
            // The + 1 includes the position right at the end, where a read must return 0 bytes,
            // and avoids a division by zero on an empty model.
            pos = rng() % (model.size() + 1);
            const size_t n = rng() % 1200;
            std::string buf(n, '\0');
            ASSERT_EQ(lfs_file_seek(&v.lfs, &f, static_cast<lfs_soff_t>(pos), LFS_SEEK_SET),
                      static_cast<lfs_soff_t>(pos));
            lfs_ssize_t got = lfs_file_read(&v.lfs, &f, buf.data(), static_cast<lfs_size_t>(n));
            // substr stops at the end of the model, so its length is also the short count expected
            // from a read that runs past the end of the file.
            const std::string want = model.substr(pos, n);
            ASSERT_EQ(got, static_cast<lfs_ssize_t>(want.size())) << "step " << step;
            ASSERT_EQ(buf.substr(0, want.size()), want) << "step " << step;
            pos += static_cast<lfs_off_t>(got);
        } else if (op == 6) {
            // May lie below or up to 299 bytes above the current size, so the same call shrinks or
            // grows the file; resize fills growth with zeros to match.
            const size_t n = rng() % (model.size() + 300);
            ASSERT_EQ(lfs_file_truncate(&v.lfs, &f, static_cast<lfs_off_t>(n)), 0);
            model.resize(n, '\0');
        } else if (op == 7) {
            ASSERT_EQ(lfs_file_sync(&v.lfs, &f), 0);
        } else if (op == 8) {
            // Contents become visible to other handles only at a sync or close, so the file is
            // closed before it is read back by path.
            ASSERT_EQ(lfs_file_close(&v.lfs, &f), 0);
            ASSERT_EQ(readFile(&v.lfs, "/m"), model) << "step " << step;
            // Opened without LFS_O_CREAT, so a file that had gone missing fails here instead of
            // being replaced by an empty one.
            ASSERT_EQ(lfs_file_open(&v.lfs, &f, "/m", LFS_O_RDWR), 0);
        } else {
            // A handle belongs to the mount it was opened under, so it is closed before the volume
            // is unmounted and opened afresh afterwards.
            ASSERT_EQ(lfs_file_close(&v.lfs, &f), 0);
            v.remount();
            ASSERT_EQ(lfs_file_open(&v.lfs, &f, "/m", LFS_O_RDWR), 0);
        }
        // Checked after every step, so a wrong size is caught at the operation that caused it and
        // not at a later read.
        ASSERT_EQ(lfs_file_size(&v.lfs, &f), static_cast<lfs_soff_t>(model.size()))
            << "step " << step;
    }
    ASSERT_EQ(lfs_file_close(&v.lfs, &f), 0);
    v.remount();
    EXPECT_EQ(readFile(&v.lfs, "/m"), model);
    EXPECT_EQ(v.bd.violations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LfsModel, ::testing::Values(1, 2, 3, 4));

// Random creates, rewrites, appends, renames and removals over a small tree
// against a map of path to contents, with remounts: exercises metadata
// compaction, relocation and entry lookup.
class LfsTreeModel : public ::testing::TestWithParam<int> {};

// Applies 400 random operations to both the volume and a map from full path to contents, and
// compares the two at intervals. The two directories are made once and stay; only files come and
// go.
TEST_P(LfsTreeModel, MatchesAMapModel) {
    RamBd::Geometry g = smallGeometry();
    // Down from 16 in the small geometry, so that metadata blocks reach the limit and get moved
    // within the 400 steps.
    g.block_cycles = 5;
    Volume v(g);
    v.format();
    ASSERT_EQ(v.mount(), 0);
    std::mt19937 rng(static_cast<uint32_t>(GetParam()));
    // The trailing slashes let a path be built by plain joining and make each entry usable as a
    // prefix in the comparison. Three directories with six names each give only 18 paths, so
    // operations often hit a file that exists.
    const std::vector<std::string> dirs = {"/", "/cfg/", "/fw/"};
    for (const char *d : {"/cfg", "/fw"}) ASSERT_EQ(lfs_mkdir(&v.lfs, d), 0);
    std::map<std::string, std::string> model;
    auto anyPath = [&] {
        return dirs[rng() % dirs.size()] + "f" + std::to_string(rng() % 6);
    };
    for (int step = 0; step < 400; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        const int op = static_cast<int>(rng() % 8);
        const std::string p = anyPath();
        if (op < 3) {
            // The length runs from 0 to 1499, so files without contents are covered as well as
            // files over several blocks.
            const std::string data = pattern(rng() % 1500, static_cast<uint32_t>(step));
            ASSERT_EQ(writeFile(&v.lfs, p.c_str(), data), 0);
            model[p] = data;
        } else if (op < 5) {
            const std::string data = pattern(rng() % 100 + 1, static_cast<uint32_t>(step));
            ASSERT_EQ(writeFile(&v.lfs, p.c_str(), data, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_APPEND), 0);
            // Indexing creates an empty string for an unknown path, which matches LFS_O_CREAT
            // making the file before the append.
            model[p] += data;
        } else if (op == 5) {
            // Drawn independently of the source, so the target may be free, an existing file to
            // replace, or the source itself.
            const std::string q = anyPath();
            const int err = lfs_rename(&v.lfs, p.c_str(), q.c_str());
            if (!model.count(p)) {
                ASSERT_EQ(err, LFS_ERR_NOENT);
            } else {
                ASSERT_EQ(err, 0);
                // A copy, not a reference: the erase below destroys the entry. When both paths are
                // the same, the erase followed by the assignment puts the file back unchanged, as
                // a rename onto itself should.
                const std::string data = model[p];
                model.erase(p);
                model[q] = data;
            }
        } else if (op == 6) {
            // erase returns the number of entries it removed, so 1 stands for a file that existed
            // and expects success, and 0 expects LFS_ERR_NOENT.
            ASSERT_EQ(lfs_remove(&v.lfs, p.c_str()), model.erase(p) ? 0 : LFS_ERR_NOENT);
        } else {
            v.remount();
        }
        // The full comparison reads every file, so it runs at every tenth step and also straight
        // after each remount, when the state has just been rebuilt from flash.
        if (step % 10 == 9 || op == 7) {
            for (const auto &d : dirs) {
                std::vector<std::string> want;
                for (const auto &[path, data] : model) {
                    // Keeps the direct children only: the path starts with the directory and has
                    // no slash after that prefix. /cfg/f3 also starts with "/", but its slash at
                    // index 4 excludes it from the root and leaves it to /cfg/.
                    if (path.rfind(d, 0) == 0 && path.find('/', d.size()) == std::string::npos) {
                        want.push_back("f:" + path.substr(d.size()));
                    }
                }
                // The map holds files only, so the two directories are added by hand for the root.
                if (d == "/") want.insert(want.begin(), {"d:cfg", "d:fw"});
                std::sort(want.begin(), want.end());
                ASSERT_EQ(listDir(&v.lfs, d.c_str()), want);
            }
            for (const auto &[path, data] : model) ASSERT_EQ(readFile(&v.lfs, path.c_str()), data) << path;
        }
    }
    uint32_t revs = 0;
    // Adds up the revision counters of all metadata pairs as a measure of how often they were
    // rewritten. Without this check the test could pass without ever reaching the paths it is
    // meant to exercise.
    for (uint32_t i = 0; i < v.lfs.npairs; i++) revs += v.lfs.pairs[i].rev;
    EXPECT_GT(revs, 20u); // the metadata compacted and moved many times
    EXPECT_EQ(v.bd.violations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LfsTreeModel, ::testing::Values(1, 2, 3));

TEST_F(LfsApi, ContentsBecomeVisibleAtSync) {
    ASSERT_EQ(writeFile(fs(), "/cfg", "old"), 0);
    lfs_file_t w, r;
    // The writer is abandoned at the power cut below: its cache is ours.
    static uint8_t cache[64];
    const lfs_file_config wcfg{cache};
    ASSERT_EQ(lfs_file_opencfg(fs(), &w, "/cfg", LFS_O_WRONLY | LFS_O_TRUNC, &wcfg), 0);
    // Opened before anything is written, so that the later read shows whether an already open
    // reader picks up the synced contents.
    ASSERT_EQ(lfs_file_open(fs(), &r, "/cfg", LFS_O_RDONLY), 0);
    const std::string fresh = pattern(1500, 4);
    ASSERT_EQ(lfs_file_write(fs(), &w, fresh.data(), fresh.size()),
              static_cast<lfs_ssize_t>(fresh.size()));
    lfs_info info;
    ASSERT_EQ(lfs_stat(fs(), "/cfg", &info), 0);
    // Still the 3 bytes of "old": neither the truncating open nor the 1500 bytes written since
    // show before the sync.
    EXPECT_EQ(info.size, 3u);
    ASSERT_EQ(lfs_file_sync(fs(), &w), 0);
    ASSERT_EQ(lfs_stat(fs(), "/cfg", &info), 0);
    EXPECT_EQ(info.size, fresh.size());
    // The other handle follows the synced contents.
    std::string got(2000, '\0');
    // Asks for more than there is and must get exactly the 1500 synced bytes, starting at 0
    // because this handle has not read yet.
    ASSERT_EQ(lfs_file_read(fs(), &r, got.data(), 2000), static_cast<lfs_ssize_t>(fresh.size()));
    EXPECT_EQ(got.substr(0, fresh.size()), fresh);
    // Never synced, so these four bytes are what the power cut has to lose.
    ASSERT_EQ(lfs_file_write(fs(), &w, "more", 4), 4);
    ASSERT_EQ(lfs_file_close(fs(), &r), 0);
    // Power lost before the second close: the synced contents stay.
    v.drop();
    ASSERT_EQ(v.mount(), 0);
    EXPECT_EQ(readFile(fs(), "/cfg"), fresh);
}

TEST_F(LfsApi, RemovedOpenFileIsNotResurrected) {
    ASSERT_EQ(writeFile(fs(), "/APNT-Com.txt", "commands"), 0);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(fs(), &f, "/APNT-Com.txt", LFS_O_RDWR), 0);
    ASSERT_EQ(lfs_remove(fs(), "/APNT-Com.txt"), 0);
    ASSERT_EQ(lfs_file_write(fs(), &f, "zz", 2), 2);
    // Creates a different file under the same name while the old handle is still open with
    // unsynced data. The close that follows must succeed without attaching that data to the new
    // file.
    ASSERT_EQ(writeFile(fs(), "/APNT-Com.txt", "new one"), 0);
    EXPECT_EQ(lfs_file_close(fs(), &f), 0);
    v.remount();
    EXPECT_EQ(readFile(fs(), "/APNT-Com.txt"), "new one");
    EXPECT_EQ(listDir(fs(), "/"), (std::vector<std::string>{"f:APNT-Com.txt"}));
}

TEST_F(LfsApi, FullVolumeReportsNoSpaceAndStaysUsable) {
    ASSERT_EQ(writeFile(fs(), "/keep", pattern(1000, 5)), 0);
    // Taken before /big exists and compared again after the failure, so it shows whether the
    // blocks of the abandoned write came back.
    const lfs_ssize_t used = lfs_fs_size(fs());
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(fs(), &f, "/big", LFS_O_WRONLY | LFS_O_CREAT), 0);
    const std::string chunk = pattern(400, 6);
    lfs_ssize_t r = 0;
    size_t written = 0;
    // 1000 writes of 400 bytes are far more than the 65536 bytes of the device, so the loop ends
    // through the error and the limit only guards against running forever.
    for (int i = 0; i < 1000 && r >= 0; i++) {
        r = lfs_file_write(fs(), &f, chunk.data(), chunk.size());
        if (r > 0) written += static_cast<size_t>(r);
    }
    EXPECT_EQ(r, LFS_ERR_NOSPC);
    // Half the device, 32768 bytes: running out of space much earlier would point to blocks that
    // were lost or never offered.
    EXPECT_GT(written, 128u * 512 / 2);
    // The failed handle keeps reporting the failure; nothing half-written
    // becomes visible.
    EXPECT_EQ(lfs_file_write(fs(), &f, "x", 1), LFS_ERR_NOSPC);
    EXPECT_EQ(lfs_file_close(fs(), &f), LFS_ERR_NOSPC);
    lfs_info info;
    ASSERT_EQ(lfs_stat(fs(), "/big", &info), 0);
    // The open had already created the entry, so the file exists, but with none of the data whose
    // sync failed.
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(lfs_fs_size(fs()), used);
    // Everything else still works.
    EXPECT_EQ(readFile(fs(), "/keep"), pattern(1000, 5));
    // 20000 bytes need at least 40 blocks of 512, which the full volume can supply only after the
    // failed write gave its blocks back.
    ASSERT_EQ(writeFile(fs(), "/big", pattern(20000, 7)), 0);
    v.remount();
    EXPECT_EQ(readFile(fs(), "/big"), pattern(20000, 7));
    EXPECT_EQ(readFile(fs(), "/keep"), pattern(1000, 5));
}

TEST_F(LfsApi, FullMetadataReportsNoSpaceAndStaysUsable) {
    int created = 0;
    int err = 0;
    for (; created < 1000; created++) {
        const std::string name = "/file-with-a-long-name-" + std::to_string(created);
        err = writeFile(fs(), name.c_str(), "x");
        // Leaves before the increment, so created is both the number of files fully written and
        // the index of the one that failed.
        if (err) break;
    }
    EXPECT_EQ(err, LFS_ERR_NOSPC);
    EXPECT_GT(created, 4);
    v.remount();
    // Every file whose write succeeded is there; the one that failed may
    // exist empty (its creation fitted, its contents did not).
    const size_t listed = listDir(fs(), "/").size();
    EXPECT_TRUE(listed == static_cast<size_t>(created) || listed == static_cast<size_t>(created) + 1)
        << listed << " vs " << created;
    for (int i = 0; i < created; i++) {
        const std::string name = "/file-with-a-long-name-" + std::to_string(i);
        ASSERT_EQ(readFile(fs(), name.c_str()), "x") << name;
    }
    // Removal has to work on a full volume, since it is the way to get room back for the file
    // written next.
    ASSERT_EQ(lfs_remove(fs(), "/file-with-a-long-name-0"), 0);
    ASSERT_EQ(lfs_remove(fs(), "/file-with-a-long-name-1"), 0);
    EXPECT_EQ(writeFile(fs(), "/after", "ok"), 0);
    v.remount();
    EXPECT_EQ(readFile(fs(), "/after"), "ok");
    EXPECT_EQ(readFile(fs(), "/file-with-a-long-name-2"), "x");
}

// A create refused for lack of room (metadata that can neither split nor
// compact on a full volume) must leave both copies of the tree whole: a
// smaller change (a removal) that fits after the log must not be appended
// to a cut copy then (it would program its pages twice).
TEST_F(LfsApi, ChangeAfterARefusedCreateKeepsBothTreeCopiesWhole) {
    // Long names on files without contents fill the metadata quickly and use no data blocks, so
    // the refusal comes from the metadata.
    const std::string stem = "/" + std::string(150, 'n');
    int created = 0;
    for (; created < 1000; created++) {
        if (writeFile(fs(), (stem + std::to_string(created)).c_str(), "") != 0) break;
    }
    // Makes sure the loop ended with a refused create and not at its limit; otherwise the removal
    // below would not test the case at hand.
    ASSERT_LT(created, 1000);
    ASSERT_EQ(v.bd.violations(), 0u);
    ASSERT_EQ(lfs_remove(fs(), (stem + "1").c_str()), 0);
    EXPECT_EQ(v.bd.violations(), 0u);
    // The block numbers are noted while the volume is mounted, because they come from its
    // in-memory state.
    const std::vector<lfs_block_t> first = {v.lfs.pairs[0].blocks[0], v.lfs.pairs[0].blocks[1]};
    v.unmount();
    const std::vector<uint8_t> keep = v.bd.data();
    const size_t bs = v.bd.geometry().block_size;
    for (lfs_block_t b : first) {
        // Wipes one copy of the pair, so the mount has to rely on the other. Doing this for each
        // block in turn shows that either copy is complete on its own.
        std::fill_n(v.bd.data().begin() + static_cast<long>(b * bs), bs, 0x00);
        ASSERT_EQ(v.mount(), 0) << "tree block " << b << " wiped";
        EXPECT_EQ(readFile(fs(), (stem + "0").c_str()), "") << "tree block " << b << " wiped";
        lfs_info info;
        // The surviving copy must hold the removal as well as the earlier creates; a copy that
        // missed the last change would still list this file.
        EXPECT_EQ(lfs_stat(fs(), (stem + "1").c_str(), &info), LFS_ERR_NOENT) << "tree block " << b;
        v.unmount();
        // Puts the whole image back, so that the next round again has just one damaged copy.
        v.bd.data() = keep;
    }
    ASSERT_EQ(v.mount(), 0);
}

TEST_F(LfsApi, ListingSurvivesRemovalsDuringIteration) {
    // Enough entries that the removals compact the metadata mid-listing.
    std::vector<std::string> expectLeft;
    for (int i = 0; i < 14; i++) {
        const std::string name = "/f" + std::to_string(i) + (i % 2 ? ".cdm" : ".keep");
        ASSERT_EQ(writeFile(fs(), name.c_str(), pattern(10, i)), 0);
        // Drops the slash and adds the prefix that listDir uses, so the lists compare directly.
        // Even numbers stay and odd ones are removed, seven of each.
        if (i % 2 == 0) expectLeft.push_back("f:" + name.substr(1));
    }
    // listDir sorts by text, which puts f10.keep before f2.keep, unlike the order of creation.
    std::sort(expectLeft.begin(), expectLeft.end());
    // The first round removes the .cdm files while listing; the later rounds find only .keep files
    // and rewrite them.
    for (int round = 0; round < 3; round++) {
        lfs_dir_t d;
        ASSERT_EQ(lfs_dir_open(fs(), &d, "/"), 0);
        lfs_info info;
        int r;
        while ((r = lfs_dir_read(fs(), &d, &info)) > 0) {
            std::string n = info.name;
            if (n.size() > 4 && n.substr(n.size() - 4) == ".cdm") {
                ASSERT_EQ(lfs_remove(fs(), ("/" + n).c_str()), 0);
            } else if (info.type == LFS_TYPE_REG) {
                // Rewrites during the listing move entries too.
                ASSERT_EQ(writeFile(fs(), ("/" + n).c_str(), pattern(10, round)), 0);
            }
        }
        // The loop also stops on a negative result, so this tells a proper end of the listing from
        // an error in the middle of it.
        EXPECT_EQ(r, 0);
        ASSERT_EQ(lfs_dir_close(fs(), &d), 0);
    }
    EXPECT_EQ(listDir(fs(), "/"), expectLeft);
}

TEST(LfsLock, EveryCallTakesAndReleasesTheLock) {
    // Static because the callbacks are plain function pointers: a lambda converts to one only
    // without captures, so it cannot reach ordinary locals. The values outlive the test, hence the
    // explicit reset.
    static int depth, maxDepth, locks, unlocks;
    depth = maxDepth = locks = unlocks = 0;
    Volume v(smallGeometry());
    lfs_config c = v.bd.config();
    c.lock = [](const lfs_config *) {
        locks++;
        // Records how deeply the lock is nested. The check for 1 at the end shows that no call
        // takes it again while holding it, which would hang on a mutex that is not recursive.
        maxDepth = std::max(maxDepth, ++depth);
        return 0;
    };
    c.unlock = [](const lfs_config *) {
        unlocks++;
        depth--;
        return 0;
    };
    lfs_t fs;
    ASSERT_EQ(lfs_format(&fs, &c), 0);
    ASSERT_EQ(lfs_mount(&fs, &c), 0);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&fs, &f, "/a", LFS_O_RDWR | LFS_O_CREAT), 0);
    ASSERT_EQ(lfs_file_write(&fs, &f, "abc", 3), 3);
    ASSERT_EQ(lfs_file_seek(&fs, &f, 0, LFS_SEEK_SET), 0);
    char b[3];
    ASSERT_EQ(lfs_file_read(&fs, &f, b, 3), 3);
    ASSERT_EQ(lfs_file_close(&fs, &f), 0);
    ASSERT_EQ(lfs_mkdir(&fs, "/d"), 0);
    lfs_info info;
    ASSERT_EQ(lfs_stat(&fs, "/a", &info), 0);
    // A call that fails must release the lock too, so one error path is included in the count.
    EXPECT_EQ(lfs_remove(&fs, "/nope"), LFS_ERR_NOENT);
    ASSERT_GE(lfs_fs_size(&fs), 0);
    ASSERT_EQ(lfs_unmount(&fs), 0);
    // One for each call above, from format and mount through to unmount, including the remove that
    // fails.
    EXPECT_EQ(locks, 12);
    EXPECT_EQ(unlocks, locks);
    EXPECT_EQ(maxDepth, 1);
}

TEST(LfsVolumeA, LargeFileRandomReads) {
    Volume v(pageGeometry(512));
    v.format();
    ASSERT_EQ(v.mount(), 0);
    const std::string big = pattern(700 * 1024, 11);
    ASSERT_EQ(writeFile(&v.lfs, "/IRID-App.new", big), 0);
    // Reading after a remount makes the block lookup start from what is on flash and not from
    // anything kept since the write.
    v.remount();
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&v.lfs, &f, "/IRID-App.new", LFS_O_RDONLY), 0);
    EXPECT_EQ(lfs_file_size(&v.lfs, &f), static_cast<lfs_soff_t>(big.size()));
    std::mt19937 rng(5);
    for (int i = 0; i < 200; i++) {
        // Always below the size, so every read returns at least one byte; near the end it is
        // short, for example 100 bytes from offset 716700 of 716800.
        const lfs_off_t off = rng() % big.size();
        char buf[300];
        ASSERT_EQ(lfs_file_seek(&v.lfs, &f, static_cast<lfs_soff_t>(off), LFS_SEEK_SET),
                  static_cast<lfs_soff_t>(off));
        const lfs_ssize_t n = lfs_file_read(&v.lfs, &f, buf, sizeof buf);
        ASSERT_EQ(n, static_cast<lfs_ssize_t>(std::min<size_t>(sizeof buf, big.size() - off)));
        ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), big.substr(off, static_cast<size_t>(n)));
    }
    ASSERT_EQ(lfs_file_close(&v.lfs, &f), 0);
    // Blocks in use: the file's plus the two metadata pairs.
    const lfs_ssize_t blocks = lfs_fs_size(&v.lfs);
    // 716800 / 4096 = 175 blocks at the very least, plus 4 for metadata, gives 179. The upper
    // limit, 179 + 6 = 185, leaves a little room for blocks that hold fewer than 4096 bytes of
    // file data.
    EXPECT_GE(blocks, static_cast<lfs_ssize_t>(big.size() / 4096 + 4));
    EXPECT_LE(blocks, static_cast<lfs_ssize_t>(big.size() / 4000 + 6));
    EXPECT_EQ(v.bd.violations(), 0u);
}

} // namespace
