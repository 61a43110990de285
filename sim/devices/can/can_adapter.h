// A serial CAN adapter on the host port (USART2) in place of the host: it
// turns the terminal's "~" lines into CAN frames for the bus beyond it, puts
// fast-packet series together, and puts frames of other nodes on the line
// as "~...\r" lines. It listens like a bus monitor: every frame it carries
// (the terminal's and its own) can go to a candump log.
//
// While it is plugged in, the host port's output still reaches the host
// model (a tap on the line), so a test reads AT replies and what else the
// terminal sends as before, and the host's `send` shares the line with the
// adapter's frames.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "can_frames.h"
#include "world.h"

namespace sim::can {

class CanAdapter : public world::UartDevice {
 public:
  CanAdapter() = default;
  ~CanAdapter() override;

  // Puts the adapter on the host port (in place of `host`, which keeps
  // seeing the line), or the host back.
  void plugIn(world::World& w, world::HostPort& host);
  void unplug(world::World& w, world::HostPort& host);
  bool pluggedIn() const { return host_ != nullptr; }

  // ---- the wire ----
  void fromBoard(world::World& w, world::Time t, std::uint16_t value,
                 const world::LineSettings& boardLine) override;
  bool answersAtOnce() const override { return false; }

  // ---- controls ----
  // A frame onto the line towards the terminal (false while not plugged in).
  bool send(world::World& w, const Frame& f);
  // The same, shown in the transcript.
  bool sendNoted(world::World& w, const Frame& f);
  // Bytes as they stand (a broken line, a fault), no line end added.
  bool sendRaw(world::World& w, std::string_view bytes);
  // An ISO Request (PGN 59904) for `pgn` from `source` to `destination`.
  bool sendIsoRequest(world::World& w, std::uint32_t pgn, std::uint8_t source,
                      std::uint8_t destination = 255);
  // Another node's ISO Address Claim (PGN 60928) with its NAME.
  bool sendAddressClaim(world::World& w, std::uint8_t source, std::uint64_t name);
  // `count` frames, one each `interval`, of a single-frame PGN (130306 wind
  // data) from `source`.
  bool flood(world::World& w, int count, world::Time interval, std::uint8_t source = 0x30);

  // Every frame from here on appended to a candump log; false (and `why`)
  // when the file cannot be opened.
  bool logTo(const std::string& path, std::string* why);

  // ---- what it saw ----
  struct Seen {
    world::Time t = 0;
    Frame frame;
    bool fromTerminal = true;
  };
  const std::vector<Seen>& frames() const { return frames_; }
  // The terminal's messages, fast packets put together.
  const std::vector<Message>& messages() const { return messages_; }
  // Lines with a "~" that were not frames, and broken fast-packet series.
  std::vector<std::string> errors() const;
  std::size_t expectCursor = 0;  // messages, after the previous expect-can match

 private:
  void line(world::World& w, world::Time t);
  void record(world::Time t, const Frame& f, bool fromTerminal);

  world::HostPort* host_ = nullptr;
  std::string line_;
  std::vector<Seen> frames_;
  std::vector<Message> messages_;
  std::vector<std::string> lineErrors_;
  FastPacketAssembler assembler_;
  std::FILE* log_ = nullptr;
};

}  // namespace sim::can
