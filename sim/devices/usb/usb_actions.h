// Scenario actions of the USB host.
#pragma once

#include <array>
#include <memory>

#include "scenario.h"
#include "world.h"

namespace sim::usb {

std::unique_ptr<world::UartDevice> makeHost();
extern const std::array<scenario::Action, 4> kActions;

}  // namespace sim::usb
