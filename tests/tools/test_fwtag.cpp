/*
 * Runs the fwtag command-line tool on small files in a temporary directory and checks the tagged
 * file it makes, its verdict on damaged copies and its error messages. The fixture makes one
 * tagged file before each test and keeps its bytes in memory. The tests take that copy apart word
 * by word, or change it and write it out again for the tool to judge.
 */
#include "tool_run.h"

#include <algorithm>
#include <cstdint>

namespace {

const std::string kFwtag = FWTAG_BIN;

// Reads four bytes as a little-endian number, starting from the highest: 88 13 00 00 gives 0x1388,
// which is 5000. The cast keeps bytes from 0x80 up from being sign-extended over the higher bits.
// The caller must make sure that off + 3 lies inside the string.
std::uint32_t word(const std::string &b, size_t off) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
    return v;
}

std::string payload(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

// Adds the bytes from `from` up to but not including `to`, each as 0 to 255.
std::uint32_t byteSum(const std::string &s, size_t from, size_t to) {
    std::uint32_t sum = 0;
    for (size_t i = from; i < to; i++) sum += static_cast<unsigned char>(s[i]);
    return sum;
}

class Fwtag : public ::testing::Test {
protected:
    void SetUp() override {
        spit(tmp / "payload", payload(5000));
        RunResult r = run(tmp, kFwtag + " make --type 10 --version 2.11.300 " + (tmp / "payload") +
                                   " " + (tmp / "tagged"));
        // A fatal failure here makes googletest skip the test body, so no test works on an empty
        // `tagged`.
        ASSERT_EQ(r.code, 0) << r.err;
        tagged = slurp(tmp / "tagged");
    }
    TempDir tmp;
    std::string tagged;
};

TEST_F(Fwtag, MakeWritesTheTerminalsTagLayout) {
    ASSERT_EQ(tagged.size(), 1024u + 5000u);
    const std::string body = payload(5000);
    EXPECT_EQ(tagged.substr(1024), body);
    EXPECT_EQ(word(tagged, 0), 10u);
    EXPECT_EQ(word(tagged, 8), 5000u);
    EXPECT_EQ(word(tagged, 16), 5000u);
    // Length and byte sum are stored twice, at 8 and 12 and again at 16 and 20.
    EXPECT_EQ(word(tagged, 12), byteSum(body, 0, body.size()));
    EXPECT_EQ(word(tagged, 20), byteSum(body, 0, body.size()));
    EXPECT_EQ(word(tagged, 24), 2u);
    EXPECT_EQ(word(tagged, 28), 11u);
    EXPECT_EQ(word(tagged, 32), 300u);
    // The tag's own sum covers the 36 bytes before it and so leaves itself out.
    EXPECT_EQ(word(tagged, 36), byteSum(tagged, 0, 36));

    RunResult r = run(tmp, kFwtag + " show " + (tmp / "tagged"));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("10 (modem firmware)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2.11.300"), std::string::npos) << r.out;
    // The search is case-sensitive, so "NOT SOUND" does not satisfy it.
    EXPECT_NE(r.out.find("sound"), std::string::npos) << r.out;
}

TEST_F(Fwtag, ShowDetectsAnyDamage) {
    const struct {
        const char *what;
        size_t offset; // byte changed
    } damage[] = {
        {"payload byte", 1024 + 4321},
        {"last payload byte", 1024 + 4999},
        {"version in the tag", 28},
        {"second length copy", 16},
        {"tag checksum", 36},
    };
    for (const auto &d : damage) {
        std::string bad = tagged;
        // Flipping the lowest bit changes the byte by exactly one, so a byte sum over it must
        // change too. The length copy, for example, goes from 5000 to 5001.
        bad[d.offset] = static_cast<char>(bad[d.offset] ^ 0x01);
        spit(tmp / "bad", bad);
        RunResult r = run(tmp, kFwtag + " show " + (tmp / "bad"));
        EXPECT_EQ(r.code, 1) << d.what;
        EXPECT_NE(r.out.find("NOT SOUND"), std::string::npos) << d.what;
    }
    // A payload cut short or grown no longer matches the tag's length.
    spit(tmp / "bad", tagged.substr(0, tagged.size() - 1));
    EXPECT_EQ(run(tmp, kFwtag + " show " + (tmp / "bad")).code, 1);
    spit(tmp / "bad", tagged + "x");
    EXPECT_EQ(run(tmp, kFwtag + " show " + (tmp / "bad")).code, 1);
}

TEST_F(Fwtag, BadInputsGiveOneLineErrors) {
    // One byte less than the 1024-byte tag.
    spit(tmp / "short", std::string(1023, 'x'));
    std::filesystem::create_directory(tmp / "adir");
    const std::string p = tmp / "payload", o = tmp / "out";
    const struct {
        std::string args;
        const char *prefix;
    } cases[] = {
        {"show " + (tmp / "short"), "fwtag: "},
        {"show " + (tmp / "missing"), "fwtag: "},
        {"show " + (tmp / "adir"), "fwtag: "},
        {"make --type 10 --version 1.2.3 " + (tmp / "adir") + " " + o, "fwtag: "},
        {"make --type 10 --version 1.2 " + p + " " + o, "fwtag: "},
        {"make --type 10 --version 1.2.x " + p + " " + o, "fwtag: "},
        {"make --type 10 --version 1.2.99999999999 " + p + " " + o, "fwtag: "},
        {"make --type -3 --version 1.2.3 " + p + " " + o, "fwtag: "},
        {"make --type 10 --version 1.2.3 " + (tmp / "missing") + " " + o, "fwtag: "},
        {"make --type 10 --version 1.2.3 " + p + " " + (tmp / "no/dir/out"), "fwtag: "},
        {"make --version 1.2.3 " + p + " " + o, "usage: "},
        {"frobnicate", "usage: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = run(tmp, kFwtag + " " + c.args);
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
        // Only the tool's own errors must fit on one line; a usage text may be longer.
        if (std::string(c.prefix) == "fwtag: ") {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
    // None of the failed calls may leave an output file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(o));
}

} // namespace
