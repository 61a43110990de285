// The flash-image reader of the host tools on a damaged image. The input
// lays out <state>/w25q.img: records of a flash address (u32, little-endian),
// a length (u16) and that many bytes, on erased flash; the file ends after
// the last record, so that the reader also sees a short image. Open, mount,
// list every directory and read every file; each call returns data or an
// error with a text, and a file read whole has its listed size.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<std::uint8_t> image;
  image.clear();
  for (std::size_t at = 0; at + 6 <= size;) {
    const std::size_t addr = (static_cast<std::size_t>(data[at]) | (static_cast<std::size_t>(data[at + 1]) << 8) |
                              (static_cast<std::size_t>(data[at + 2]) << 16) |
                              (static_cast<std::size_t>(data[at + 3]) << 24)) %
                             flashimg::kImageSize;
    std::size_t len = static_cast<std::size_t>(data[at + 4]) | (static_cast<std::size_t>(data[at + 5]) << 8);
    at += 6;
    if (len > size - at) len = size - at;
    if (len > flashimg::kImageSize - addr) len = flashimg::kImageSize - addr;
    if (image.size() < addr + len) image.resize(addr + len, 0xFF);
    std::memcpy(image.data() + addr, data + at, len);
    at += len;
  }
  const std::string path = flashimg::imagePath(stateDir());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr);
  require(std::fwrite(image.data(), 1, image.size(), f) == image.size());
  require(std::fclose(f) == 0);
  std::string error;
  auto img = flashimg::Image::open(stateDir(), false, error);
  require(img != nullptr);
  const int err = img->mount();
  if (err != 0) {
    require(!flashimg::lfsErrorText(err).empty());
    return 0;
  }
  walk(*img, "/");
  return 0;
}
