#include "usb_board.h"

#include <string>

#include "board.h"
#include "usb_sim.h"

namespace sim::usb {

void attachToBoard() {
  usb_sim::setSink([](const std::string& bytes) { board::sendLink(usb_sim::kLink, bytes); });
  board::onLink(usb_sim::kLink, [](std::string_view bytes) { usb_sim::fromHost(bytes); });
  // How long the USB core's interrupt has held the CPU since the boot.
  board::registerFault("usb-stats", [](std::string_view) {
    board::note("usb irq busy " + std::to_string(usb_sim::irqBusyUs()) + " us");
  });
}

}  // namespace sim::usb
