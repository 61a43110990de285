/*
 * Gives each CDC port of the host a pseudo-terminal, so that programs outside the simulator can
 * open it. Device output goes from onOutput to the master side, and what is typed on port 0 goes
 * to the host's send; input on port 1 is read and dropped. The cable is plugged last, when both
 * ports are ready.
 */
#include "usb_pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace sim::usb {

std::unique_ptr<UsbPtys> UsbPtys::open(World& w, UsbHost& host, std::string* error) {
  std::unique_ptr<UsbPtys> p(new UsbPtys(w, host));
  for (int port = 0; port < UsbHost::kPorts; ++port) {
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
      // This descriptor is not yet in master_, so it is closed here; the destructor closes those
      // of earlier ports.
      if (m >= 0) ::close(m);
      *error = "cannot open a pseudo-terminal for USB";
      return nullptr;
    }
    p->master_[port] = m;
    const char* path = ptsname(m);
    // Held open so that output waits for a reader instead of being lost.
    p->slave_[port] = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(p->slave_[port], &t);
    cfmakeraw(&t);
    tcsetattr(p->slave_[port], TCSANOW, &t);
    // Without this, a write to a full pty would block the simulation.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    std::fprintf(stderr, "terminal-sim: USB port %d (%s) on %s\n", port,
                 port == 0 ? "AT commands" : "status screen", path);
    w.watchFd(m, [raw = p.get(), port] {
      char buf[256];
      const ssize_t n = ::read(raw->master_[port], buf, sizeof buf);
      if (n > 0 && port == 0) raw->host_.send(raw->w_, 0, std::string_view(buf, static_cast<std::size_t>(n)));
    });
  }
  host.onOutput = [raw = p.get()](int port, const std::string& bytes) {
    if (::write(raw->master_[port], bytes.data(), bytes.size()) < 0) {
      // No reader and a full pty: the output is lost, as on a closed port.
    }
  };
  host.plug(w);
  return p;
}

UsbPtys::~UsbPtys() {
  // Comes first, because the callback holds a raw pointer to this object.
  host_.onOutput = nullptr;
  for (int port = 0; port < UsbHost::kPorts; ++port) {
    if (master_[port] >= 0) {
      w_.unwatchFd(master_[port]);
      ::close(master_[port]);
    }
    if (slave_[port] >= 0) ::close(slave_[port]);
  }
}

}  // namespace sim::usb
