/*
 * Packs USB link messages as three header bytes, kind, endpoint and value, followed by the
 * payload, unpacks them, and estimates bus time.
 */
#include "usb_sim.h"

namespace usb_sim {

std::string encode(const Msg& m) {
  std::string out;
  out.push_back(static_cast<char>(m.kind));
  out.push_back(static_cast<char>(m.ep));
  out.push_back(static_cast<char>(m.value));
  out += m.data;
  return out;
}

std::optional<Msg> decode(std::string_view bytes) {
  if (bytes.size() < 3) return std::nullopt;
  Msg m;
  m.kind = static_cast<Kind>(static_cast<std::uint8_t>(bytes[0]));
  m.ep = static_cast<std::uint8_t>(bytes[1]);
  m.value = static_cast<std::uint8_t>(bytes[2]);
  m.data.assign(bytes.substr(3));
  return m;
}

std::uint64_t transferUs(std::size_t len, std::uint32_t mps) {
  // About 19 bulk packets of 64 bytes fit a 1 ms full-speed frame.
  const std::size_t packets = len == 0 ? 1 : (len + mps - 1) / mps;
  // An empty transfer still costs one packet; 65 bytes at 64 round up to two, 104 us.
  return packets * 52;
}

}  // namespace usb_sim
