// A terminal booted by terminal-sim on a state directory that a failing
// flash, a crash or a user has damaged: images of the wrong size are refused
// as they stand, flipped metadata bits never cost the volume, an impossible
// file entry does not stop the start, and state that cannot be saved is
// reported.
#include "../lfs/lfs_image_edit.h"
#include "flashimg.h"
#include "tool_run.h"

#include <algorithm>

namespace {

const std::string kSim = TERMINAL_SIM_BIN;
const std::string kFlashfs = FLASHFS_BIN;

class TerminalState : public ::testing::Test {
protected:
    // A run of the script on the state directory, ended by a time-out (exit
    // code 124) if it hangs.
    RunResult sim(const std::string &script) {
        spit(tmp / "run.scn", script);
        return run(tmp, "timeout 120 " + kSim + " --script '" + (tmp / "run.scn") + "' --state '" +
                            state() + "'");
    }
    RunResult boots() { return sim(kBoot); }
    std::string state() const { return tmp / "state"; }
    std::string image() const { return state() + "/w25q.img"; }
    std::string cat(const std::string &path) {
        return run(tmp, kFlashfs + " --state '" + state() + "' cat " + path).out;
    }

    static constexpr const char *kBoot =
        "expect Quenmar Orbita within 60s\nsend AT+CGMI\\r\nexpect OK within 2s\n";
    TempDir tmp;
};

TEST_F(TerminalState, ImagesOfTheWrongSizeOrNotFilesEndTheRunUntouched) {
    ASSERT_EQ(boots().code, 0);
    const std::string whole = slurp(image());
    const std::string flash = slurp(state() + "/flash.bin");
    const struct {
        std::string file, contents, says;
    } cases[] = {
        {"w25q.img", whole.substr(0, 8 * 1024 * 1024), "expected 16777216 bytes"},
        {"w25q.img", whole + std::string(4096, '\xff'), "expected 16777216 bytes"},
        {"w25q.img", "", "expected 16777216 bytes"},
        {"flash.bin", flash.substr(0, 4096), "expected 2097152 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + " of " + std::to_string(c.contents.size()) + " bytes");
        spit(state() + "/" + c.file, c.contents);
        // An expectation the run would otherwise wait out for ten minutes.
        const RunResult r = sim("expect NEVER within 600s\n");
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("terminal-sim: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(slurp(state() + "/" + c.file), c.contents);
        spit(image(), whole);
        spit(state() + "/flash.bin", flash);
    }
    std::filesystem::remove(image());
    std::filesystem::create_directory(image());
    const RunResult r = sim("expect NEVER within 600s\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(image()));
}

// A few full boots on single flipped bits of the metadata blocks (the
// in-process sweep of the file system covers every bit): the terminal
// starts without formatting and its files are whole.
TEST_F(TerminalState, FlippedMetadataBitsNeverFormatTheVolume) {
    ASSERT_EQ(boots().code, 0);
    // A user configuration of the user's own, stored as a terminal in
    // service holds it, and a start that reads it.
    spit(tmp / "user.cfg", R"({"BLE": {"Enabled": false, "connectionTimeout": 600}})");
    ASSERT_EQ(run(tmp, kFlashfs + " --state '" + state() + "' put '" + (tmp / "user.cfg") + "' /user.cfg")
                  .code,
              0);
    ASSERT_EQ(boots().code, 0);
    const std::string device = cat("/device.cfg"), user = cat("/user.cfg");
    ASSERT_FALSE(device.empty());
    ASSERT_FALSE(user.empty());
    const std::string pristine = slurp(image());
    // Byte 20 of block 0 (the superblock record), and a spread over both
    // copies of the anchor and the first tree blocks.
    const size_t flips[][2] = {{20, 0}, {4096 + 20, 3}, {9, 5}, {4096 + 40, 1},
                               {2 * 4096 + 30, 2}, {3 * 4096 + 300, 6}, {2 * 4096 + 8, 7}};
    for (const auto &f : flips) {
        SCOPED_TRACE("byte " + std::to_string(f[0]) + " bit " + std::to_string(f[1]));
        std::string img = pristine;
        img[f[0]] = static_cast<char>(img[f[0]] ^ (1 << f[1]));
        spit(image(), img);
        const RunResult r = boots();
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(cat("/device.cfg"), device);
        EXPECT_EQ(cat("/user.cfg"), user);
    }
}

// A root file whose entry claims 0xFFFFFFFF bytes: the terminal starts and
// answers; the other files stay.
TEST_F(TerminalState, AFileClaimingFourGigabytesDoesNotStopTheStart) {
    ASSERT_EQ(boots().code, 0);
    spit(tmp / "local", std::string(3000, 'b'));
    ASSERT_EQ(run(tmp, kFlashfs + " --state '" + state() + "' put '" + (tmp / "local") + "' /big.bin")
                  .code,
              0);
    const std::string device = cat("/device.cfg");
    std::string img = slurp(image());
    ASSERT_EQ(lfs_image::setEntrySize(reinterpret_cast<uint8_t *>(img.data()),
                                      {flashimg::kBlockSize, flashimg::kBlockCount, 256}, "big.bin",
                                      0xFFFFFFFFu),
              2);
    spit(image(), img);
    const RunResult r = boots();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(cat("/device.cfg"), device);
}

TEST_F(TerminalState, StateThatCannotBeSavedIsReported) {
    ASSERT_EQ(boots().code, 0);
    std::filesystem::remove(state() + "/world-clock");
    std::filesystem::create_directory(state() + "/world-clock");
    const RunResult r = boots();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("cannot save '" + state() + "/world-clock'"), std::string::npos) << r.err;
}

} // namespace
