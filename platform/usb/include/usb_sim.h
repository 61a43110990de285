// The wire side of the USB device controller stand-in: the messages between
// the controller on the board and the USB host in the world (one board/world
// link), and the board's controls of the controller. Firmware never
// includes this header.
//
// A message is one transfer, not one packet: the controller takes a host's
// OUT transfer into the buffer the firmware armed and answers OutAck once
// it took all of it (flow control: no ack, no next transfer); it sends an IN
// transfer whole once its packets have gone, which the host takes only while
// it polls that endpoint (a closed port NAKs, so the transfer waits).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace usb_sim {

// The board/world link number of USB.
inline constexpr std::uint8_t kLink = 1;

enum class Kind : std::uint8_t {
  // device -> host
  Connect = 1,  // value: D+ pull-up on (1) or off (0)
  InData = 2,   // ep (with 0x80), data: an IN transfer
  OutAck = 3,   // ep: the OUT transfer was taken whole
  Stall = 4,    // ep: the endpoint answers STALL
  // host -> device
  Vbus = 20,      // value: the cable supplies VBUS (1) or not (0)
  BusReset = 21,  // the host resets the bus (enumeration starts)
  Setup = 22,     // data: the 8 bytes of a SETUP packet
  OutData = 23,   // ep, data: an OUT transfer (control data stage or status on ep 0)
  InPoll = 24,    // ep, value: the host polls the IN endpoint (1) or NAKs it (0)
  ClearStall = 25,  // ep
};

struct Msg {
  Kind kind{};
  std::uint8_t ep = 0;
  std::uint8_t value = 0;
  std::string data;
};

inline Msg make(Kind kind, std::uint8_t ep = 0, std::uint8_t value = 0, std::string data = {}) {
  Msg m;
  m.kind = kind;
  m.ep = ep;
  m.value = value;
  m.data = std::move(data);
  return m;
}

std::string encode(const Msg& m);
// nullopt for a malformed message.
std::optional<Msg> decode(std::string_view bytes);

// Full-speed bulk timing: the time a transfer of `len` bytes in packets of
// `mps` takes on the bus (at least one packet).
std::uint64_t transferUs(std::size_t len, std::uint32_t mps);

// ---- board side ----
// Where the controller sends its messages (the board's link); unset, they
// go nowhere.
using Sink = std::function<void(const std::string& bytes)>;
void setSink(Sink sink);
// A message from the host, in interrupt context at its time.
void fromHost(std::string_view bytes);
// Time the controller's interrupt vector has run, in virtual microseconds
// since boot (the bench's figure of how long USB interrupts hold the CPU).
std::uint64_t irqBusyUs();

}  // namespace usb_sim
