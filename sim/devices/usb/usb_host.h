// The USB host in the world: it powers the cable (VBUS on A9), enumerates
// the terminal, keeps the two CDC ports as byte streams and drives the disk
// with the bulk-only transport and SCSI. It outlives MCU resets: a reset
// is a disconnect to it, and the next boot's device is enumerated afresh.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usb_sim.h"
#include "world.h"

namespace sim::usb {

using world::Time;
using world::World;

// What the host made of the descriptors.
struct Enumeration {
  std::string device;         // the 18-byte device descriptor
  std::string configuration;  // the whole configuration descriptor
  std::vector<std::string> strings;  // index 0..8 as text (0: language ids in hex)
  std::uint32_t blocks = 0, blockSize = 0;
  std::string inquiry;
  bool done = false;
};

// The outcome of a SCSI command: status 0 good, 1 failed (with the sense
// key and code the host asked for), 2 phase error or transport failure.
struct ScsiResult {
  int status = 2;
  std::uint8_t senseKey = 0, asc = 0;
  std::string data;
};

class UsbHost : public world::UartDevice {
 public:
  static constexpr int kPorts = 2;
  static constexpr std::uint32_t kBlockSize = 4096;

  void fromBoard(World&, Time, std::uint16_t, const world::LineSettings&) override {}
  bool answersAtOnce() const override { return false; }
  void boardStopped(World& w) override;
  void powerCycled(World& w) override { boardStopped(w); }

  // The cable: VBUS and the device's bus.
  void plug(World& w);
  void unplug(World& w);
  bool plugged() const { return plugged_; }
  bool connected() const { return connected_; }  // the device's pull-up seen
  const Enumeration& enumeration() const { return enum_; }
  std::uint32_t enumerations() const { return enumerations_; }

  // CDC ports: bytes to the device (queued, sent in packets as it takes
  // them), what it sent, and whether the host polls the port.
  void send(World& w, int port, std::string_view bytes);
  const std::string& output(int port) const { return out_[port]; }
  // Called with what the device sends on a port, as it comes.
  std::function<void(int port, const std::string& bytes)> onOutput;
  void setOpen(World& w, int port, bool open);

  // The disk. Each runs on the bus in turn; `done` gets the result.
  void scsi(World& w, std::string cdb, std::uint32_t dataLength, bool in, std::string outData,
            std::function<void(const ScsiResult&)> done);
  void readBlocks(World& w, std::uint32_t lba, std::uint32_t count,
                  std::function<void(const ScsiResult&)> done);
  void writeBlocks(World& w, std::uint32_t lba, std::string data,
                   std::function<void(const ScsiResult&)> done);
  // The whole disk into `path` / the blocks of `path` that differ from what
  // the last get read (all, with none) back to the disk. `done` gets "" or
  // what failed.
  void diskGet(World& w, const std::string& path, std::function<void(const std::string&)> done);
  void diskPut(World& w, const std::string& path, std::function<void(const std::string&)> done);
  bool diskBusy() const { return diskBusy_; }

  // One line per event: enumeration facts, disk operations, errors.
  const std::vector<std::string>& log() const { return log_; }
  std::string logText() const;

 private:
  struct Control {
    std::string setup;
    std::string out;
    std::function<void(bool ok, const std::string& in)> done;
  };
  enum class CtlPhase { Idle, Data, Status };
  struct Scsi {
    std::string cbw;
    std::uint32_t length = 0;
    bool in = true;
    std::string outData;
    std::function<void(const ScsiResult&)> done;
  };
  enum class MscPhase { Idle, Cbw, DataOut, DataIn, Csw, Sense };

  void bind(World& w);
  void fromDevice(World& w, const std::string& bytes);
  void toDevice(World& w, const usb_sim::Msg& m);
  void note(World& w, const std::string& text);
  void deviceGone(World& w);
  void enumerate(World& w);
  void control(World& w, std::string setup, std::string out,
               std::function<void(bool, const std::string&)> done);
  void nextControl(World& w);
  void controlDone(World& w, bool ok, const std::string& in);
  void getString(World& w, std::uint8_t index, std::function<void()> then);
  void getStrings(World& w, std::uint8_t first);
  void getNext(World& w, std::shared_ptr<std::string> image, std::uint32_t lba,
               const std::string& path, std::function<void(const std::string&)> done);
  void afterConfigured(World& w);
  void cdcPump(World& w, int port);
  void nextScsi(World& w);
  void mscSendOut(World& w);
  void mscCsw(World& w, const std::string& csw);
  void scsiFinish(World& w, ScsiResult r);
  void clearHalt(World& w, std::uint8_t ep, std::function<void()> then);
  void putNext(World& w, std::shared_ptr<std::string> image, std::uint32_t lba,
               std::function<void(const std::string&)> done);

  bool bound_ = false;
  bool plugged_ = false;
  bool connected_ = false;
  std::uint64_t session_ = 0;  // moves at each disconnect
  Enumeration enum_;
  std::uint32_t enumerations_ = 0;
  std::deque<Control> ctl_;
  CtlPhase ctlPhase_ = CtlPhase::Idle;
  std::string ctlIn_;
  std::array<std::string, kPorts> out_;
  std::array<std::string, kPorts> pending_;
  std::array<bool, kPorts> inFlight_{};
  std::array<bool, kPorts> open_{true, true};
  std::deque<Scsi> scsi_;
  MscPhase msc_ = MscPhase::Idle;
  std::uint32_t tag_ = 0;
  std::string mscIn_;
  std::size_t outSent_ = 0;
  ScsiResult result_;
  bool diskBusy_ = false;
  std::optional<std::string> lastImage_;
  std::vector<std::string> log_;
};

}  // namespace sim::usb
