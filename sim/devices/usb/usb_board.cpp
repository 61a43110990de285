#include "usb_board.h"

#include "board.h"
#include "usb_sim.h"

namespace sim::usb {

void attachToBoard() {
  usb_sim::setSink([](const std::string& bytes) { board::sendLink(usb_sim::kLink, bytes); });
  board::onLink(usb_sim::kLink, [](std::string_view bytes) { usb_sim::fromHost(bytes); });
}

}  // namespace sim::usb
