// The devices outside the MCU, declared once: one row each in
// kWorldDevices (world_devices.cpp) with the UART it sits on, how to make
// it with its embedded default, its scenario actions and the name
// `uart-error DEVICE KIND` knows it by. terminal-sim, the scenario runner
// and the board tests all take the whole set from there.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scenario.h"
#include "world.h"

namespace world {

struct WorldDeviceDef {
  std::string_view name;
  int uart;
  std::unique_ptr<UartDevice> (*make)();  // the device with its embedded default
  std::span<const scenario::Action> actions;
  std::string_view uartErrorName;  // the DEVICE of `uart-error DEVICE KIND`
  // False for a device that a scenario action plugs in in place of another
  // on the same UART (the CAN adapter on the host port).
  bool attachedAtStart = true;
};

std::span<const WorldDeviceDef> worldDevices();
// The row `uart-error NAME KIND` means; null for an unknown name.
const WorldDeviceDef* findUartErrorTarget(std::string_view name);
// The names, blank-separated, for error messages.
std::string uartErrorTargets();

// One of each device of the table, with its default. Attach them to a world
// that they outlive (the world lets go of them when it ends).
class Devices {
 public:
  Devices();
  void attachTo(World& w);
  // The device of that row; null for an unknown name.
  UartDevice* find(std::string_view name) const;
  // The device of that row as its own type (a wrong type or name stops the
  // program: the caller's mistake).
  template <class T>
  T& get(std::string_view name) const {
    return checked<T>(dynamic_cast<T*>(find(name)), name);
  }
  HostPort& host() const { return get<HostPort>("host"); }

 private:
  template <class T>
  static T& checked(T* device, std::string_view name) {
    if (device == nullptr) missing(name);
    return *device;
  }
  [[noreturn]] static void missing(std::string_view name);

  std::vector<std::pair<const WorldDeviceDef*, std::unique_ptr<UartDevice>>> devices_;
};

}  // namespace world
