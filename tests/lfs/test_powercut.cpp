// Power cut at every program and erase of an operation: the volume mounts
// afterwards and every file holds its old or its new contents.
#include "lfs_test_util.h"

#include <functional>
#include <map>
#include <random>

namespace {

// Runs filesystem operations on a RAM block device that dies at a chosen program or erase, then
// remounts and compares what is readable with the states allowed. The parameterized tests hand a
// prepare, an act and a check step to one sweep, which replays the act from the same saved image
// with the cut one operation later each round. The fuzz tests keep one volume alive instead and
// track it with an in-memory model that follows whichever outcome the cut left. In both, the dead
// device is dropped, restored and mounted again before anything is read.
struct CutCase {
    const char *name;
    RamBd::Geometry geometry;
    bool eraseCutKeepsHead;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CutCase; failures then show the case name instead of raw bytes.
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

// The acts return nothing, because a cut makes their calls fail at an arbitrary point; only the
// contents found after remounting decide the result.
class LfsPowerCut : public ::testing::TestWithParam<CutCase> {
protected:
    using Step = std::function<void(lfs_t *)>;
    using Check = std::function<void(lfs_t *)>;

    // prepare runs once on a fresh volume; act is then cut at each of its
    // programs and erases in turn; check runs after remounting.
    void sweep(const Step &prepare, const Step &act, const Check &check) {
        Volume v(GetParam().geometry);
        v.bd.setEraseCutKeepsHead(GetParam().eraseCutKeepsHead);
        v.format();
        ASSERT_EQ(v.mount(), 0);
        prepare(&v.lfs);
        v.unmount();
        // Taken after unmounting, so that each round starts from the same bytes and operation n
        // falls at the same place in the act as in the counting run.
        const std::vector<uint8_t> before = v.bd.data();

        // A full run counts the operations to cut at.
        ASSERT_EQ(v.mount(), 0);
        v.bd.cutAfter(0);
        act(&v.lfs);
        // Read before the remount, so that only the act is counted and not what remounting and
        // checking do to the device.
        const uint64_t total = v.bd.ops();
        v.remount();
        check(&v.lfs);
        v.unmount();
        // An act that writes nothing would leave the loop below without a round and let the test
        // pass untested.
        ASSERT_GT(total, 0u);

        for (uint64_t n = 1; n <= total; n++) {
            SCOPED_TRACE("cut at operation " + std::to_string(n) + " of " + std::to_string(total));
            v.bd.data() = before;
            ASSERT_EQ(v.mount(), 0);
            v.bd.cutAfter(n);
            act(&v.lfs);
            // As n never exceeds the counted total, the act must run into its cut; a live device
            // here means the replay went differently from the counting run.
            ASSERT_TRUE(v.bd.dead());
            v.drop();
            v.bd.restore();
            ASSERT_EQ(v.mount(), 0);
            check(&v.lfs);
            // A fatal assertion inside check returns only from check, so the sweep has to look for
            // it here; EXPECT failures let the remaining cuts run.
            if (HasFatalFailure()) return;
            // The volume takes new writes after the cut and keeps them.
            ASSERT_EQ(writeFile(&v.lfs, "/after", pattern(700, static_cast<uint32_t>(n))), 0);
            ASSERT_EQ(writeFile(&v.lfs, "/appLog.log", "x\r\n",
                                LFS_O_WRONLY | LFS_O_CREAT | LFS_O_APPEND),
                      0);
            v.remount();
            ASSERT_EQ(readFile(&v.lfs, "/after"), pattern(700, static_cast<uint32_t>(n)));
            ASSERT_EQ(v.bd.violations(), 0u);
            v.unmount();
        }
    }
};

// A missing file is never an allowed outcome here; callers that accept absence test for it
// themselves.
bool isOneOf(const std::optional<std::string> &got, std::initializer_list<std::string> allowed) {
    if (!got) return false;
    for (const auto &a : allowed) {
        if (*got == a) return true;
    }
    return false;
}

// Both configurations are made with the same length, so a mix of old and new has to show in the
// comparison of contents, not in the size.
const std::string kOldCfg = pattern(2048, 1);
const std::string kNewCfg = pattern(2048, 2);
const std::string kDevice = pattern(300, 3);
const std::string kLog = pattern(10 * 1024, 4);

// Depends on i alone, so that a check can rebuild the exact bytes an earlier append wrote.
std::string logLine(int i) { return "1765000000, " + std::to_string(i) + ", " + pattern(40, i) + "\r\n"; }

void appendLine(lfs_t *lfs, int i) {
    writeFile(lfs, "/appLog.log", logLine(i), LFS_O_RDWR | LFS_O_CREAT | LFS_O_APPEND);
}

void prepareFiles(lfs_t *lfs) {
    for (const char *d : {"/cfg", "/fw", "/test", "/device", "/upload"}) ASSERT_EQ(lfs_mkdir(lfs, d), 0);
    ASSERT_EQ(writeFile(lfs, "/user.cfg", kOldCfg), 0);
    ASSERT_EQ(writeFile(lfs, "/device.cfg", kDevice), 0);
    ASSERT_EQ(writeFile(lfs, "/appLog.log", kLog), 0);
}

// For acts that leave these entries alone. The series test removes /device.cfg and therefore does
// not call it.
void untouched(lfs_t *lfs) {
    EXPECT_EQ(readFile(lfs, "/device.cfg"), kDevice);
    EXPECT_EQ(listDir(lfs, "/cfg"), std::vector<std::string>{});
    lfs_info info;
    EXPECT_EQ(lfs_stat(lfs, "/upload", &info), 0);
}

TEST_P(LfsPowerCut, RewriteOfAConfigurationFile) {
    sweep(prepareFiles,
          [](lfs_t *lfs) { writeFile(lfs, "/user.cfg", kNewCfg); },
          [](lfs_t *lfs) {
              EXPECT_TRUE(isOneOf(readFile(lfs, "/user.cfg"), {kOldCfg, kNewCfg}));
              // value_or turns a missing log into a plain mismatch, where dereferencing an empty
              // optional would be undefined.
              EXPECT_EQ(readFile(lfs, "/appLog.log").value_or("?").substr(0, kLog.size()), kLog);
              untouched(lfs);
          });
}

void replaceByRename(lfs_t *lfs) {
    // The rename depends on a successful write, so a temporary file whose write reported an error
    // never replaces the configuration.
    if (writeFile(lfs, "/user.tmp", kNewCfg) == 0) lfs_rename(lfs, "/user.tmp", "/user.cfg");
}

void replacedOrNot(lfs_t *lfs) {
    auto cfg = readFile(lfs, "/user.cfg");
    EXPECT_TRUE(isOneOf(cfg, {kOldCfg, kNewCfg}));
    // Never both names for the new contents, never neither.
    auto tmp = readFile(lfs, "/user.tmp");
    // New contents under the final name mean the rename took effect, so the temporary name must be
    // gone in that same state.
    if (cfg == kNewCfg) {
        EXPECT_EQ(tmp, std::nullopt);
    }
    // With the old configuration still in place, the temporary file may be absent, created but
    // still empty, or complete; a partial one fails.
    if (tmp) {
        EXPECT_TRUE(isOneOf(tmp, {"", kNewCfg}));
    }
    untouched(lfs);
}

TEST_P(LfsPowerCut, ReplaceByRename) { sweep(prepareFiles, replaceByRename, replacedOrNot); }

TEST_P(LfsPowerCut, AppendOfALogLine) {
    sweep(prepareFiles, [](lfs_t *lfs) { appendLine(lfs, 0); },
          [](lfs_t *lfs) {
              EXPECT_TRUE(isOneOf(readFile(lfs, "/appLog.log"), {kLog, kLog + logLine(0)}));
              EXPECT_EQ(readFile(lfs, "/user.cfg"), kOldCfg);
              untouched(lfs);
          });
}

// Long enough to fill and compact the metadata and, with few block cycles,
// to move it to new blocks.
TEST_P(LfsPowerCut, SeriesOfAppendsAndRewrites) {
    constexpr int kLines = 24;
    sweep(prepareFiles,
          [](lfs_t *lfs) {
              for (int i = 0; i < kLines; i++) {
                  appendLine(lfs, i);
                  // Holds for i = 5, 11, 17 and 23, which gives the seeds 105, 111, 117 and 123
                  // that the check lists.
                  if (i % 6 == 5) writeFile(lfs, "/user.cfg", pattern(2048, 100 + i));
              }
              lfs_remove(lfs, "/device.cfg");
          },
          [](lfs_t *lfs) {
              auto log = readFile(lfs, "/appLog.log");
              ASSERT_TRUE(log.has_value());
              std::string expect = kLog;
              int lines = 0;
              bool match = *log == expect;
              // Grows the expected log line by line until it equals the file. A cut after three
              // appends matches at lines = 3; a torn or skipped line never matches, and the loop
              // ends at kLines.
              while (!match && lines < kLines) {
                  expect += logLine(lines++);
                  match = *log == expect;
              }
              EXPECT_TRUE(match) << "log of " << log->size() << " bytes is no prefix";
              std::initializer_list<std::string> cfgs = {kOldCfg,
                                                         pattern(2048, 105),
                                                         pattern(2048, 111),
                                                         pattern(2048, 117),
                                                         pattern(2048, 123)};
              EXPECT_TRUE(isOneOf(readFile(lfs, "/user.cfg"), cfgs));
              auto dev = readFile(lfs, "/device.cfg");
              EXPECT_TRUE(!dev || *dev == kDevice);
          });
}

// More entries than one metadata block holds, so that the tree is a chain
// of pairs: the configuration file sits in the first pair, its temporary
// copy in the last, and the replace spans both.
std::string filler(int i) { return "/" + std::to_string(i) + std::string(90, 'q'); }
// Names of 91 or 92 bytes make 3670 bytes of names for 40 files; prepareMany asserts that this
// really takes more than one pair.
constexpr int kFillers = 40;

void prepareMany(lfs_t *lfs) {
    prepareFiles(lfs);
    for (int i = 0; i < kFillers; i++) ASSERT_EQ(writeFile(lfs, filler(i).c_str(), ""), 0);
    ASSERT_GT(lfs->npairs, 1u);
}

void fillersThere(lfs_t *lfs) {
    for (int i = 0; i < kFillers; i++) EXPECT_EQ(readFile(lfs, filler(i).c_str()), "") << i;
}

TEST_P(LfsPowerCut, ReplaceByRenameAcrossPairs) {
    sweep(prepareMany, replaceByRename,
          [](lfs_t *lfs) {
              replacedOrNot(lfs);
              fillersThere(lfs);
              // The listing agrees with the lookups: no name twice.
              auto names = listDir(lfs, "/");
              // adjacent_find sees only neighbours, so this relies on listDir returning equal
              // names next to each other.
              EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
          });
}

// Creates that split pairs, removals that empty and drop them.
TEST_P(LfsPowerCut, CreatesAndRemovalsThatSplitAndDropPairs) {
    sweep(prepareMany,
          [](lfs_t *lfs) {
              for (int i = kFillers; i < kFillers + 12; i++) writeFile(lfs, filler(i).c_str(), "n");
              // Runs from 51 down to 20, so it removes the 12 new files first and then 20 of the
              // prepared ones; 0 to 19 must survive any cut.
              for (int i = kFillers + 11; i >= 20; i--) lfs_remove(lfs, filler(i).c_str());
          },
          [](lfs_t *lfs) {
              for (int i = 0; i < 20; i++) EXPECT_EQ(readFile(lfs, filler(i).c_str()), "") << i;
              for (int i = 20; i < kFillers; i++) {
                  auto got = readFile(lfs, filler(i).c_str());
                  EXPECT_TRUE(!got || *got == "") << i;
              }
              for (int i = kFillers; i < kFillers + 12; i++) {
                  auto got = readFile(lfs, filler(i).c_str());
                  // Three states are possible: not created or already removed, created without
                  // contents yet, or complete.
                  EXPECT_TRUE(!got || *got == "" || *got == "n") << i;
              }
              EXPECT_EQ(readFile(lfs, "/user.cfg"), kOldCfg);
              untouched(lfs);
          });
}

RamBd::Geometry fewCycles() {
    RamBd::Geometry g = smallGeometry();
    g.block_cycles = 3;
    return g;
}

// Each parameterized test runs once per device. The last argument supplies the test name suffix,
// which GoogleTest requires to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Devices, LfsPowerCut,
                         ::testing::Values(CutCase{"SmallPages", smallGeometry(), false},
                                           CutCase{"SmallPagesKeepHead", fewCycles(), true},
                                           CutCase{"VolumeAPages", pageGeometry(), false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Random operations, each cut at a random program or erase: after the cut
// the operation happened entirely or not at all, and nothing else changed.
// With fillers, the volume holds more entries than one metadata block, and
// some of the operated paths sit in other pairs than the rest.
void randomCuts(int fillers, int minCuts) {
    RamBd::Geometry g = smallGeometry();
    g.block_cycles = 4;
    Volume v(g);
    v.format();
    ASSERT_EQ(v.mount(), 0);
    ASSERT_EQ(lfs_mkdir(&v.lfs, "/cfg"), 0);
    // The fixed seed repeats the same choices on each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(77);
    using State = std::map<std::string, std::string>;
    State model;
    std::vector<std::string> paths = {"/a", "/b", "/c", "/cfg/d", "/cfg/e"};
    for (int i = 0; i < fillers; i++) {
        const std::string name = (i % 3 ? "/" : "/cfg/") + std::to_string(i) + std::string(30, 'f');
        ASSERT_EQ(writeFile(&v.lfs, name.c_str(), ""), 0);
        model[name] = "";
        // With 48 fillers, 0, 8, 16, 24, 32 and 40 join the five base paths; the others are never
        // operated on and must stay as they are.
        if (i % 8 == 0) paths.push_back(name);
    }
    if (fillers) {
        ASSERT_GT(v.lfs.npairs, 2u);
    }
    int cuts = 0;
    for (int step = 0; step < 1000; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::string p = paths[rng() % paths.size()];
        const std::string q = paths[rng() % paths.size()];
        const int kind = static_cast<int>(rng() % 4);
        // At least one byte, up to 80 for an append and 1400 for a rewrite, so an empty file can
        // never pass for a finished write.
        const std::string data = pattern(rng() % (kind == 1 ? 80 : 1400) + 1, static_cast<uint32_t>(step));
        State after = model;
        if (kind == 0) {
            after[p] = data;
        } else if (kind == 1) {
            // An absent key starts as an empty string, which matches an append that creates its
            // file.
            after[p] += data;
        } else if (kind == 2 && model.count(p) && p != q) {
            after.erase(p);
            after[q] = model[p];
        } else if (kind == 3 && model.count(p)) {
            after.erase(p);
        } else {
            // Renaming or removing a missing file, or renaming a file to itself, changes nothing
            // in the model, so the step is skipped.
            continue;
        }
        v.bd.cutAfter(rng() % 30 + 1);
        int err = 0;
        if (kind == 0) err = writeFile(&v.lfs, p.c_str(), data);
        if (kind == 1) err = writeFile(&v.lfs, p.c_str(), data, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_APPEND);
        if (kind == 2) err = lfs_rename(&v.lfs, p.c_str(), q.c_str());
        if (kind == 3) err = lfs_remove(&v.lfs, p.c_str());
        // The operation ended before its cut was due, so it must have succeeded; the volume stays
        // mounted and the model takes the full result.
        if (!v.bd.dead()) {
            v.bd.restore();
            ASSERT_EQ(err, 0);
            model = after;
            continue;
        }
        cuts++;
        v.drop();
        v.bd.restore();
        ASSERT_EQ(v.mount(), 0);
        State seen;
        for (const auto &path : paths) {
            if (auto got = readFile(&v.lfs, path.c_str())) seen[path] = *got;
        }
        // Adds the fillers that are not in paths; names found in both loops just overwrite the
        // same key.
        for (const auto &[path, data] : model) {
            if (auto got = readFile(&v.lfs, path.c_str())) seen[path] = *got;
        }
        // A file created by the cut operation may remain, empty.
        State createdEmpty = model;
        // Only for a file that did not exist before. An existing file found empty after a cut
        // rewrite matches none of the three states unless it was empty already.
        if ((kind == 0 || kind == 1) && !model.count(p)) createdEmpty[p] = "";
        ASSERT_TRUE(seen == model || seen == after || seen == createdEmpty)
            << "kind " << kind << " " << p << " " << q;
        // Catches entries that no lookup asked for. With just the 48 fillers, the root lists 32
        // files and /cfg, and /cfg lists 16: 49 entries for 48 files.
        size_t listed = listDir(&v.lfs, "/").size() + listDir(&v.lfs, "/cfg").size();
        ASSERT_EQ(listed, seen.size() + 1); // and the directory /cfg itself
        // The next step builds on the outcome actually found, including an empty file left behind.
        model = seen;
    }
    // Skipped steps and operations that outrun their cut prove nothing about power loss, so a
    // minimum of real cuts is required.
    EXPECT_GT(cuts, minCuts);
    EXPECT_EQ(v.bd.violations(), 0u);
}

TEST(LfsPowerCutFuzz, RandomOperationsAreAllOrNothing) { randomCuts(0, 150); }

TEST(LfsPowerCutFuzz, RandomOperationsAmongMoreFilesThanOneBlockHolds) { randomCuts(48, 150); }

} // namespace
