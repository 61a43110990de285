// The CAN adapter model's side of the serial framing: whatever the terminal
// puts on the host port is cut into lines, "~" lines decoded into frames,
// and fast-packet series put together. Every frame it takes must encode
// back to a line that decodes to the same frame, and no message may come
// out longer than a fast packet's length byte allows. The same bytes, cut
// at each CR, go to the terminal's own decoder of these lines: a line it
// takes as a frame has a data length of at most 8 and a 29-bit identifier,
// and encodes back to a line that decodes to the same frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "can_adapter.h"
#include "marine/can-receive.h"
#include "world.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void terminalDecodes(const std::uint8_t* data, std::size_t size) {
  std::string line;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != '\r') {
      line.push_back(static_cast<char>(data[i]));
      continue;
    }
    const bool taken =
        canReceiveProcess(line.c_str(), static_cast<std::uint32_t>(line.size() + 1));
    const std::size_t tilde = line.find('~');
    CanFrame f{};
    if (tilde != std::string::npos &&
        canDecodeText(line.c_str() + tilde + 1,
                      static_cast<std::uint32_t>(line.size() - tilde - 1), &f)) {
      require(f.length <= kCanDataMax && f.id <= kCanMaxId);
      std::uint8_t out[kCanLineSize];
      canEncodeLine(f, out);
      CanFrame back{};
      require(canDecodeText(reinterpret_cast<const char*>(out) + 1, kCanLineSize - 1, &back));
      require(back.id == f.id && back.length == f.length &&
              std::memcmp(back.data, f.data, kCanDataMax) == 0);
    }
    // Only a line whose first printable character is "~" is the adapter's.
    std::size_t lead = 0;
    while (lead < line.size() && line[lead] != '\0' &&
           static_cast<unsigned char>(line[lead]) <= ' ')
      ++lead;
    require(taken == (lead < line.size() && line[lead] == '~'));
    line.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  terminalDecodes(data, size);
  static world::World w(world::Options{});
  world::HostPort host;
  sim::can::CanAdapter can;
  can.plugIn(w, host);
  world::Time t = 0;
  for (std::size_t i = 0; i < size; ++i) can.fromBoard(w, t += 87, data[i], host.line);
  for (const auto& seen : can.frames()) {
    std::string why;
    const std::string line = sim::can::encodeFrameText(seen.frame);
    const auto back = sim::can::decodeFrameText(line.substr(1), &why);
    require(back.has_value() && *back == seen.frame);
  }
  for (const auto& m : can.messages()) require(m.data.size() <= 255);
  can.unplug(w, host);
  return 0;
}
