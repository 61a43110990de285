// The management dispatcher in-process on the kernel stand-in: a message
// store double (queues of records whose PSRAM blocks are host buffers), the
// modem, configuration and supervisor collaborators, and frames built and
// read with the terminal's own codec.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Tallow.pb.h"
#include "msgstore/msgUtil.h"

namespace mgmt_rig {

using Bytes = std::vector<std::uint8_t>;

struct Rig {
  // Message store.
  std::deque<MsgRecord*> cdm, mtBle, mo, moBle;
  unsigned failCreates = 0;  // the next n msgUtil_createMsg calls fail
  unsigned liveBlocks = 0;
  void (*cdmNotify)() = nullptr;  // what the dispatcher registered
  // Collaborators.
  std::int32_t topicNdx = -1;  // iridGetTopicNdx(247)
  std::uint8_t startupEnabled = 1;
  unsigned reboots = 0;
  std::vector<std::uint64_t> rebootTimesMs;
  std::vector<std::string> appLog;
  float mcuTemp = 31.5f;
  float pcbTemp = -4.7f;
  std::uint8_t bleUpdating = 0;
  const char* ubxType = "SPG";
  // Discrete I/O channels, what the channel model would hold.
  struct IoChannel {
    std::uint8_t mode = 0, ipState = 0, opState = 1, report = 0;
    float volts = 0, amps = 0;
    std::uint32_t pulses = 0;
  };
  IoChannel io[4];
  std::uint8_t (*ioReportEvent)() = nullptr;  // what the dispatcher registered
  // Configuration: the record the section getters answer from and the
  // setters store into (counted).
  meridia_tallow_tallow_conf_t conf = meridia_tallow_tallow_conf_t_init_zero;
  unsigned sets = 0;
  std::uint8_t stlFitted = 1;
  std::uint8_t canFitted = 1;
  std::uint8_t apntFilter = 0;
  // Positioning.
  std::uint64_t fixTime = 0;  // gnssGetFixTime
  std::int32_t pfom = 0;
  std::string stlSerial = "STL-0042";
  std::vector<std::string> stlCalls;  // "key SERIAL KEY", "reset", "spoof D M", "time D S", "jam"
};
Rig& rig();

// Kernel reset (virtual time 0), the dispatcher's globals at their power-on
// values, the store double empty.
void fresh();

// Runs fn on a firmware task and drives the clock until it returns.
bool onTask(const std::function<void()>& fn, std::uint32_t limitMs = 60000);
void runMs(std::uint64_t ms);
std::uint64_t nowMs();

// CRC-16/XMODEM bit by bit.
std::uint16_t crc16(const std::uint8_t* data, std::size_t n);
// An envelope encoded with the terminal's codec, with its CRC.
Bytes frame(const meridia_tallow_tallow_message_t& msg);
// A stored record (topic, payload) as the pumps leave it.
MsgRecord* record(const Bytes& payload, std::uint32_t topic = 247);
// The frame a record holds in its PSRAM block.
Bytes stored(const MsgRecord* r);
// Decodes a stored frame's envelope (without its CRC); false when it does
// not decode or its CRC is wrong.
bool decodeFrame(const Bytes& frame, meridia_tallow_tallow_message_t& out);
// Frees a record and its block (a record taken out of a queue double).
void drop(MsgRecord* r);

}  // namespace mgmt_rig
