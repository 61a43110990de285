// Tagged-image checks of fwtag. Two properties: checking arbitrary bytes
// never faults and reports what the bytes hold; an image made by makeTag is
// sound, and any change of one byte in its checked words or its payload
// makes it unsound.
//
// Input: type (4 bytes), version (12), position (2) and mask (1) of the
// one-byte change, then the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fwtag_check.h"
#include "fwtag_layout.h"

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t kHeader = 19;
// The tag words the checks cover: type to tag checksum.
constexpr std::size_t kCheckedTagBytes = fwtag::kOffTagSum + 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fwtag::Report raw;
  const bool checked = fwtag::check(data, size, raw);
  require(checked == (size >= fwtag::kTagSize));
  if (checked) {
    require(raw.payloadLength == size - fwtag::kTagSize);
    require(raw.sound() == (raw.tagOk && raw.lengthOk && raw.sumOk));
  }
  if (size < kHeader) return 0;

  const std::uint32_t type = le32(data);
  const std::uint32_t version[3] = {le32(data + 4), le32(data + 8), le32(data + 12)};
  const std::uint8_t* payload = data + kHeader;
  const std::size_t payloadSize = size - kHeader;
  std::vector<unsigned char> image = fwtag::makeTag(type, version, payload, payloadSize);
  require(image.size() == fwtag::kTagSize);
  image.insert(image.end(), payload, payload + payloadSize);

  fwtag::Report made;
  require(fwtag::check(image.data(), image.size(), made));
  require(made.sound());
  require(made.type == type && made.length == payloadSize && made.payloadLength == payloadSize);
  require(std::memcmp(made.version, version, sizeof version) == 0);

  // One changed byte among the checked tag words or in the payload.
  const std::uint8_t mask = data[18] != 0 ? data[18] : 1;
  const std::size_t span = kCheckedTagBytes + payloadSize;
  std::size_t pos = (static_cast<std::size_t>(data[16]) | (static_cast<std::size_t>(data[17]) << 8)) % span;
  if (pos >= kCheckedTagBytes) pos = fwtag::kTagSize + (pos - kCheckedTagBytes);
  image[pos] ^= mask;
  fwtag::Report changed;
  require(fwtag::check(image.data(), image.size(), changed));
  require(!changed.sound());
  return 0;
}
