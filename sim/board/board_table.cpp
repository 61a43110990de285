/*
 * Holds the table of on-board device models and answers lookups over the board's tables: fault
 * names, and pins by text or by reference. The fault lookups walk the board's own names first and
 * then those of each device row, so a new row is known to them without further change. The tables
 * are constant, so no call here depends on an earlier one.
 */
#include "board_table.h"

#include "memories_attach.h"
#include "memories_board.h"
#include "sensors_board.h"
#include "usb_board.h"

namespace board {
namespace {

// On-board device models, one row each: {.name = "...", .attach = fn}.
constexpr std::array kDeviceTable{
    DeviceDef{.name = "memories",
              .attach = sim::memories::attachToBoard,
              .faults = sim::memories::kFaultNames},
    DeviceDef{.name = "sensors",
              .attach = sim::sensors::attachToBoard,
              .faults = sim::sensors::kInputNames},
    DeviceDef{.name = "usb", .attach = sim::usb::attachToBoard, .faults = sim::usb::kFaultNames},
};

}  // namespace

std::span<const DeviceDef> devices() {
  return kDeviceTable;
}

bool knownFault(std::string_view name) {
  for (std::string_view f : kBoardFaults)
    if (f == name) return true;
  for (const auto& d : kDeviceTable)
    for (std::string_view f : d.faults)
      if (f == name) return true;
  return false;
}

std::string faultNames() {
  std::string out;
  // The blank goes before a name unless the list is still empty, so none leads or trails.
  auto add = [&](std::string_view f) { out.append(out.empty() ? "" : " ").append(f); };
  for (std::string_view f : kBoardFaults) add(f);
  for (const auto& d : kDeviceTable)
    for (std::string_view f : d.faults) add(f);
  return out;
}

std::optional<PinRef> parsePin(std::string_view text) {
  // One port letter and one or two digits; this also keeps the number below 100.
  if (text.size() < 2 || text.size() > 3) return std::nullopt;
  char port = text[0];
  if (port >= 'a' && port <= 'i') port = static_cast<char>(port - 'a' + 'A');
  if (port < 'A' || port > 'I') return std::nullopt;
  unsigned pin = 0;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    pin = pin * 10 + static_cast<unsigned>(c - '0');
  }
  if (pin > 15) return std::nullopt;
  return PinRef{static_cast<std::uint8_t>(port - 'A'), static_cast<std::uint8_t>(pin)};
}

// The array starts zeroed and at most three characters are set, so the text ends in a zero byte.
std::array<char, 4> pinName(PinRef ref) {
  std::array<char, 4> out{};
  out[0] = static_cast<char>('A' + ref.port);
  if (ref.pin >= 10) {
    out[1] = '1';
    out[2] = static_cast<char>('0' + ref.pin - 10);
  } else {
    out[1] = static_cast<char>('0' + ref.pin);
  }
  return out;
}

// The result points into the constant table; null means a pin the world does not see.
const PinDef* findPin(PinRef ref) {
  for (const auto& p : kPins) {
    if (p.ref == ref) return &p;
  }
  return nullptr;
}

}  // namespace board
