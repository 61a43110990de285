// The board side of the USB link: the device controller stand-in's messages
// to and from the world's host.
#pragma once

namespace sim::usb {

// Board process, at each boot; registers the "usb-stats" fault (a note
// with the time the USB interrupt has held the CPU).
void attachToBoard();
inline constexpr const char* kFaultNames[] = {"usb-stats"};

}  // namespace sim::usb
