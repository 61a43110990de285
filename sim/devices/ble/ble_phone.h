// The phone near the terminal: a GATT client on the module's link. It
// connects to the advertising module, exchanges the MTU, discovers the
// database, and reads, writes and subscribes one ATT operation at a time,
// each at a connection event. Its management client moves whole stored
// messages (an encoded envelope and its CRC) in the terminal's framing: a
// 2-byte big-endian length in front, chunks of at most 100 bytes through
// the five 20-byte data characteristics, with the one-byte status
// handshake (1: a chunk is ready, 2: taken); it takes the terminal's chunks
// once it has sent a message. Everything it sees goes into
// its log, one line each, for expect-phone.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble_module.h"

namespace sim::ble {

// The characteristics a scenario names ("mo-status", "mt-data3",
// "device-name"): their UUIDs, least significant byte first.
std::optional<Bytes> characteristicUuid(std::string_view name);
// "00008888-8888-8888-8888-888888880110", "2a00".
std::string uuidText(const Bytes& uuid);
// CRC-16/XMODEM, the stored messages' trailer.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

class Phone {
 public:
  static constexpr std::uint8_t kAddress[6] = {0x6C, 0x4A, 0x85, 0x10, 0x22, 0x9E};
  static constexpr std::size_t kChunk = 100;
  static constexpr std::size_t kPiece = 20;
  static constexpr Time kConnectTime = 100 * world::kMs;  // an advertising interval
  static constexpr unsigned kDiscoveryEvents = 8;         // connection events discovery takes

  struct Characteristic {
    Bytes uuid;
    std::uint16_t handle = 0;
    std::uint16_t properties = 0;
  };

  explicit Phone(Module& module) : module_(module) {}

  // ---- the controls ----
  // False (with a note) when the module does not advertise.
  bool connect(world::World& w, std::uint16_t mtu);
  void disconnect(world::World& w);
  // By name or "0xHHHH"; false for a name it does not know or has not
  // discovered.
  std::optional<std::uint16_t> handleOf(std::string_view name) const;
  // A read request (0x0A), a read by type (0x08) or a blob read at `offset`
  // (0x0C).
  void read(world::World& w, std::uint16_t handle, std::string label, std::uint8_t opcode = 0x0A,
            std::uint16_t offset = 0);
  void write(world::World& w, std::uint16_t handle, Bytes value, std::string label);
  void subscribe(world::World& w, std::uint16_t handle, std::string label);
  // The management client: sends one stored message (envelope and CRC).
  void sendMessage(world::World& w, const Bytes& stored);
  // Stops or resumes taking the terminal's chunks.
  void setReading(bool on) { reading_ = on; }

  // ---- what it saw ----
  bool connected() const { return connected_; }
  const std::vector<Characteristic>& discovered() const { return chars_; }
  // Whole messages received (the stored form: envelope and CRC).
  const std::vector<Bytes>& messages() const { return messages_; }
  const std::string& log() const { return log_; }
  std::function<void(const std::string&)> onLog;
  // When set, each whole message received is also logged as "mgmt " and
  // what this makes of it (the management text form).
  std::function<std::string(const Bytes&)> describe;

  // ---- for the module ----
  void linkOpened(world::World& w);
  void linkClosed(world::World& w, std::uint16_t reason);
  void notified(world::World& w, std::uint16_t handle, const Bytes& value);

 private:
  struct Op {
    enum class Kind { Read, Write, Subscribe } kind;
    std::uint16_t handle;
    Bytes value;
    std::string label;
    std::function<void(std::uint8_t, const Bytes&)> then;
    std::uint8_t opcode = 0x0A;
    std::uint16_t offset = 0;
  };
  void enqueue(world::World& w, Op op);
  void pump(world::World& w);
  void add(const std::string& line);
  std::string nameOf(std::uint16_t handle) const;
  void ensureSubscribed(world::World& w);
  void sendChunk(world::World& w);
  void takeChunk(world::World& w, unsigned piece);
  void reset();

  Module& module_;
  bool connected_ = false;
  bool connecting_ = false;
  std::uint16_t wantMtu_ = 0;
  std::vector<Characteristic> chars_;
  std::deque<Op> ops_;
  bool busy_ = false;
  std::uint64_t linkEpoch_ = 0;
  std::string log_;

  // management client
  bool subscribed_ = false;
  bool reading_ = true;
  std::deque<Bytes> outbox_;  // framed messages
  std::size_t sentOfFront_ = 0;
  bool chunkOutstanding_ = false;
  bool takingChunk_ = false;
  Bytes inbox_;
  std::vector<Bytes> messages_;
};

}  // namespace sim::ble
