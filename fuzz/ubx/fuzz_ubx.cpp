// The M10's UBX frames into the decoders: the input's first byte chooses
// a frame as it stands (any length, any announced length) or one built
// around the rest as class, id and payload with a truthful length. The
// version text must stay terminated inside its buffer, the states within
// 0 to 3, the type within its four bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Tavik-GNSS-spoof.h"
#include "Tavik-GNSS-ubx.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<std::uint8_t> frame;
  if ((data[0] & 1) == 0) {
    frame.assign(data + 1, data + size);
  } else if (size >= 3) {
    const std::size_t n = size - 3;
    frame = {0xB5, 0x62, data[1], data[2], static_cast<std::uint8_t>(n),
             static_cast<std::uint8_t>(n >> 8)};
    frame.insert(frame.end(), data + 3, data + size);
    frame.push_back(0);
    frame.push_back(0);
  }
  // The task hands over at most 511 bytes; the dispatcher checks again.
  ubxDispatch(frame.data(), static_cast<std::uint32_t>(frame.size()));
  require(std::memchr(ubxFwVersionFull, 0, sizeof ubxFwVersionFull) != nullptr);
  require(std::memchr(ubxGetFwType(), 0, 4) != nullptr);
  require(gnssGetSpoofStatus() <= 3 && gnssGetJamStatus() <= 3);
  return 0;
}
