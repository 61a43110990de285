/*
 * Runs the flashfs command-line tool as a separate process and checks its exit code, its output
 * and the image file it leaves behind. The calls share nothing but w25q.img in the state
 * directory, so a test has to format a volume before it can store or read files. Several tests
 * change that image between calls, to plant a marker, a wrong size or a damaged entry, and then
 * look at how the tool reacts. The Provision tests skip the tool and call the flashimg library
 * directly, reading back through it what a new state directory holds.
 */
#include "../lfs/lfs_image_edit.h"
#include "flashimg.h"
#include "tool_run.h"

#include <json-c/json.h>

#include <algorithm>

namespace {

const std::string kFlashfs = FLASHFS_BIN;

class Flashfs : public ::testing::Test {
protected:
    // The arguments are pasted in unquoted so that one string can carry a command and its
    // operands. A path with a space in it would therefore be split.
    RunResult fs(const std::string &args) {
        return run(tmp, kFlashfs + " --state '" + tmp.path() + "' " + args);
    }
    // googletest builds a new fixture for each test, so every test starts with a directory of its
    // own and without an image.
    TempDir tmp;
};

// The 7 is odd, so each run of 256 bytes holds every byte value, NUL and newline included. The i /
// 256 term shifts each run by one: byte 0 is 0 and byte 256 is 1 (1793 mod 256). A 256-byte page
// that is swapped or repeated therefore shows up in a comparison.
std::string allBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 256);
    return s;
}

TEST_F(Flashfs, PutListCatGetRemoveRoundTrip) {
    ASSERT_EQ(fs("format").code, 0);
    EXPECT_EQ(std::filesystem::file_size(tmp / "w25q.img"), flashimg::kImageSize);
    RunResult ls = fs("ls");
    ASSERT_EQ(ls.code, 0) << ls.err;
    for (const char *d : {"cfg", "fw", "test", "device", "upload"}) {
        // The space before and the newline after tie the match to the whole name, so a longer name
        // that merely contains "fw" does not count.
        EXPECT_NE(ls.out.find(std::string(" ") + d + "\n"), std::string::npos) << ls.out;
    }

    const std::string data = allBytes(10000);
    spit(tmp / "local.bin", data);
    ASSERT_EQ(fs("put " + (tmp / "local.bin") + " /fw/L4-App.new").code, 0);
    ASSERT_EQ(fs("put " + (tmp / "local.bin") + " user.cfg").code, 0);
    spit(tmp / "small", "replaced");
    ASSERT_EQ(fs("put " + (tmp / "small") + " /user.cfg").code, 0); // replaces

    ls = fs("ls /fw");
    ASSERT_EQ(ls.code, 0);
    EXPECT_EQ(ls.out, "-      10000 L4-App.new\n");
    // 8 is the length of "replaced", so nothing of the 10000 bytes stored first under this name is
    // left.
    EXPECT_EQ(fs("ls /user.cfg").out, "-          8 user.cfg\n");

    RunResult cat = fs("cat /user.cfg");
    EXPECT_EQ(cat.code, 0);
    EXPECT_EQ(cat.out, "replaced");
    ASSERT_EQ(fs("get /fw/L4-App.new " + (tmp / "back.bin")).code, 0);
    EXPECT_EQ(slurp(tmp / "back.bin"), data);

    ASSERT_EQ(fs("rm /fw/L4-App.new").code, 0);
    EXPECT_NE(fs("cat /fw/L4-App.new").code, 0);
    EXPECT_EQ(fs("ls /fw").out, "");
    // The image is what the terminal mounts: check it through the library.
    std::string err;
    auto img = flashimg::Image::open(tmp.path(), false, err);
    ASSERT_TRUE(img) << err;
    ASSERT_EQ(img->mount(), 0);
    std::string got;
    ASSERT_EQ(img->readFile("/user.cfg", got), 0);
    EXPECT_EQ(got, "replaced");
}

TEST_F(Flashfs, LeavesTheFlashOutsideVolumeAAlone) {
    ASSERT_EQ(fs("format").code, 0);
    // The raw USB disk lives above volume A.
    std::string image = slurp(tmp / "w25q.img");
    const size_t disk = 0xC00000;
    // Five bytes replace five, which keeps the image at its exact size; the tool refuses an image
    // of any other size.
    image.replace(disk, 5, "MARK!");
    spit(tmp / "w25q.img", image);
    spit(tmp / "f", allBytes(50000));
    ASSERT_EQ(fs("put " + (tmp / "f") + " /big").code, 0);
    ASSERT_EQ(fs("rm /big").code, 0);
    EXPECT_EQ(slurp(tmp / "w25q.img").substr(disk, 5), "MARK!");
    EXPECT_EQ(std::filesystem::file_size(tmp / "w25q.img"), flashimg::kImageSize);
}

TEST_F(Flashfs, BadInputsGiveOneLineErrors) {
    // No image yet.
    RunResult r = fs("ls");
    EXPECT_ONE_LINE_ERROR(r, "flashfs: ");
    // A command that only reads must not create the image as a side effect.
    EXPECT_FALSE(std::filesystem::exists(tmp / "w25q.img"));
    // An image without a volume.
    spit(tmp / "w25q.img", std::string(flashimg::kImageSize, '\xff'));
    // The image has the full size and reads as erased flash, so it gets past the size check and
    // the failure comes from finding no volume.
    r = fs("ls");
    EXPECT_ONE_LINE_ERROR(r, "flashfs: ");
    EXPECT_NE(r.err.find("no file system"), std::string::npos) << r.err;

    ASSERT_EQ(fs("format").code, 0);
    spit(tmp / "local", "x");
    std::filesystem::create_directory(tmp / "adir");
    // The cases run in turn on one volume. Each must fail without changing it, because the later
    // cases and the listing further down rely on the same contents.
    const struct {
        std::string args;
        const char *contains;
    } cases[] = {
        {"cat /missing", "no such file"},
        {"get /missing " + (tmp / "out"), "no such file"},
        {"cat /cfg", "is a directory"},
        {"ls /missing", "no such file"},
        {"put " + (tmp / "missing") + " /x", "cannot read"},
        {"put " + (tmp / "adir") + " /x", "cannot read"},
        {"put " + (tmp / "local") + " /nodir/x", "no such file"},
        {"put " + (tmp / "local") + " /cfg", "is a directory"},
        {"rm /missing", "no such file"},
        {"rm /", "invalid"},
        {"put " + (tmp / "local") + " /" + std::string(300, 'n'), "too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        r = fs(c.args);
        EXPECT_ONE_LINE_ERROR(r, "flashfs: ");
        EXPECT_NE(r.err.find(c.contains), std::string::npos) << r.err;
    }
    ASSERT_EQ(fs("put " + (tmp / "local") + " /cfg/x").code, 0);
    // Output that cannot be written is a failure, not a success.
    if (std::filesystem::exists("/dev/full")) {
        // Every write to /dev/full fails for lack of space. The file holds one byte, which
        // buffered output may keep back until the final flush, so a tool that ignores the result
        // of that flush would exit with 0. The call returns a wait status, hence the macros that
        // take the exit code out of it.
        const int status = std::system(
            (kFlashfs + " --state '" + tmp.path() + "' cat /cfg/x >/dev/full 2>/dev/null").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
    // The directory now holds x, and littlefs does not remove a directory that is not empty.
    r = fs("rm /cfg");
    EXPECT_ONE_LINE_ERROR(r, "flashfs: ");
    // Usage errors.
    for (const std::string args : {"", "cat", "put onlyone", "bogus", "ls a b"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(fs(args).code, 2);
    }
    EXPECT_EQ(run(tmp, kFlashfs + " ls").code, 2); // no --state
    // Nothing of the failed calls reached the volume.
    EXPECT_EQ(fs("ls /cfg").out, "-          1 x\n");
    // The longest name the volume takes is usable.
    const std::string longest = "/" + std::string(LFS_NAME_MAX, 'n');
    // The leading slash is not part of the name, so this name has exactly LFS_NAME_MAX characters.
    ASSERT_EQ(fs("put " + (tmp / "local") + " " + longest).code, 0);
    EXPECT_EQ(fs("cat " + longest).out, "x");
}

// An image of the wrong size, or that is not a file, is refused with one
// line naming the expected size, and left exactly as it was: a short image
// is not erased flash, and a long one is not cut.
TEST_F(Flashfs, ImagesOfTheWrongSizeAreRefusedAndLeftAlone) {
    ASSERT_EQ(fs("format").code, 0);
    const std::string whole = slurp(tmp / "w25q.img");
    const std::string size = std::to_string(flashimg::kImageSize);
    // One image is 4096 bytes short, one is a single byte too long and one is empty.
    for (const std::string &image : {whole.substr(0, whole.size() - 4096), whole + "x", std::string()}) {
        SCOPED_TRACE(image.size());
        spit(tmp / "w25q.img", image);
        // Even format has to refuse: it does not repair or replace an image of the wrong size.
        for (const char *args : {"ls", "cat /device.cfg", "format"}) {
            SCOPED_TRACE(args);
            const RunResult r = fs(args);
            EXPECT_ONE_LINE_ERROR(r, "flashfs: ");
            EXPECT_NE(r.err.find("expected " + size + " bytes"), std::string::npos) << r.err;
            EXPECT_EQ(slurp(tmp / "w25q.img"), image);
        }
    }
    std::filesystem::remove(tmp / "w25q.img");
    std::filesystem::create_directory(tmp / "w25q.img");
    for (const char *args : {"ls", "format"}) {
        const RunResult r = fs(args);
        EXPECT_ONE_LINE_ERROR(r, "flashfs: ");
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "w25q.img"));
}

// A file entry that passes its checks but claims 0xFFFFFFFF bytes: listing
// and reading return at once, the file reads as corrupt and the rest reads.
TEST_F(Flashfs, AFileClaimingFourGigabytesIsCorruptAndTheRestReads) {
    ASSERT_EQ(fs("format").code, 0);
    spit(tmp / "local", allBytes(5000));
    ASSERT_EQ(fs("put " + (tmp / "local") + " /big.bin").code, 0);
    ASSERT_EQ(fs("put " + (tmp / "local") + " /keep.bin").code, 0);
    std::string image = slurp(tmp / "w25q.img");
    ASSERT_EQ(lfs_image::setEntrySize(reinterpret_cast<uint8_t *>(image.data()),
                                      {flashimg::kBlockSize, flashimg::kBlockCount, 256}, "big.bin",
                                      0xFFFFFFFFu),
              2);
    // The entry was changed only in the string in memory; the tool sees it once the string is
    // written back.
    spit(tmp / "w25q.img", image);
    // A hang shows as the time-out's exit code 124.
    const auto timed = [&](const std::string &args) {
        return run(tmp, "timeout 20 " + kFlashfs + " --state '" + tmp.path() + "' " + args);
    };
    RunResult r = timed("ls");
    EXPECT_EQ(r.code, 0) << r.err;
    // The size is printed as an unsigned number: 0xFFFFFFFF is 4294967295, not -1.
    EXPECT_NE(r.out.find("4294967295 big.bin"), std::string::npos) << r.out;
    r = timed("cat /big.bin");
    EXPECT_ONE_LINE_ERROR(r, "flashfs: ");
    EXPECT_NE(r.err.find("corrupt"), std::string::npos) << r.err;
    r = timed("cat /keep.bin");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, allBytes(5000));
    // Removal needs the directory entry and not the file's data, so the impossible size does not
    // stand in its way.
    EXPECT_EQ(timed("rm /big.bin").code, 0);
    EXPECT_EQ(timed("ls").out.find("big.bin"), std::string::npos);
}

TEST(Provision, NewStateDirHoldsTheFactoryDeviceConfiguration) {
    TempDir tmp;
    const std::string dir = tmp / "state";
    std::string err;
    // The directory does not exist yet, so the call has to create it as well as the image.
    ASSERT_TRUE(flashimg::provisionStateDir(dir, flashimg::kDefaultDeviceCfg, err)) << err;
    EXPECT_EQ(std::filesystem::file_size(dir + "/w25q.img"), flashimg::kImageSize);

    auto img = flashimg::Image::open(dir, false, err);
    ASSERT_TRUE(img) << err;
    ASSERT_EQ(img->mount(), 0);
    for (const char *d : flashimg::kFormatDirs) {
        flashimg::DirEntry e;
        ASSERT_EQ(img->stat(d, e), 0) << d;
        EXPECT_TRUE(e.dir);
    }
    std::string cfg, fac;
    ASSERT_EQ(img->readFile("/device.cfg", cfg), 0);
    ASSERT_EQ(img->readFile("/device.fac", fac), 0);
    EXPECT_EQ(cfg, flashimg::kDefaultDeviceCfg);
    EXPECT_EQ(fac, cfg);
    std::vector<flashimg::DirEntry> root;
    ASSERT_EQ(img->list("/", root), 0);
    // Five directories and two files make 7, so list must leave out the "." and ".." that littlefs
    // itself returns when a directory is read.
    EXPECT_EQ(root.size(), 7u); // the directories and the two files, nothing left over

    // The default is a device file the terminal can use.
    json_object *j = json_tokener_parse(cfg.c_str());
    ASSERT_TRUE(j);
    // Both pointers are borrowed from j and stay valid only until j is released at the end; they
    // must not be released themselves.
    json_object *names, *variant;
    ASSERT_TRUE(json_object_object_get_ex(j, "Tern3Names", &names));
    ASSERT_TRUE(json_object_is_type(names, json_type_array));
    EXPECT_EQ(json_object_array_length(names), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_TRUE(json_object_is_type(json_object_array_get_idx(names, i), json_type_string));
    }
    ASSERT_TRUE(json_object_object_get_ex(j, "Variant", &variant));
    EXPECT_TRUE(json_object_is_type(variant, json_type_string));
    json_object_put(j);
}

TEST(Provision, RefusesAnExistingImageAndBadConfiguration) {
    TempDir tmp;
    std::string err;
    // The directory is already there and this succeeds, so what the second call refuses is the
    // existing image and not the directory.
    ASSERT_TRUE(flashimg::provisionStateDir(tmp.path(), "{\"Variant\":\"A\"}", err)) << err;
    const std::string before = slurp(tmp / "w25q.img");
    EXPECT_FALSE(flashimg::provisionStateDir(tmp.path(), "{\"Variant\":\"B\"}", err));
    EXPECT_NE(err.find("exists"), std::string::npos) << err;
    // The two configurations differ, so an overwritten image would not compare equal.
    EXPECT_EQ(slurp(tmp / "w25q.img"), before);

    // These are empty text, an object cut short, an array where an object is needed, and a
    // complete object with text after it, which a parser that stops at the first value would
    // accept.
    for (const char *bad : {"", "{\"Variant\": ", "[1,2]", "{} trailing"}) {
        SCOPED_TRACE(bad);
        const std::string dir = tmp / "other";
        EXPECT_FALSE(flashimg::provisionStateDir(dir, bad, err));
        EXPECT_FALSE(std::filesystem::exists(dir + "/w25q.img"));
    }
}

} // namespace
