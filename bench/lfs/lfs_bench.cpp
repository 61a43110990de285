// Reads, programs and erases per operation over a RAM device with volume
// A's geometry (4096-byte blocks, 3072 of them, 256-byte pages and caches,
// 64-byte lookahead, 75000 block cycles).
#include "lfs.h"
#include "lfs_rambd.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

std::string text(size_t n, char seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
    return s;
}

struct VolumeA {
    RamBd bd{RamBd::Geometry{}};
    lfs_t lfs{};
    VolumeA() {
        lfs_format(&lfs, &bd.config());
        lfs_mount(&lfs, &bd.config());
        for (const char *d : {"/cfg", "/fw", "/test", "/device", "/upload"}) lfs_mkdir(&lfs, d);
        // A few files as on a terminal in service.
        write("/device.cfg", text(400, 1), LFS_O_TRUNC);
        write("/device.fac", text(400, 1), LFS_O_TRUNC);
        write("/user.fac", text(2048, 2), LFS_O_TRUNC);
        write("/kalman.cfg", text(600, 3), LFS_O_TRUNC);
    }
    ~VolumeA() { lfs_unmount(&lfs); }
    void write(const char *path, const std::string &data, int extra) {
        lfs_file_t f;
        if (lfs_file_open(&lfs, &f, path, LFS_O_WRONLY | LFS_O_CREAT | extra) != 0) return;
        lfs_file_write(&lfs, &f, data.data(), static_cast<lfs_size_t>(data.size()));
        lfs_file_close(&lfs, &f);
    }
};

struct Totals {
    RamBd::Counters sum;
    void add(const RamBd::Counters &c) {
        sum.reads += c.reads;
        sum.progs += c.progs;
        sum.erases += c.erases;
        sum.bytesRead += c.bytesRead;
        sum.bytesProgrammed += c.bytesProgrammed;
    }
    void report(benchmark::State &state) const {
        const double n = static_cast<double>(state.iterations());
        state.counters["reads"] = static_cast<double>(sum.reads) / n;
        state.counters["progs"] = static_cast<double>(sum.progs) / n;
        state.counters["erases"] = static_cast<double>(sum.erases) / n;
        state.counters["KiB_read"] = static_cast<double>(sum.bytesRead) / n / 1024;
        state.counters["KiB_prog"] = static_cast<double>(sum.bytesProgrammed) / n / 1024;
    }
};

// Rewrites of a 2 KB configuration file (open with truncate, write, close).
void rewrite2K(benchmark::State &state, VolumeA &v) {
    const std::string a = text(2048, 4), b = text(2048, 5);
    v.write("/user.cfg", a, LFS_O_TRUNC);
    Totals t;
    bool flip = false;
    for (auto _ : state) {
        v.bd.resetCounters();
        v.write("/user.cfg", flip ? a : b, LFS_O_TRUNC);
        t.add(v.bd.counters());
        flip = !flip;
    }
    t.report(state);
}

// Mounts of the volume as it stands.
void mounts(benchmark::State &state, VolumeA &v) {
    lfs_unmount(&v.lfs);
    Totals t;
    for (auto _ : state) {
        v.bd.resetCounters();
        lfs_mount(&v.lfs, &v.bd.config());
        t.add(v.bd.counters());
        lfs_unmount(&v.lfs);
    }
    lfs_mount(&v.lfs, &v.bd.config());
    t.report(state);
}

void BM_Rewrite2K(benchmark::State &state) {
    VolumeA v;
    rewrite2K(state, v);
}
BENCHMARK(BM_Rewrite2K);

int addFiles(VolumeA &v, int n);

// Replace through a temporary file and a rename, the pattern that keeps a
// configuration whole across power cuts; with others, that many files are
// made after the configuration, so that it and its temporary copy sit in
// different metadata pairs.
void replace2K(benchmark::State &state, int others) {
    VolumeA v;
    const std::string a = text(2048, 4);
    v.write("/user.cfg", a, LFS_O_TRUNC);
    const int made = addFiles(v, others);
    Totals t;
    for (auto _ : state) {
        v.bd.resetCounters();
        v.write("/user.tmp", a, LFS_O_TRUNC);
        lfs_rename(&v.lfs, "/user.tmp", "/user.cfg");
        t.add(v.bd.counters());
    }
    t.report(state);
    if (others) state.counters["files"] = made;
}

void BM_Replace2KByRename(benchmark::State &state) { replace2K(state, 0); }
BENCHMARK(BM_Replace2KByRename);

// One 60-byte log line appended (open, write, close) to a file of the
// argument's size in KiB, as the application log does.
void BM_AppendLine(benchmark::State &state) {
    VolumeA v;
    const std::string base = text(static_cast<size_t>(state.range(0)) * 1024, 6);
    const std::string line = "1765000000, 123456, " + text(38, 7) + "\r\n";
    v.write("/appLog.log", base, LFS_O_TRUNC);
    Totals t;
    int n = 0;
    for (auto _ : state) {
        if (++n % 256 == 0) {
            // Keep the file near 100 KB.
            state.PauseTiming();
            v.write("/appLog.log", base, LFS_O_TRUNC);
            state.ResumeTiming();
        }
        v.bd.resetCounters();
        v.write("/appLog.log", line, LFS_O_APPEND);
        t.add(v.bd.counters());
    }
    t.report(state);
}
BENCHMARK(BM_AppendLine)->Arg(100)->Arg(1000);

// Reading the 2 KB configuration file whole.
void BM_Read2K(benchmark::State &state) {
    VolumeA v;
    v.write("/user.cfg", text(2048, 4), LFS_O_TRUNC);
    Totals t;
    char buf[2048];
    for (auto _ : state) {
        v.bd.resetCounters();
        lfs_file_t f;
        lfs_file_open(&v.lfs, &f, "/user.cfg", LFS_O_RDONLY);
        benchmark::DoNotOptimize(lfs_file_read(&v.lfs, &f, buf, sizeof buf));
        lfs_file_close(&v.lfs, &f);
        t.add(v.bd.counters());
    }
    t.report(state);
}
BENCHMARK(BM_Read2K);

// Mount of a volume in service (both metadata pairs are read and checked).
void BM_Mount(benchmark::State &state) {
    VolumeA v;
    v.write("/user.cfg", text(2048, 4), LFS_O_TRUNC);
    v.write("/appLog.log", text(100 * 1024, 6), LFS_O_TRUNC);
    mounts(state, v);
}
BENCHMARK(BM_Mount);

// Puts n extra files in the root ("/f0000" ...), 64 bytes each for the
// first 1000 and empty beyond (the device has 3072 blocks); counter "files"
// is how many of them the volume took.
int addFiles(VolumeA &v, int n) {
    int made = 0;
    char name[16];
    for (int i = 0; i < n; i++) {
        snprintf(name, sizeof name, "/f%05d", i);
        lfs_file_t f;
        if (lfs_file_open(&v.lfs, &f, name, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC) != 0) break;
        const lfs_size_t len = i < 1000 ? 64 : 0;
        const std::string body = text(len, static_cast<char>(i));
        const bool ok = lfs_file_write(&v.lfs, &f, body.data(), len) == static_cast<lfs_ssize_t>(len);
        if (lfs_file_close(&v.lfs, &f) != 0 || !ok) break;
        made++;
    }
    return made;
}

// Mount of a volume holding the argument's number of extra files.
void BM_MountFiles(benchmark::State &state) {
    VolumeA v;
    const int made = addFiles(v, static_cast<int>(state.range(0)));
    mounts(state, v);
    state.counters["files"] = made;
}
BENCHMARK(BM_MountFiles)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// Rewrite of the 2 KB configuration file on a volume with 1000 other files.
void BM_Rewrite2KAmong1000(benchmark::State &state) {
    VolumeA v;
    const int made = addFiles(v, 1000);
    rewrite2K(state, v);
    state.counters["files"] = made;
}
BENCHMARK(BM_Rewrite2KAmong1000);

void BM_Replace2KByRenameAmong1000(benchmark::State &state) { replace2K(state, 1000); }
BENCHMARK(BM_Replace2KByRenameAmong1000);

// Look-ups of path, which is not there, on the volume as it stands.
void stats(benchmark::State &state, VolumeA &v, const char *path) {
    Totals t;
    lfs_info info;
    for (auto _ : state) {
        v.bd.resetCounters();
        benchmark::DoNotOptimize(lfs_stat(&v.lfs, path, &info));
        t.add(v.bd.counters());
    }
    t.report(state);
}

// Look-up of a name that is not there (as every create makes; it reads
// every pair of the tree), and creating and removing an empty file, on a
// volume holding the argument's number of files.
void BM_StatAmong(benchmark::State &state) {
    VolumeA v;
    const int made = addFiles(v, static_cast<int>(state.range(0)));
    stats(state, v, "/absent");
    state.counters["files"] = made;
}
BENCHMARK(BM_StatAmong)->Arg(1000)->Arg(10000);

// The same look-up in /cfg while /upload holds 1000 files: pairs that hold
// only other directories' entries are passed over.
void BM_StatBeside1000Uploads(benchmark::State &state) {
    VolumeA v;
    char name[40];
    for (int i = 0; i < 1000; i++) {
        snprintf(name, sizeof name, "/upload/f%05d", i);
        v.write(name, "", LFS_O_TRUNC);
    }
    stats(state, v, "/cfg/absent");
}
BENCHMARK(BM_StatBeside1000Uploads);

void BM_CreateRemoveAmong(benchmark::State &state) {
    VolumeA v;
    const int made = addFiles(v, static_cast<int>(state.range(0)));
    Totals t;
    for (auto _ : state) {
        v.bd.resetCounters();
        v.write("/new", "", LFS_O_TRUNC);
        lfs_remove(&v.lfs, "/new");
        t.add(v.bd.counters());
    }
    t.report(state);
    state.counters["files"] = made;
}
BENCHMARK(BM_CreateRemoveAmong)->Arg(1000)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
