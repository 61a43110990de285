// The flash-image reader of the host tools on a damaged image. The input
// lays out <state>/w25q.img: records of a flash address (u32, little-endian),
// a length (u16) and that many bytes, on erased flash. Open, mount, list
// every directory and read every file; each call returns data or an error
// with a text, and a file read whole has its listed size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flashimg.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

const std::string& stateDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/fuzz_flashimg.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    require(mkdtemp(buf.data()) != nullptr);
    return std::string(buf.data());
  }();
  return dir;
}

void walk(flashimg::Image& img, const std::string& dir) {
  std::vector<flashimg::DirEntry> entries;
  const int err = img.list(dir, entries);
  if (err != 0) {
    require(!flashimg::lfsErrorText(err).empty());
    return;
  }
  for (const auto& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    const std::string path = (dir == "/" ? "/" : dir + "/") + e.name;
    if (e.dir) {
      walk(img, path);
      continue;
    }
    std::string text;
    if (img.readFile(path, text) == 0) require(text.size() == e.size);
    flashimg::DirEntry st;
    if (img.stat(path, st) == 0) require(st.dir == e.dir && st.size == e.size);
  }
}

// The image file stays in place, erased; each input writes its records into
// it and erases them again afterwards.
int imageFile() {
  static const int fd = [] {
    const int f = ::open(flashimg::imagePath(stateDir()).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    require(f >= 0);
    const std::vector<std::uint8_t> erased(flashimg::kImageSize, 0xFF);
    require(::pwrite(f, erased.data(), erased.size(), 0) == static_cast<ssize_t>(erased.size()));
    return f;
  }();
  return fd;
}

void readBack() {
  std::string error;
  auto img = flashimg::Image::open(stateDir(), false, error);
  require(img != nullptr);
  const int err = img->mount();
  if (err != 0) {
    require(!flashimg::lfsErrorText(err).empty());
    return;
  }
  walk(*img, "/");
}

struct Range {
  std::size_t addr, len;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = imageFile();
  static std::vector<Range> written;
  written.clear();
  for (std::size_t at = 0; at + 6 <= size;) {
    const std::size_t addr = (static_cast<std::size_t>(data[at]) | (static_cast<std::size_t>(data[at + 1]) << 8) |
                              (static_cast<std::size_t>(data[at + 2]) << 16) |
                              (static_cast<std::size_t>(data[at + 3]) << 24)) %
                             flashimg::kImageSize;
    std::size_t len = static_cast<std::size_t>(data[at + 4]) | (static_cast<std::size_t>(data[at + 5]) << 8);
    at += 6;
    if (len > size - at) len = size - at;
    if (len > flashimg::kImageSize - addr) len = flashimg::kImageSize - addr;
    require(::pwrite(fd, data + at, len, static_cast<off_t>(addr)) == static_cast<ssize_t>(len));
    written.push_back({addr, len});
    at += len;
  }
  readBack();
  static const std::vector<std::uint8_t> erased(0x10000, 0xFF);
  for (const Range& r : written) {
    require(::pwrite(fd, erased.data(), r.len, static_cast<off_t>(r.addr)) == static_cast<ssize_t>(r.len));
  }
  return 0;
}
