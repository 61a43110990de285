// The CAN adapter model's side of the serial framing: whatever the terminal
// puts on the host port is cut into lines, "~" lines decoded into frames,
// and fast-packet series put together. Every frame it takes must encode
// back to a line that decodes to the same frame, and no message may come
// out longer than a fast packet's length byte allows.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "can_adapter.h"
#include "world.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
