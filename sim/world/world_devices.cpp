/*
 * Holds the constant table of simulated devices around the MCU and the lookups on it. A
 * compile-time check rejects rows that clash. Devices builds one instance per row and owns it,
 * while a World only gets raw pointers through attachTo. Rows not attached at start are built as
 * well, so a scenario action can find them by name and plug them in later.
 */
#include "world_devices.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "ble_actions.h"
#include "board_table.h"
#include "can_devices.h"
#include "gnss_devices.h"
#include "mgmt_actions.h"
#include "modem_actions.h"
#include "modem_model.h"
#include "usb_actions.h"

namespace world {
namespace {

std::unique_ptr<UartDevice> makeHost() {
  return std::make_unique<HostPort>();
}

std::unique_ptr<UartDevice> makeModem() {
  return std::make_unique<modem::Modem>();
}

// One row per device outside the MCU. The host's actions (send, expect,
// host-line) are the scenario's own.
constexpr std::array kWorldDevices{
    WorldDeviceDef{.name = "host",
                   .uart = board::kHostUart,
                   .make = makeHost,
                   .actions = {},
                   .uartErrorName = "host"},
    WorldDeviceDef{.name = "modem",
                   .uart = modem::Modem::kUart,
                   .make = makeModem,
                   .actions = modem::kActions,
                   .uartErrorName = "modem"},
    WorldDeviceDef{.name = "stl",
                   .uart = 3,
                   .make = sim::gnss::makeStl,
                   .actions = sim::gnss::kStlActions,
                   .uartErrorName = "stl"},
    WorldDeviceDef{.name = "m10",
                   .uart = 5,
                   .make = sim::gnss::makeM10,
                   .actions = sim::gnss::kM10Actions,
                   .uartErrorName = "m10"},
    WorldDeviceDef{.name = "ble",
                   .uart = 1,
                   .make = sim::ble::makeModule,
                   .actions = sim::ble::kActions,
                   .uartErrorName = "ble"},
    WorldDeviceDef{.name = "can",
                   .uart = board::kHostUart,
                   .make = sim::can::makeCanAdapter,
                   .actions = sim::can::kCanActions,
                   .uartErrorName = "",
                   .attachedAtStart = false},
    WorldDeviceDef{.name = "mgmt",
                   .uart = -1,
                   .make = sim::mgmt::makeClient,
                   .actions = sim::mgmt::kActions,
                   .uartErrorName = "",
                   .attachedAtStart = false},
    // On no UART: the USB host talks over its own link.
    WorldDeviceDef{.name = "usb",
                   .uart = 0,
                   .make = sim::usb::makeHost,
                   .actions = sim::usb::kActions,
                   .uartErrorName = ""},
};

// Compares each pair of rows once. Names must differ, and so must UART numbers when both rows
// attach at start: "can" may share board::kHostUart with "host" because it starts unplugged. Error
// names must differ unless empty, as several rows have none. "usb" does attach at start, so its 0
// counts as taken here.
constexpr bool rowsSound() {
  for (std::size_t i = 0; i < kWorldDevices.size(); ++i)
    for (std::size_t j = i + 1; j < kWorldDevices.size(); ++j)
      if (kWorldDevices[i].name == kWorldDevices[j].name ||
          (kWorldDevices[i].attachedAtStart && kWorldDevices[j].attachedAtStart &&
           kWorldDevices[i].uart == kWorldDevices[j].uart) ||
          (!kWorldDevices[i].uartErrorName.empty() &&
           kWorldDevices[i].uartErrorName == kWorldDevices[j].uartErrorName))
        return false;
  return true;
}
static_assert(rowsSound(), "one device per name and per UART at start");

}  // namespace

std::span<const WorldDeviceDef> worldDevices() {
  return kWorldDevices;
}

// The empty check keeps an empty `name` from matching "can", the first row without an error name.
// The pointer is into the static table and stays valid for the whole run.
const WorldDeviceDef* findUartErrorTarget(std::string_view name) {
  for (const auto& d : kWorldDevices)
    if (!d.uartErrorName.empty() && d.uartErrorName == name) return &d;
  return nullptr;
}

// Keeps table order, giving "host modem stl m10 ble"; the blank goes in only once `out` holds a
// name.
std::string uartErrorTargets() {
  std::string out;
  for (const auto& d : kWorldDevices)
    if (!d.uartErrorName.empty()) out.append(out.empty() ? "" : " ").append(d.uartErrorName);
  return out;
}

Devices::Devices() {
  for (const auto& d : kWorldDevices) devices_.emplace_back(&d, d.make());
}

// Skips "can" and "mgmt", whose row has UART -1.
void Devices::attachTo(World& w) {
  for (auto& [def, dev] : devices_)
    if (def->attachedAtStart) w.attach(def->uart, dev.get());
}

// Finds unattached devices too. Names are unique by rowsSound, so the first match is the only one;
// Devices keeps ownership.
UartDevice* Devices::find(std::string_view name) const {
  for (const auto& [def, dev] : devices_)
    if (def->name == name) return dev.get();
  return nullptr;
}

// Reached for an unknown name and for a failed dynamic_cast alike, since both give get() a null
// pointer.
void Devices::missing(std::string_view name) {
  // A string_view need not end in a null character, hence the explicit length.
  std::fprintf(stderr, "world: no device '%.*s' of that type\n", static_cast<int>(name.size()),
               name.data());
  // Must not return: checked() dereferences the null pointer right after this call.
  std::abort();
}

}  // namespace world
