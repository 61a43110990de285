// terminal-sim --usb-pty: the USB cable plugged at the start and the two
// CDC ports on pseudo-terminals, for a terminal program (picocom on the
// first for AT commands, any ANSI terminal on the second for the status
// screen). Read in real time.
#pragma once

#include <memory>
#include <string>

#include "usb_host.h"

namespace sim::usb {

class UsbPtys {
 public:
  // Opens both ptys, prints their paths, plugs the cable; null and a
  // reason in *error if a pty cannot be had.
  static std::unique_ptr<UsbPtys> open(World& w, UsbHost& host, std::string* error);
  ~UsbPtys();
  UsbPtys(const UsbPtys&) = delete;
  UsbPtys& operator=(const UsbPtys&) = delete;

 private:
  UsbPtys(World& w, UsbHost& host) : w_(w), host_(host) {}
  World& w_;
  UsbHost& host_;
  int master_[UsbHost::kPorts] = {-1, -1};
  int slave_[UsbHost::kPorts] = {-1, -1};
};

}  // namespace sim::usb
