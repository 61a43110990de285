// Runs a host tool and captures its exit code and output.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// The code is the tool's exit status, or -1 if the shell did not exit normally.
struct RunResult {
    int code;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so compare with known contents where a
// missing file matters.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Binary mode and truncation leave exactly the given bytes in the file, zero bytes included, with
// no tail of a longer earlier version.
inline void spit(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the unique name over the X characters in place, so it needs a writable
        // buffer of its own.
        std::string tmpl = (std::filesystem::temp_directory_path() / "orbita-tools-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The command goes through the shell, so the caller quotes paths. Standard input is /dev/null, so
// a tool that reads it meets the end at once. Each run in the same directory overwrites the
// captured output of the one before.
inline RunResult run(const TempDir &tmp, const std::string &cmd) {
    const std::string out = tmp / ".stdout", err = tmp / ".stderr";
    const std::string full = cmd + " >'" + out + "' 2>'" + err + "' </dev/null";
    const int status = std::system(full.c_str());
    RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
    return r;
}

// A failed run reports one line on stderr and exits non-zero.
#define EXPECT_ONE_LINE_ERROR(r, prefix)                                                       \
    do {                                                                                       \
        EXPECT_NE((r).code, 0);                                                                \
        EXPECT_EQ((r).err.rfind(prefix, 0), 0u) << (r).err;                                    \
        EXPECT_EQ(std::count((r).err.begin(), (r).err.end(), '\n'), 1) << (r).err;             \
    } while (0)
