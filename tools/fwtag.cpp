// fwtag: builds and checks tagged firmware images.
//   fwtag make --type N --version MAJOR.MINOR.PATCH PAYLOAD OUT
//   fwtag show FILE
#include "fwtag_check.h"
#include "fwtag_layout.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Exits with status 1 unless told otherwise and never returns, so callers go on using their values
// without an else branch. std::exit does not unwind the caller's locals, so anything to be cleaned
// up, such as a partial output file, has to go before the call.
[[noreturn]] void fail(const std::string &msg, int code = 1) {
    std::fprintf(stderr, "fwtag: %s\n", msg.c_str());
    std::exit(code);
}

#ifndef ORBITA_VERSION
#define ORBITA_VERSION "unknown"
#endif

constexpr const char *kUsage =
    "usage: fwtag make --type N --version MAJOR.MINOR.PATCH PAYLOAD OUT\n"
    "       fwtag show FILE\n";

// Wrong command lines end with status 2, which keeps them apart from status 1 for failed work or a
// tag that does not agree.
[[noreturn]] void usage() {
    std::fputs(kUsage, stderr);
    std::exit(2);
}

[[noreturn]] void help() {
    std::fputs(kUsage, stdout);
    std::fputs("  make       put the 1024-byte firmware tag in front of PAYLOAD, written to OUT\n"
               "  --type N   file type (7 bootloader, 8 BLE module application, 10 modem firmware)\n"
               "  --version  MAJOR.MINOR.PATCH of the payload\n"
               "  show       print the tag of FILE; exit 0 only if the tag and payload agree\n"
               "  --help     this text; --version alone: the program's version\n",
               stdout);
    std::exit(0);
}

// Digits only, because strtoull would also take blanks and a sign. The limit of ten characters
// fits 4294967295 and keeps the value far below the 64-bit limit, so the range test after the
// conversion sees the true number: 4294967296 is refused there, not wrapped to 0.
std::optional<std::uint32_t> parseU32(const std::string &s) {
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Plain stdio: a stream iterator throws on a read error (a directory, a
// failing disk), which would end the tool without its one-line error.
Bytes readAll(const std::string &path) {
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (!in) fail("cannot read '" + path + "': " + std::strerror(errno));
    Bytes b;
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) b.insert(b.end(), buf, buf + n);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart. errno
    // is saved here because fclose may change it.
    const int err = std::ferror(in) ? errno : 0;
    std::fclose(in);
    if (err) fail("cannot read '" + path + "': " + std::strerror(err));
    return b;
}

// Only for display: make accepts any 32-bit type, and a type missing from the table does not make
// an image unsound.
const char *typeName(std::uint32_t t) {
    for (const auto &k : fwtag::kTypes) {
        if (k.type == t) return k.name;
    }
    return "unknown type";
}

int make(int argc, char **argv) {
    std::optional<std::uint32_t> type;
    std::optional<std::uint32_t> ver[3];
    std::vector<std::string> pos;
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--type") {
            if (++i >= argc) usage();
            type = parseU32(argv[i]);
            if (!type) fail(std::string("bad file type '") + argv[i] + "'");
        } else if (a == "--version") {
            if (++i >= argc) usage();
            const std::string v = argv[i];
            const auto d1 = v.find('.');
            const auto d2 = d1 == std::string::npos ? d1 : v.find('.', d1 + 1);
            if (d2 != std::string::npos) {
                ver[0] = parseU32(v.substr(0, d1));
                ver[1] = parseU32(v.substr(d1 + 1, d2 - d1 - 1));
                ver[2] = parseU32(v.substr(d2 + 1));
            }
            if (!ver[0] || !ver[1] || !ver[2]) fail("bad version '" + v + "' (want MAJOR.MINOR.PATCH)");
        } else if (a.rfind("--", 0) == 0) {
            // Only a leading "--" marks an option; a single dash falls through and counts as a
            // path.
            usage();
        } else {
            pos.push_back(a);
        }
    }
    // Testing ver[0] is enough, since the option loop fails unless all three parts are set.
    if (!type || !ver[0] || pos.size() != 2) usage();
    const Bytes payload = readAll(pos[0]);
    // Tag and payload together must stay within 32 bits, so the largest payload is 4294966271
    // bytes. This also protects the narrowing of the length in makeTag.
    if (payload.size() > 0xFFFFFFFFull - fwtag::kTagSize) fail("payload too large");
    const std::uint32_t version[3] = {*ver[0], *ver[1], *ver[2]};
    const Bytes tag = fwtag::makeTag(*type, version, payload.data(), payload.size());
    // The output is built beside OUT and renamed over it once whole, so a failed write leaves an
    // old OUT as it was. The payload is already in memory, so OUT may name the same file as
    // PAYLOAD.
    const std::string tmp = pos[1] + ".part";
    {
        // The enclosing block closes the stream before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) fail("cannot write '" + pos[1] + "': " + std::strerror(errno));
        out.write(reinterpret_cast<const char *>(tag.data()), static_cast<std::streamsize>(tag.size()));
        out.write(reinterpret_cast<const char *>(payload.data()),
                  static_cast<std::streamsize>(payload.size()));
        // Pushes out buffered bytes so that a late write error shows in the test below, while the
        // partial file can still be removed.
        out.flush();
        if (!out) {
            std::remove(tmp.c_str());
            fail("cannot write '" + pos[1] + "'");
        }
    }
    if (std::rename(tmp.c_str(), pos[1].c_str()) != 0) {
        std::remove(tmp.c_str());
        fail("cannot write '" + pos[1] + "': " + std::strerror(errno));
    }
    return 0;
}

int show(int argc, char **argv) {
    if (argc != 3) usage();
    const Bytes f = readAll(argv[2]);
    // Must come before check, whose return value is ignored below: a shorter file would leave the
    // report at its zero defaults.
    if (f.size() < fwtag::kTagSize) {
        fail(std::string("'") + argv[2] + "' is no tagged image (" + std::to_string(f.size()) +
             " bytes, the tag alone is 1024)");
    }
    fwtag::Report r;
    fwtag::check(f.data(), f.size(), r);
    std::printf("file type:        %u (%s)\n", r.type, typeName(r.type));
    std::printf("version:          %u.%u.%u\n", r.version[0], r.version[1], r.version[2]);
    std::printf("payload length:   %u, copy %u, file holds %zu: %s\n", r.length, r.length2,
                r.payloadLength, r.lengthOk ? "ok" : "BAD");
    std::printf("payload checksum: 0x%08x, copy 0x%08x, computed 0x%08x: %s\n", r.sum, r.sum2,
                r.payloadCalc, r.sumOk ? "ok" : "BAD");
    std::printf("tag checksum:     0x%08x, computed 0x%08x: %s\n", r.tagSum, r.tagCalc,
                r.tagOk ? "ok" : "BAD");
    const bool sound = r.sound();
    std::printf("%s\n", sound ? "sound" : "NOT SOUND");
    // The exit status carries the verdict, so a script need not read the printed text.
    return sound ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) usage();
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") help();
    if (cmd == "--version") {
        std::printf("fwtag %s\n", ORBITA_VERSION);
        return 0;
    }
    if (cmd == "make") return make(argc, argv);
    if (cmd == "show") return show(argc, argv);
    usage();
}
