// The board side of the USB link: the device controller stand-in's messages
// to and from the world's host.
#pragma once

namespace sim::usb {
void attachToBoard();
}
