/*
 * Plays the USB host of the simulated world over a link that carries usb_sim messages. Each
 * message from the board lands in fromDevice, which moves one of three flows on: control requests
 * on endpoint 0, the CDC byte streams, or SCSI commands in the bulk-only transport. Control
 * requests and SCSI commands wait in queues; the front entry is in hand, and its callback runs
 * before the next one starts. Enumeration is a chain of such callbacks that ends by setting
 * enum_.done, which CDC output and the disk operations need. A disconnect empties both queues and
 * moves session_, which stops delayed work of the old connection.
 */
#include "usb_host.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "board_table.h"

namespace sim::usb {
namespace {

using usb_sim::Kind;
using usb_sim::Msg;

constexpr board::PinRef kVbusPin{0, 9};
// Only the SET_ADDRESS request carries it: the messages on the link name an endpoint, not a device
// address.
constexpr std::uint8_t kAddress = 5;
// One READ then brings 8 * 4096 = 32768 bytes.
constexpr std::uint32_t kBlocksPerRead = 8;

// Packs the eight bytes of a SETUP packet. The 16-bit fields go low byte first, so value 0x0100
// becomes 00 01.
std::string setup(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                  std::uint16_t length) {
  return std::string{static_cast<char>(type), static_cast<char>(req),
                     static_cast<char>(value & 0xFF), static_cast<char>(value >> 8),
                     static_cast<char>(index & 0xFF), static_cast<char>(index >> 8),
                     static_cast<char>(length & 0xFF), static_cast<char>(length >> 8)};
}

// Each char becomes an unsigned byte before it is widened, since a negative char would set all the
// higher bits. Callers check first that four bytes are there.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
  return v;
}
// SCSI data has the high byte first: 00 00 01 FF gives 511.
std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// A command block wrapper: signature, tag, data length, direction, the
// command block.
std::string makeCbw(std::uint32_t tag, std::uint32_t length, bool in, const std::string& cdb) {
  std::string cbw(31, '\0');
  // Sent low byte first, this reads 55 53 42 43, the letters USBC.
  const std::uint32_t sig = 0x43425355U;
  for (int i = 0; i < 4; ++i) {
    cbw[i] = static_cast<char>(sig >> (8 * i));
    cbw[4 + i] = static_cast<char>(tag >> (8 * i));
    cbw[8 + i] = static_cast<char>(length >> (8 * i));
  }
  cbw[12] = static_cast<char>(in ? 0x80 : 0x00);
  // Byte 13, the LUN, stays zero. The command block is cut at 16 bytes and a shorter one leaves
  // zeros behind it, so the wrapper keeps its 31 bytes.
  cbw[14] = static_cast<char>(std::min<std::size_t>(cdb.size(), 16));
  cbw.replace(15, std::min<std::size_t>(cdb.size(), 16), cdb.substr(0, 16));
  return cbw;
}

// Skips the length and type bytes and keeps the low byte of each UTF-16 unit, so 06 03 41 00 42 00
// gives "AB". Characters above 0xFF lose their high byte.
std::string utf16ToText(const std::string& d) {
  std::string out;
  for (std::size_t i = 2; i + 1 < d.size(); i += 2) out.push_back(d[i]);
  return out;
}

// The loop variable is unsigned so that 0xC2 prints as "c2"; a negative char would be widened to
// more digits than the buffer holds.
std::string hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// The endpoints of the functions, from the configuration descriptor: the
// mass-storage interface's pipes and each CDC data interface's, in order.
struct Pipes {
  std::uint8_t mscIn = 0x81, mscOut = 0x01;
  std::uint8_t cdcIn[UsbHost::kPorts] = {0x82, 0x84};
  std::uint8_t cdcOut[UsbHost::kPorts] = {0x02, 0x03};
};
// Walks the descriptors and files each endpoint under the interface that came last before it. With
// an empty configuration, as during enumeration, the defaults of Pipes stand.
Pipes pipesOf(const std::string& cfg) {
  Pipes p;
  int cls = -1, cdc = -1;
  // The first byte of a descriptor is its length and so the step to the next. A zero length ends
  // the walk, which would otherwise never move on.
  for (std::size_t i = 0; i + 1 < cfg.size() && cfg[i] != 0; i += static_cast<std::uint8_t>(cfg[i])) {
    const std::uint8_t type = static_cast<std::uint8_t>(cfg[i + 1]);
    if (type == 0x04 && i + 5 < cfg.size()) {
      cls = static_cast<std::uint8_t>(cfg[i + 5]);
      if (cls == 0x0A) ++cdc;
    } else if (type == 0x05 && i + 3 < cfg.size()) {
      const std::uint8_t ep = static_cast<std::uint8_t>(cfg[i + 2]);
      const std::uint8_t attr = static_cast<std::uint8_t>(cfg[i + 3]) & 3;
      // Transfer type 2 is bulk; endpoints of other types are passed over.
      if (attr != 2) continue;
      // Bit 7 of the address is the direction: 0x81 goes to mscIn, 0x01 to mscOut.
      if (cls == 0x08) (ep & 0x80 ? p.mscIn : p.mscOut) = ep;
      if (cls == 0x0A && cdc >= 0 && cdc < UsbHost::kPorts) (ep & 0x80 ? p.cdcIn[cdc] : p.cdcOut[cdc]) = ep;
    }
  }
  return p;
}

}  // namespace

std::string UsbHost::logText() const {
  std::string out;
  for (const auto& l : log_) out += l + "\n";
  return out;
}

void UsbHost::note(World& w, const std::string& text) {
  log_.push_back(text);
  w.deviceNote("usb: " + text);
}

// The public calls that talk to the device come through here first, and bound_ keeps the handler
// registered once. The handler holds this host and the world by reference, so both must live as
// long as the link can deliver.
void UsbHost::bind(World& w) {
  if (bound_) return;
  bound_ = true;
  w.onLink(usb_sim::kLink, [this, &w](Time, const std::string& bytes) { fromDevice(w, bytes); });
}

void UsbHost::toDevice(World& w, const Msg& m) {
  w.sendLink(usb_sim::kLink, w.now(), usb_sim::encode(m));
}

void UsbHost::plug(World& w) {
  bind(w);
  if (plugged_) return;
  plugged_ = true;
  w.deviceDrivePin(kVbusPin, true);
  toDevice(w, usb_sim::make(Kind::Vbus, 0, 1));
  note(w, "cable plugged");
}

void UsbHost::unplug(World& w) {
  bind(w);
  // A second unplug does nothing, so the disconnect is handled and logged once.
  if (!plugged_) return;
  plugged_ = false;
  w.deviceDrivePin(kVbusPin, false);
  toDevice(w, usb_sim::make(Kind::Vbus, 0, 0));
  note(w, "cable pulled");
  deviceGone(w);
}

void UsbHost::boardStopped(World& w) {
  if (connected_) note(w, "device gone (board stopped)");
  deviceGone(w);
  // The next boot reads VBUS from its pin; the controller learns it again.
  if (plugged_) {
    // Queued as an event of its own; the cable and the power are looked at again when it runs, as
    // either may have changed by then.
    w.at(w.now(), [this, &w] {
      if (plugged_ && w.powered()) toDevice(w, usb_sim::make(Kind::Vbus, 0, 1));
    });
  }
}

// Forgets everything tied to the present connection. Waiting control requests are dropped without
// their callbacks, which also ends an enumeration under way, while SCSI callbacks do run, so a
// disk operation ends with an error. Bytes in pending_ stay and go out after the next enumeration.
void UsbHost::deviceGone(World& w) {
  ++session_;
  connected_ = false;
  enum_ = Enumeration{};
  ctl_.clear();
  ctlPhase_ = CtlPhase::Idle;
  for (int p = 0; p < kPorts; ++p) inFlight_[p] = false;
  // Commands in hand fail: the disk went away under them.
  std::deque<Scsi> lost;
  // The queue is emptied before any callback runs, and connected_ is already false: a callback
  // that issues another command gets its failure at once and cannot disturb the loop below.
  lost.swap(scsi_);
  msc_ = MscPhase::Idle;
  for (auto& s : lost)
    if (s.done) s.done(ScsiResult{});
  (void)w;
}

void UsbHost::fromDevice(World& w, const std::string& bytes) {
  const auto m = usb_sim::decode(bytes);
  if (!m) return;
  switch (m->kind) {
    case Kind::Connect:
      if (m->value && !connected_) {
        connected_ = true;
        note(w, "device connected");
        // Both delayed steps compare this copy with session_. A device that leaves and returns
        // within the 110 ms starts its own pair of steps, and the old pair does nothing.
        const std::uint64_t s = session_;
        // Debounce, then reset the bus and enumerate.
        w.at(w.now() + 100 * world::kMs, [this, &w, s] {
          if (s != session_ || !connected_) return;
          toDevice(w, usb_sim::make(Kind::BusReset, 0, 0));
          w.at(w.now() + 10 * world::kMs, [this, &w, s] {
            if (s == session_ && connected_) enumerate(w);
          });
        });
      } else if (!m->value && connected_) {
        note(w, "device disconnected");
        deviceGone(w);
      }
      break;
    case Kind::InData: {
      // Worked out anew for each message, so the pipes follow the configuration read last.
      const Pipes p = pipesOf(enum_.configuration);
      if (m->ep == 0x80) {
        // One message is taken as the whole data stage of an IN request, and the empty OUT is its
        // status stage. In the Status phase, an IN message is the device's own empty packet that
        // ends a request without IN data.
        if (ctlPhase_ == CtlPhase::Data) {
          ctlIn_ = m->data;
          ctlPhase_ = CtlPhase::Status;
          toDevice(w, usb_sim::make(Kind::OutData, 0, 0));
        } else if (ctlPhase_ == CtlPhase::Status) {
          controlDone(w, true, ctlIn_);
        }
        break;
      }
      for (int port = 0; port < kPorts; ++port) {
        if (m->ep != p.cdcIn[port]) continue;
        out_[port] += m->data;
        if (onOutput) onOutput(port, m->data);
      }
      if (m->ep == p.mscIn) {
        if (msc_ == MscPhase::DataIn) {
          const Scsi& s = scsi_.front();
          // A device may leave out the data and answer with the status wrapper straight away. It
          // is told from data by its 13 bytes, its signature and the fact that data is still owed.
          const bool csw = m->data.size() == 13 && le32(m->data, 0) == 0x53425355U;
          if (csw && mscIn_.size() < s.length) {
            mscCsw(w, m->data);
            break;
          }
          mscIn_ += m->data;
          // The data phase ends when all the bytes asked for are in, or early at a short packet:
          // 100 bytes are 64 + 36, and the 36 mark the end.
          if (mscIn_.size() >= s.length || m->data.size() % 64 != 0 || m->data.empty())
            msc_ = MscPhase::Csw;
        } else if (msc_ == MscPhase::Csw) {
          mscCsw(w, m->data);
        }
      }
      break;
    }
    case Kind::OutAck: {
      const Pipes p = pipesOf(enum_.configuration);
      if (m->ep == 0) {
        // Only an IN request ends on this acknowledgement, that of its empty status packet. For an
        // OUT request it is the data that was taken, and the request still waits for the device's
        // empty IN.
        if (ctlPhase_ == CtlPhase::Status && !ctl_.empty() &&
            (static_cast<std::uint8_t>(ctl_.front().setup[0]) & 0x80)) {
          controlDone(w, true, ctlIn_);
        }
        break;
      }
      for (int port = 0; port < kPorts; ++port) {
        if (m->ep == p.cdcOut[port]) {
          inFlight_[port] = false;
          cdcPump(w, port);
        }
      }
      if (m->ep == p.mscOut) {
        // The wrapper has been taken, so the command's length and direction choose the next phase.
        // With no data, the status wrapper is due at once.
        if (msc_ == MscPhase::Cbw) {
          const Scsi& s = scsi_.front();
          if (s.length == 0) {
            msc_ = MscPhase::Csw;
          } else if (s.in) {
            msc_ = MscPhase::DataIn;
          } else {
            msc_ = MscPhase::DataOut;
            outSent_ = 0;
            mscSendOut(w);
          }
        } else if (msc_ == MscPhase::DataOut) {
          mscSendOut(w);
        }
      }
      break;
    }
    case Kind::Stall: {
      const std::uint8_t ep = m->ep;
      if ((ep & 0x7F) == 0) {
        // The device stalls both directions; one answer ends the request.
        if (ep == 0x80 && ctlPhase_ != CtlPhase::Idle) controlDone(w, false, {});
        break;
      }
      const Pipes p = pipesOf(enum_.configuration);
      // A stall in the data phase does not end the command: the device still owes its status
      // wrapper, which comes once the halt is cleared.
      if ((ep == p.mscIn && (msc_ == MscPhase::DataIn || msc_ == MscPhase::Csw)) ||
          (ep == p.mscOut && msc_ == MscPhase::DataOut)) {
        // The device ends the data phase: clear the halt, take the CSW.
        msc_ = MscPhase::Csw;
        clearHalt(w, ep, [] {});
      } else if (ep == p.mscIn || ep == p.mscOut) {
        note(w, "mass storage pipe stalled outside a command");
      }
      break;
    }
    default:
      break;
  }
}

// ---- control transfers ----

void UsbHost::control(World& w, std::string s, std::string out,
                      std::function<void(bool, const std::string&)> done) {
  // Starts at once only if nothing else is in hand or waiting; otherwise controlDone gets to it in
  // order. The callback may be empty.
  ctl_.push_back(Control{std::move(s), std::move(out), std::move(done)});
  if (ctlPhase_ == CtlPhase::Idle && ctl_.size() == 1) nextControl(w);
}

// Sends the front request, which stays in the queue until controlDone takes it out.
void UsbHost::nextControl(World& w) {
  if (ctl_.empty() || !connected_) return;
  const Control& c = ctl_.front();
  toDevice(w, usb_sim::make(Kind::Setup, 0, 0, c.setup));
  ctlIn_.clear();
  const bool in = static_cast<std::uint8_t>(c.setup[0]) & 0x80;
  const std::uint16_t len = static_cast<std::uint16_t>(static_cast<std::uint8_t>(c.setup[6]) |
                                                       (static_cast<std::uint8_t>(c.setup[7]) << 8));
  // Only an IN request with a length has a data stage to wait for. OUT data follows the SETUP
  // directly, and then the status stage is awaited.
  if (in && len > 0) {
    ctlPhase_ = CtlPhase::Data;
  } else {
    if (!in && len > 0) toDevice(w, usb_sim::make(Kind::OutData, 0, 0, c.out));
    ctlPhase_ = CtlPhase::Status;  // the device's zero-length IN ends it
  }
}

void UsbHost::controlDone(World& w, bool ok, const std::string& in) {
  if (ctl_.empty()) return;
  // Taken out before the callback runs, so that a request made there finds the queue free and can
  // start.
  Control c = std::move(ctl_.front());
  ctl_.pop_front();
  ctlPhase_ = CtlPhase::Idle;
  // The argument may be ctlIn_ itself, which is cleared when the callback starts another request;
  // the copy keeps the answer whole.
  const std::string data = in;
  const std::uint64_t s = session_;
  if (c.done) c.done(ok, data);
  // The callback may have started the next request already.
  if (s == session_ && ctlPhase_ == CtlPhase::Idle) nextControl(w);
}

void UsbHost::clearHalt(World& w, std::uint8_t ep, std::function<void()> then) {
  toDevice(w, usb_sim::make(Kind::ClearStall, ep, 0));
  control(w, setup(0x02, 0x01, 0, ep, 0), {}, [then](bool, const std::string&) { then(); });
}

void UsbHost::getString(World& w, std::uint8_t index, std::function<void()> then) {
  // Index 0 asks for the list of language ids and has no language of its own; the others are asked
  // for in US English, 0x0409.
  control(w, setup(0x80, 0x06, static_cast<std::uint16_t>(0x0300 | index), index ? 0x0409 : 0, 255),
          {}, [this, index, then](bool ok, const std::string& d) {
            if (enum_.strings.size() <= index) enum_.strings.resize(index + 1);
            // The language list stays in byte order: 04 03 09 04 is kept as "0904".
            enum_.strings[index] = !ok ? "(stall)" : index == 0 ? hex(d.substr(2)) : utf16ToText(d);
            then();
          });
}

// Strings `first` to 8, one after the other, then the configuration.
void UsbHost::getStrings(World& w, std::uint8_t first) {
  // A string that stalls is stored as "(stall)" and the walk goes on, so missing strings do not
  // stop the enumeration.
  if (first > 8) return afterConfigured(w);
  getString(w, first, [this, &w, first] { getStrings(w, static_cast<std::uint8_t>(first + 1)); });
}

// Each step is sent from the callback of the one before, as the later requests need the address or
// a length from earlier answers. Failure of the first two steps ends the chain; later ones store
// whatever came.
void UsbHost::enumerate(World& w) {
  ++enumerations_;
  // This first read only shows that the device answers; the full 18 bytes are read again once the
  // address is set.
  control(w, setup(0x80, 0x06, 0x0100, 0, 64), {}, [this, &w](bool ok, const std::string&) {
    if (!ok) return note(w, "enumeration failed: device descriptor");
    control(w, setup(0x00, 0x05, kAddress, 0, 0), {}, [this, &w](bool ok2, const std::string&) {
      if (!ok2) return note(w, "enumeration failed: set address");
      control(w, setup(0x80, 0x06, 0x0100, 0, 18), {}, [this, &w](bool, const std::string& d) {
        enum_.device = d;
        control(w, setup(0x80, 0x06, 0x0200, 0, 9), {}, [this, &w](bool, const std::string& c9) {
          // Bytes 2 and 3 of the nine-byte header give the length of the whole configuration, low
          // byte first: 8D 00 asks for 141 bytes. Without them, nine are asked for again.
          const std::uint16_t total =
              c9.size() >= 4 ? static_cast<std::uint16_t>(static_cast<std::uint8_t>(c9[2]) |
                                                          (static_cast<std::uint8_t>(c9[3]) << 8))
                             : 9;
          control(w, setup(0x80, 0x06, 0x0200, 0, total), {},
                  [this, &w](bool, const std::string& cfg) {
                    enum_.configuration = cfg;
                    getStrings(w, 0);
                  });
        });
      });
    });
  });
}

// Logs what was read, then selects configuration 1, sets up the ports and brings up the disk. The
// disk steps run one after the other, since each command is issued from the result of the last.
void UsbHost::afterConfigured(World& w) {
  const std::string& d = enum_.device;
  // A descriptor of another size is not logged, as the fields below reach up to byte 17. Its
  // 16-bit fields are little-endian, hence the higher index is printed first.
  if (d.size() == 18) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "device %02x%02x:%02x%02x release %02x%02x usb %02x%02x class %02x/%02x/%02x "
                  "ep0 %u configurations %u",
                  static_cast<std::uint8_t>(d[9]), static_cast<std::uint8_t>(d[8]),
                  static_cast<std::uint8_t>(d[11]), static_cast<std::uint8_t>(d[10]),
                  static_cast<std::uint8_t>(d[13]), static_cast<std::uint8_t>(d[12]),
                  static_cast<std::uint8_t>(d[3]), static_cast<std::uint8_t>(d[2]),
                  static_cast<std::uint8_t>(d[4]), static_cast<std::uint8_t>(d[5]),
                  static_cast<std::uint8_t>(d[6]), static_cast<std::uint8_t>(d[7]),
                  static_cast<std::uint8_t>(d[17]));
    note(w, line);
  }
  const std::string& c = enum_.configuration;
  if (c.size() >= 9) {
    char line[120];
    // The current is stored in units of 2 mA: a byte of 50 means 100 mA.
    std::snprintf(line, sizeof line, "configuration %zu bytes, %u interfaces, attributes 0x%02x, %u mA",
                  c.size(), static_cast<std::uint8_t>(c[4]), static_cast<std::uint8_t>(c[7]),
                  2u * static_cast<std::uint8_t>(c[8]));
    note(w, line);
  }
  for (std::size_t i = 1; i < enum_.strings.size(); ++i)
    note(w, "string " + std::to_string(i) + " \"" + enum_.strings[i] + "\"");
  control(w, setup(0x00, 0x09, 1, 0, 0), {}, [this, &w](bool ok, const std::string&) {
    if (!ok) return note(w, "enumeration failed: set configuration");
    // Both ports as a terminal program opens them: 115200 8N1, DTR and RTS.
    const std::string coding{'\x00', '\xC2', '\x01', '\x00', '\x00', '\x00', '\x08'};
    // The rate is the first four bytes of the coding, 0x0001C200 = 115200. The interface numbers
    // are fixed here, while the pipes are taken from the descriptor.
    for (std::uint16_t itf : {1, 3}) {
      control(w, setup(0x21, 0x20, 0, itf, 7), coding, {});
      control(w, setup(0x21, 0x22, 3, itf, 0), {}, {});
    }
    const Pipes p = pipesOf(enum_.configuration);
    // Each port is polled as open_ says, a setting that outlives a disconnect.
    for (int port = 0; port < kPorts; ++port)
      toDevice(w, usb_sim::make(Kind::InPoll, p.cdcIn[port], open_[port]));
    toDevice(w, usb_sim::make(Kind::InPoll, p.mscIn, 1));
    // A device with a single LUN may stall this request, so a stall is only logged and the disk is
    // brought up all the same.
    control(w, setup(0xA1, 0xFE, 0, 0, 1), {}, [this, &w](bool okLun, const std::string& lun) {
      note(w, okLun && lun.size() == 1 ? "max lun " + std::to_string(static_cast<int>(lun[0]))
                                       : std::string("max lun: stall"));
      std::string inq{'\x12', 0, 0, 0, 36, 0};
      scsi(w, inq, 36, true, {}, [this, &w](const ScsiResult& r) {
        enum_.inquiry = r.data;
        // The text fields are vendor at 8, product at 16 and revision at 32, so a shorter answer
        // is not logged.
        if (r.data.size() >= 36)
          note(w, "inquiry type " + std::to_string(r.data[0] & 0x1F) +
                      ((static_cast<std::uint8_t>(r.data[1]) & 0x80) ? " removable" : " fixed") +
                      " version " + std::to_string(r.data[2]) + " format " +
                      std::to_string(r.data[3] & 0x0F) + " length " + std::to_string(r.data[4]) +
                      " \"" + r.data.substr(8, 8) + "\" \"" + r.data.substr(16, 16) + "\" \"" +
                      r.data.substr(32, 4) + "\"");
        // Six zero bytes are TEST UNIT READY, a command without data. Its failure is logged and
        // the capacity is asked for anyway.
        scsi(w, std::string(6, '\0'), 0, true, {}, [this, &w](const ScsiResult& tur) {
          note(w, std::string("test unit ready ") + (tur.status == 0 ? "ok" : "failed"));
          scsi(w, std::string{'\x25', 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true, {},
               [this, &w](const ScsiResult& cap) {
                 // The device gives the address of its last block, hence the + 1: 511 means 512
                 // blocks. On failure the count stays zero, and diskGet and diskPut then refuse to
                 // run.
                 if (cap.status == 0 && cap.data.size() == 8) {
                   enum_.blocks = be32(cap.data, 0) + 1;
                   enum_.blockSize = be32(cap.data, 4);
                 }
                 note(w, "capacity " + std::to_string(enum_.blocks) + " blocks of " +
                             std::to_string(enum_.blockSize) + " bytes");
                 // Opens the gate in cdcPump; the loop below then sends what was queued before.
                 enum_.done = true;
                 note(w, "enumerated");
                 for (int port = 0; port < kPorts; ++port) cdcPump(w, port);
               });
        });
      });
    });
  });
}

// ---- CDC ----

void UsbHost::send(World& w, int port, std::string_view bytes) {
  bind(w);
  pending_[port].append(bytes);
  cdcPump(w, port);
}

void UsbHost::setOpen(World& w, int port, bool open) {
  bind(w);
  open_[port] = open;
  if (enum_.done) {
    const Pipes p = pipesOf(enum_.configuration);
    toDevice(w, usb_sim::make(Kind::InPoll, p.cdcIn[port], open));
  }
}

// Keeps at most one packet in flight per port; its acknowledgement calls this again. 150 queued
// bytes leave as 64, 64 and 22.
void UsbHost::cdcPump(World& w, int port) {
  if (!enum_.done || inFlight_[port] || pending_[port].empty()) return;
  const Pipes p = pipesOf(enum_.configuration);
  const std::size_t n = std::min<std::size_t>(64, pending_[port].size());
  inFlight_[port] = true;
  toDevice(w, usb_sim::make(Kind::OutData, p.cdcOut[port], 0, pending_[port].substr(0, n)));
  // Bytes leave the queue when they are sent, not when they are acknowledged, so a packet lost in
  // a disconnect is not repeated.
  pending_[port].erase(0, n);
}

// ---- mass storage ----

void UsbHost::scsi(World& w, std::string cdb, std::uint32_t dataLength, bool in,
                   std::string outData, std::function<void(const ScsiResult&)> done) {
  bind(w);
  // With no device the callback runs before this call returns, with the default status 2.
  if (!connected_) {
    if (done) done(ScsiResult{});
    return;
  }
  std::string cbw = makeCbw(++tag_, dataLength, in, cdb);
  scsi_.push_back(Scsi{std::move(cbw), dataLength, in, std::move(outData), std::move(done)});
  if (msc_ == MscPhase::Idle && scsi_.size() == 1) nextScsi(w);
}

// The command stays at the front of the queue through all its phases, where fromDevice reads its
// length and direction.
void UsbHost::nextScsi(World& w) {
  if (scsi_.empty() || !connected_) return;
  msc_ = MscPhase::Cbw;
  mscIn_.clear();
  result_ = ScsiResult{};
  const Pipes p = pipesOf(enum_.configuration);
  toDevice(w, usb_sim::make(Kind::OutData, p.mscOut, 0, scsi_.front().cbw));
}

// Called once when the wrapper is taken and again for each acknowledgement. The call that finds
// nothing left sends nothing and turns to waiting for the status.
void UsbHost::mscSendOut(World& w) {
  const Scsi& s = scsi_.front();
  if (outSent_ >= s.outData.size()) {
    msc_ = MscPhase::Csw;
    return;
  }
  const Pipes p = pipesOf(enum_.configuration);
  const std::size_t n = std::min<std::size_t>(kBlockSize, s.outData.size() - outSent_);
  toDevice(w, usb_sim::make(Kind::OutData, p.mscOut, 0, s.outData.substr(outSent_, n)));
  outSent_ += n;
}

void UsbHost::mscCsw(World& w, const std::string& csw) {
  ScsiResult r;
  r.data = mscIn_;
  if (csw.size() != 13 || le32(csw, 0) != 0x53425355U || le32(csw, 4) != tag_) {
    note(w, "bad CSW");
    r.status = 2;
    return scsiFinish(w, r);
  }
  r.status = static_cast<std::uint8_t>(csw[12]);
  // Only status 1 has sense data to ask for; good and phase error go straight to the caller.
  if (r.status != 1) return scsiFinish(w, r);
  // Failed: ask why before the next command.
  Scsi s = std::move(scsi_.front());
  scsi_.pop_front();
  msc_ = MscPhase::Idle;
  // The failed command's callback moves into this REQUEST SENSE, so the caller hears once, with
  // the first status and data plus the sense. If the device goes meanwhile, it still gets status
  // 1, with key and code zero.
  Scsi sense{{}, 18, true, {}, [r, done = std::move(s.done)](const ScsiResult& sr) mutable {
               if (sr.data.size() >= 13) {
                 r.senseKey = static_cast<std::uint8_t>(sr.data[2]) & 0x0F;
                 r.asc = static_cast<std::uint8_t>(sr.data[12]);
               }
               if (done) done(r);
             }};
  sense.cbw = makeCbw(++tag_, 18, true, std::string{'\x03', 0, 0, 0, 18, 0});
  // Goes ahead of the waiting commands, as another command would replace the sense data in the
  // device.
  scsi_.push_front(std::move(sense));
  nextScsi(w);
}

// Frees the bus before the callback, so a command issued there can start at once if none is
// waiting.
void UsbHost::scsiFinish(World& w, ScsiResult r) {
  Scsi s = std::move(scsi_.front());
  scsi_.pop_front();
  msc_ = MscPhase::Idle;
  const std::uint64_t session = session_;
  if (s.done) s.done(r);
  // Does nothing if the callback started a command or the connection ended under it.
  if (session == session_ && msc_ == MscPhase::Idle) nextScsi(w);
}

// READ(10): the block address is big-endian in bytes 2 to 5 and the count in bytes 7 and 8, so
// count must fit 16 bits. Address 0x1234 goes out as 00 00 12 34.
void UsbHost::readBlocks(World& w, std::uint32_t lba, std::uint32_t count,
                         std::function<void(const ScsiResult&)> done) {
  const std::string cdb{'\x28', 0, static_cast<char>(lba >> 24), static_cast<char>(lba >> 16),
                        static_cast<char>(lba >> 8), static_cast<char>(lba), 0,
                        static_cast<char>(count >> 8), static_cast<char>(count), 0};
  scsi(w, cdb, count * kBlockSize, true, {}, std::move(done));
}

void UsbHost::writeBlocks(World& w, std::uint32_t lba, std::string data,
                          std::function<void(const ScsiResult&)> done) {
  // The data is meant to be whole blocks: 8192 bytes make a count of 2.
  const std::uint32_t count = static_cast<std::uint32_t>(data.size() / kBlockSize);
  const std::string cdb{'\x2A', 0, static_cast<char>(lba >> 24), static_cast<char>(lba >> 16),
                        static_cast<char>(lba >> 8), static_cast<char>(lba), 0,
                        static_cast<char>(count >> 8), static_cast<char>(count), 0};
  // Taken before the call, since the string may already be moved from when the other arguments are
  // evaluated.
  const std::uint32_t len = static_cast<std::uint32_t>(data.size());
  scsi(w, cdb, len, false, std::move(data), std::move(done));
}

void UsbHost::diskGet(World& w, const std::string& path,
                      std::function<void(const std::string&)> done) {
  if (!enum_.done || enum_.blocks == 0) return done("the disk is not there");
  diskBusy_ = true;
  getNext(w, std::make_shared<std::string>(), 0, path, std::move(done));
}

// Reads one piece and calls itself from the result until the disk is through; 20 blocks come as 8,
// 8 and 4. The shared image lives on in the callbacks between pieces.
void UsbHost::getNext(World& w, std::shared_ptr<std::string> image, std::uint32_t lba,
                      const std::string& path, std::function<void(const std::string&)> done) {
  const std::uint32_t blocks = enum_.blocks;
  if (lba >= blocks) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(image->data(), static_cast<std::streamsize>(image->size()));
    diskBusy_ = false;
    // Kept as the base that putNext compares with, even if the file could not be written.
    lastImage_ = *image;
    note(w, "disk get " + std::to_string(blocks) + " blocks");
    return done(f ? "" : "cannot write " + path);
  }
  const std::uint32_t n = std::min(kBlocksPerRead, blocks - lba);
  readBlocks(w, lba, n, [this, &w, image, lba, n, path, done](const ScsiResult& r) {
    // A short answer counts as a failure too, since it would shift all the blocks after it in the
    // image.
    if (r.status != 0 || r.data.size() != n * kBlockSize) {
      diskBusy_ = false;
      char why[96];
      std::snprintf(why, sizeof why, "read lba %u failed: status %d sense %x/%02x", lba, r.status,
                    r.senseKey, r.asc);
      note(w, why);
      return done(why);
    }
    *image += r.data;
    getNext(w, image, lba + n, path, done);
  });
}

void UsbHost::putNext(World& w, std::shared_ptr<std::string> image, std::uint32_t lba,
                      std::function<void(const std::string&)> done) {
  const std::uint32_t blocks = static_cast<std::uint32_t>(image->size() / kBlockSize);
  // Only the blocks that changed since the disk was read go back.
  while (lba < blocks && lastImage_ && lastImage_->size() == image->size() &&
         lastImage_->compare(lba * kBlockSize, kBlockSize, *image, lba * kBlockSize, kBlockSize) == 0)
    ++lba;
  // Also reached at once when no block differs, and then nothing is written.
  if (lba >= blocks) {
    diskBusy_ = false;
    lastImage_ = *image;
    note(w, "disk put done");
    return done("");
  }
  // One block per command: if blocks 3 and 7 differ, two writes go out, and the search goes on
  // behind each.
  writeBlocks(w, lba, image->substr(lba * kBlockSize, kBlockSize),
              [this, &w, image, lba, done](const ScsiResult& r) {
                if (r.status != 0) {
                  diskBusy_ = false;
                  // Some blocks may have been written already, so the old image no longer tells
                  // what the disk holds; the next put writes every block.
                  lastImage_.reset();
                  char why[96];
                  std::snprintf(why, sizeof why, "write lba %u failed: status %d sense %x/%02x", lba,
                                r.status, r.senseKey, r.asc);
                  note(w, why);
                  return done(why);
                }
                putNext(w, image, lba + 1, done);
              });
}

void UsbHost::diskPut(World& w, const std::string& path,
                      std::function<void(const std::string&)> done) {
  if (!enum_.done || enum_.blocks == 0) return done("the disk is not there");
  std::ifstream f(path, std::ios::binary);
  auto image = std::make_shared<std::string>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  // A file that cannot be opened ends here, before diskBusy_ is set.
  if (!f.good() && !f.eof()) return done("cannot read " + path);
  if (image->size() != static_cast<std::size_t>(enum_.blocks) * kBlockSize)
    return done(path + " is not the disk's size");
  diskBusy_ = true;
  putNext(w, image, 0, std::move(done));
}

}  // namespace sim::usb
