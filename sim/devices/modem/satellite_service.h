// The satellite service behind the modem: what reaches it from the terminal
// (the MO messages the modem delivered, kept per topic for tests to read)
// and what it has to send the terminal (MT messages, waiting until the
// modem is on the network to take them). It lives in the world, so both
// outlive MCU resets and modem reboots.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "world.h"

namespace modem {

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final
// XOR), the trailer every message carries high byte first: over an intact
// message with its trailer it is 0.
std::uint16_t crc16(std::string_view bytes);
// The bytes with their trailer appended.
std::string withCrc(std::string_view payload);

// Standard Base64 (with padding); decoding refuses anything else.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

// One message that reached the service.
struct MoMessage {
  world::Time t = 0;    // when the modem reported it delivered
  int messageId = 0;    // the modem's id
  std::string payload;  // without the 2-byte trailer
};

// How an MT message is sent (the `mt` action's options).
struct MtOptions {
  std::size_t segment = 1446;  // bytes per segment, 1 to kMaxMtSegment
  bool badCrc = false;         // the trailer's low byte flipped
  bool dupSegment = false;     // the first segment twice, back to back
  bool outOfOrder = false;     // the segments last first
  bool noFinal = false;        // no messageTerminateStatus
};

struct MtMessage {
  int topic = 0;
  std::string bytes;  // as sent: the payload and its trailer
  MtOptions options;
};

class SatelliteService {
 public:
  static constexpr std::size_t kMaxMtSegment = 1446;
  static constexpr std::size_t kMaxPayload = 100000;

  // ---- from the terminal ----
  void deliverMo(int topic, MoMessage m);
  // What reached each topic, in order of arrival.
  const std::vector<MoMessage>& mo(int topic) const;
  std::size_t moCount() const { return moCount_; }
  // Forgets what was delivered (a long run reads and clears).
  void clearMo() { mo_.clear(); }

  // ---- to the terminal ----
  // Queues a message; its trailer is appended here.
  void sendMt(int topic, std::string_view payload, const MtOptions& options);
  // The next message for the modem, which keeps it until it has sent it
  // whole (a modem that reboots half way gets it again).
  const MtMessage* nextMt() const { return outbox_.empty() ? nullptr : &outbox_.front(); }
  void mtSent() {
    if (!outbox_.empty()) outbox_.pop_front();
  }
  std::size_t mtWaiting() const { return outbox_.size(); }

 private:
  std::map<int, std::vector<MoMessage>> mo_;
  std::size_t moCount_ = 0;
  std::deque<MtMessage> outbox_;
};

}  // namespace modem
