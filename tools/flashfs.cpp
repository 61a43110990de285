// flashfs: reads and writes volume A of a board state directory's flash
// image without booting the terminal.
//   flashfs --state DIR ls [PATH] | cat PATH | get PATH LOCAL | put LOCAL PATH | rm PATH
//                       | format [--all]
// Every command holds the state directory's lock, so it is refused while a
// terminal-sim runs on the same state (a reader would see half-written
// blocks, a writer would lose them to the running terminal).
#include "flashimg.h"
#include "state_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string &msg) {
    std::fprintf(stderr, "flashfs: %s\n", msg.c_str());
    std::exit(1);
}

#ifndef ORBITA_VERSION
#define ORBITA_VERSION "unknown"
#endif

constexpr const char *kUsage =
    "usage: flashfs --state DIR COMMAND   (refused while terminal-sim runs on DIR)\n"
    "  ls [PATH]         list a directory of volume A (default /)\n"
    "  cat PATH          print a file\n"
    "  get PATH LOCAL    copy a file from volume A to the host\n"
    "  put LOCAL PATH    copy a host file onto volume A (replacing it)\n"
    "  rm PATH           remove a file or an empty directory\n"
    "  format            erase volume A, keeping the factory files (/device.cfg, /device.fac,\n"
    "                    /user.fac); format --all keeps nothing\n"
    "  --help, --version this text; the program's version\n";

[[noreturn]] void usage() {
    std::fputs(kUsage, stderr);
    std::exit(2);
}

// Written at the factory and restored from nowhere else: a format keeps them.
constexpr const char *kFactoryFiles[] = {"/device.cfg", "/device.fac", "/user.fac"};

void check(int err, const std::string &what) {
    if (err < 0) fail(what + ": " + flashimg::lfsErrorText(err));
}

// Plain stdio: a stream iterator throws on a read error (a directory, a
// failing disk), which would end the tool without its one-line error.
std::string readLocal(const std::string &path) {
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (!in) fail("cannot read '" + path + "': " + std::strerror(errno));
    std::string data;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
    const int err = std::ferror(in) ? errno : 0;
    std::fclose(in);
    if (err) fail("cannot read '" + path + "': " + std::strerror(err));
    return data;
}

} // namespace

int main(int argc, char **argv) {
    std::string stateDir;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--state") {
            if (++i >= argc) usage();
            stateDir = argv[i];
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("flashfs %s\n", ORBITA_VERSION);
            return 0;
        } else {
            args.push_back(a);
        }
    }
    if (stateDir.empty() || args.empty()) usage();
    const std::string cmd = args[0];
    const size_t want = cmd == "ls" ? (args.size() <= 2 ? args.size() : 0)
                        : cmd == "cat" || cmd == "rm" ? 2
                        : cmd == "get" || cmd == "put" ? 3
                        : cmd == "format"              ? (args.size() == 2 && args[1] == "--all" ? 2 : 1)
                                                       : 0;
    if (want == 0 || args.size() != want) usage();

    std::string error;
    // A state directory that is not there is not made by a tool that only
    // reads or changes one (format makes a new image).
    if (cmd != "format" && !std::filesystem::exists(flashimg::imagePath(stateDir))) {
        auto img = flashimg::Image::open(stateDir, false, error);
        fail(error);
    }
    const auto lock = state_lock::Lock::acquire(stateDir, error);
    if (!lock) fail(error);
    auto img = flashimg::Image::open(stateDir, cmd == "format", error);
    if (!img) fail(error);

    if (cmd == "format") {
        std::vector<std::pair<std::string, std::string>> kept;
        if (args.size() == 1 && img->mount() == 0) {
            for (const char *path : kFactoryFiles) {
                std::string data;
                if (img->readFile(path, data) == 0) kept.emplace_back(path, data);
            }
        }
        check(img->format(), "format");
        for (const auto &[path, data] : kept) check(img->writeFile(path, data), path);
        if (!img->save(error)) fail(error);
        return 0;
    }
    check(img->mount(), "volume A of '" + flashimg::imagePath(stateDir) + "'");

    if (cmd == "ls") {
        const std::string path = args.size() == 2 ? args[1] : "/";
        flashimg::DirEntry e;
        check(img->stat(path, e), path);
        std::vector<flashimg::DirEntry> entries;
        if (e.dir) {
            check(img->list(path, entries), path);
        } else {
            entries.push_back(e);
        }
        for (const auto &x : entries) {
            std::printf("%s %10u %s\n", x.dir ? "d" : "-", x.size, x.name.c_str());
        }
        return 0;
    }
    if (cmd == "cat" || cmd == "get") {
        std::string data;
        check(img->readFile(args[1], data), args[1]);
        if (cmd == "cat") {
            // Buffered output fails only at the flush (a full disk behind a redirect).
            if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() ||
                std::fflush(stdout) != 0) {
                fail(std::string("cannot write the output: ") + std::strerror(errno));
            }
            return 0;
        }
        std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
        if (!out) fail("cannot write '" + args[2] + "': " + std::strerror(errno));
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) fail("cannot write '" + args[2] + "'");
        return 0;
    }
    if (cmd == "put") {
        check(img->writeFile(args[2], readLocal(args[1])), args[2]);
    } else { // rm
        check(img->remove(args[1]), args[1]);
    }
    if (!img->save(error)) fail(error);
    return 0;
}
