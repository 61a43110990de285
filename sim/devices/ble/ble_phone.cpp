/*
 * Plays the phone at the far end of the module's link: it connects, discovers the database, runs
 * reads, writes and subscriptions, and carries framed messages over the mt- and mo-
 * characteristics. Requests enter one queue through enqueue(), and pump() issues them one at a
 * time, the next only once the previous has been answered. The message layer sits on that queue:
 * notified() drives it, with sendChunk() feeding outgoing chunks and takeChunk() collecting
 * incoming ones. Scheduled callbacks capture linkEpoch_, which changes when a link opens or
 * closes, so work left over from an old link lapses. Outcomes are logged through add().
 */
#include "ble_phone.h"

#include <array>
#include <cstdio>

#include "scenario_text.h"

namespace sim::ble {
namespace {

using world::World;

// One row serves both directions: characteristicUuid() goes from name to UUID, and nameOf()
// searches the rows for the name of a discovered UUID. The x field is ignored when uuid16 is
// non-zero.
struct NamedChar {
  std::string_view name;
  std::uint16_t uuid16;  // 0: a management characteristic
  std::uint8_t x;        // its UUID's first byte
};
constexpr std::array kNames{
    NamedChar{"mo-status", 0, 0x00},      NamedChar{"mt-status", 0, 0x01},
    NamedChar{"mo-data1", 0, 0x10},       NamedChar{"mo-data2", 0, 0x11},
    NamedChar{"mo-data3", 0, 0x12},       NamedChar{"mo-data4", 0, 0x13},
    NamedChar{"mo-data5", 0, 0x14},       NamedChar{"mt-data1", 0, 0x20},
    NamedChar{"mt-data2", 0, 0x21},       NamedChar{"mt-data3", 0, 0x22},
    NamedChar{"mt-data4", 0, 0x23},       NamedChar{"mt-data5", 0, 0x24},
    NamedChar{"device-name", 0x2A00, 0},  NamedChar{"appearance", 0x2A01, 0},
    NamedChar{"manufacturer", 0x2A29, 0}, NamedChar{"system-id", 0x2A23, 0},
};

std::string hexOf(const Bytes& b) {
  std::string out;
  char buf[4];
  for (std::uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string errorText(std::uint8_t e) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "error 0x%02x", e);
  return buf;
}

}  // namespace

// Bytes come out least significant first, the order the module's database uses, so the result
// compares directly with Attribute::uuid. For example 0x2A00 gives {0x00, 0x2A}. An unknown name
// gives nullopt.
std::optional<Bytes> characteristicUuid(std::string_view name) {
  for (const auto& n : kNames) {
    if (n.name != name) continue;
    if (n.uuid16 != 0)
      return Bytes{static_cast<std::uint8_t>(n.uuid16), static_cast<std::uint8_t>(n.uuid16 >> 8)};
    // The 128-bit UUIDs differ only in byte 0. For mo-data1 that byte is 0x10, and uuidText()
    // prints the whole as 00008888-8888-8888-8888-888888880110.
    Bytes u(16, 0x88);
    u[0] = n.x;
    u[1] = 0x01;
    u[14] = u[15] = 0x00;
    return u;
  }
  return std::nullopt;
}

std::string uuidText(const Bytes& uuid) {
  std::string out;
  char buf[4];
  // Walks from the last byte down because storage is least significant first. Dashes follow bytes
  // 4, 6, 8 and 10 of a 16-byte UUID, giving the usual 8-4-4-4-12 digits; a 2-byte UUID prints
  // plain, as in 2a00.
  for (std::size_t i = uuid.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02x", uuid[i]);
    out += buf;
    const std::size_t done = uuid.size() - i;
    if (uuid.size() == 16 && (done == 4 || done == 6 || done == 8 || done == 10)) out += '-';
  }
  return out;
}

// CRC with polynomial 0x1021, start value 0, top bit first and no final inversion. With these
// settings, data followed by its own CRC, high byte first, comes to 0, which is how takeChunk()
// checks a message. For example {0x01} gives 0x1021, and {0x01, 0x10, 0x21} gives 0.
std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (b << 8));
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

void Phone::add(const std::string& line) {
  log_ += line;
  log_ += '\n';
  if (onLog) onLog(line);
}

// Accepts a literal such as 0x001b, taken as it is without checking that the handle exists, or a
// name from kNames, which resolves only if discovery found that characteristic.
std::optional<std::uint16_t> Phone::handleOf(std::string_view name) const {
  if (name.size() > 2 && name.substr(0, 2) == "0x") {
    unsigned v = 0;
    for (char c : name.substr(2)) {
      const int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
      // Testing before the multiply keeps the result within 16 bits: 0xFFF can still take one more
      // digit, while in 0x12345 the value is already 0x1234 at the fifth digit and the text is
      // refused.
      if (d < 0 || v > 0xFFF) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return static_cast<std::uint16_t>(v);
  }
  const auto uuid = characteristicUuid(name);
  if (!uuid) return std::nullopt;
  for (const auto& c : chars_)
    if (c.uuid == *uuid) return c.handle;
  return std::nullopt;
}

// A handle that was not discovered, or whose UUID has no row in kNames, comes back as hex text
// such as 0x001b.
std::string Phone::nameOf(std::uint16_t handle) const {
  for (const auto& c : chars_) {
    if (c.handle != handle) continue;
    for (const auto& n : kNames)
      if (characteristicUuid(n.name) == c.uuid) return std::string(n.name);
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", handle);
  return buf;
}

// True means only that the attempt has started. The outcome arrives kConnectTime later and appears
// in the log.
bool Phone::connect(World& w, std::uint16_t mtu) {
  if (connected_ || connecting_) {
    add("connect refused: already connected");
    return false;
  }
  if (!module_.advertising()) {
    add("connect failed: nothing advertising");
    return false;
  }
  connecting_ = true;
  wantMtu_ = mtu;
  w.at(w.now() + kConnectTime, [this, &w, epoch = linkEpoch_] {
    if (epoch != linkEpoch_) return;
    connecting_ = false;
    // Asked again at this point because advertising may have stopped while the attempt was under
    // way.
    if (!module_.openLink(w, kAddress, wantMtu_)) {
      add("connect failed: nothing advertising");
      return;
    }
    linkOpened(w);
  });
  return true;
}

void Phone::linkOpened(World& w) {
  connected_ = true;
  ++linkEpoch_;
  // The link already counts as connected, so enqueue() accepts operations during discovery; the
  // busy flag holds them in the queue until the discovery callback clears it and pumps.
  busy_ = true;  // discovery first
  add("connected");
  // The interval is in units of 1.25 ms, hence 1250 microseconds each: the default 36 makes 45 ms.
  // A requested MTU lengthens discovery by two connection events.
  const Time interval = Time{module_.link().interval} * 1250;
  const Time done = module_.link().start + (kDiscoveryEvents + (wantMtu_ ? 2 : 0)) * interval;
  w.at(done, [this, &w, epoch = linkEpoch_] {
    if (epoch != linkEpoch_) return;
    // The list is rebuilt from the database as it stands when discovery ends, replacing the
    // handles of any earlier link.
    chars_.clear();
    unsigned services = 0;
    char buf[96];
    for (const auto& a : module_.database()) {
      if (a.service) {
        ++services;
        add("service " + uuidText(a.uuid));
        continue;
      }
      chars_.push_back({a.uuid, a.handle, a.properties});
      std::snprintf(buf, sizeof buf, "char %s props 0x%02x handle 0x%04x", uuidText(a.uuid).c_str(),
                    a.properties, a.handle);
      add(buf);
    }
    std::snprintf(buf, sizeof buf, "discovered %u services %zu characteristics mtu %u", services,
                  chars_.size(), module_.link().mtu);
    add(buf);
    busy_ = false;
    pump(w);
  });
}

void Phone::disconnect(World& w) {
  if (!connected_) return;
  w.at(module_.nextConnectionEvent(w.now() + 1), [this, &w, epoch = linkEpoch_] {
    if (epoch == linkEpoch_) module_.closeLink(w, 0x13);
  });
}

// Queued operations are dropped without running their follow-ups, and half-sent or half-received
// messages are forgotten. Complete messages in messages_ stay, as do the discovered
// characteristics.
void Phone::reset() {
  ops_.clear();
  busy_ = false;
  subscribed_ = false;
  outbox_.clear();
  sentOfFront_ = 0;
  chunkOutstanding_ = false;
  takingChunk_ = false;
  inbox_.clear();
}

void Phone::linkClosed(World&, std::uint16_t reason) {
  if (!connected_) return;
  connected_ = false;
  // Moving the epoch on makes operations already scheduled, and answers still to come, return
  // without touching the state cleared next.
  ++linkEpoch_;
  reset();
  char buf[40];
  std::snprintf(buf, sizeof buf, "disconnected reason 0x%04x", reason);
  add(buf);
}

void Phone::enqueue(World& w, Op op) {
  if (!connected_) {
    add(op.label + " failed: not connected");
    return;
  }
  ops_.push_back(std::move(op));
  pump(w);
}

// Starts the oldest operation if none is in flight. It can be called at any time, since it returns
// at once when busy, empty or disconnected.
void Phone::pump(World& w) {
  if (busy_ || ops_.empty() || !connected_) return;
  busy_ = true;
  Op op = std::move(ops_.front());
  ops_.pop_front();
  // The extra 1 asks for an event strictly after the present moment, so an operation queued by an
  // answer does not go out on the same connection event that brought it.
  w.at(module_.nextConnectionEvent(w.now() + 1), [this, &w, epoch = linkEpoch_, op]() mutable {
    if (epoch != linkEpoch_) return;
    auto done = [this, &w, epoch, op](std::uint8_t error, Bytes value) {
      if (epoch != linkEpoch_) return;
      // Cleared before the follow-up runs, because the follow-up may enqueue and so pump by
      // itself. The pump() at the end then finds the flag set again and does nothing.
      busy_ = false;
      std::string line;
      if (op.kind == Op::Kind::Read) {
        line = "read " + op.label + " " +
               (error ? errorText(error)
                      : "hex:" + hexOf(value) + " \"" +
                            scenario_text::escape(
                                {reinterpret_cast<const char*>(value.data()), value.size()}) +
                            "\"");
      } else {
        line = std::string(op.kind == Op::Kind::Write ? "write " : "subscribe ") + op.label + " " +
               (error ? errorText(error) : "ok");
      }
      add(line);
      if (op.then) op.then(error, value);
      pump(w);
    };
    switch (op.kind) {
      case Op::Kind::Read:
        module_.attRead(w, op.handle, op.opcode, op.offset, done);
        break;
      case Op::Kind::Write:
        // A write request spends 3 bytes of the MTU on its opcode and handle, so an MTU of 23
        // leaves 20 for the value and 247 leaves 244.
        if (op.value.size() > static_cast<std::size_t>(module_.link().mtu - 3)) {
          done(0x0D, {});  // the phone's own stack refuses it
          break;
        }
        module_.attWrite(w, op.handle, op.value, done);
        break;
      case Op::Kind::Subscribe:
        module_.attSubscribe(w, op.handle, 1, done);
        break;
    }
  });
}

void Phone::read(World& w, std::uint16_t handle, std::string label, std::uint8_t opcode,
                 std::uint16_t offset) {
  enqueue(w, {Op::Kind::Read, handle, {}, std::move(label), {}, opcode, offset});
}

void Phone::write(World& w, std::uint16_t handle, Bytes value, std::string label) {
  enqueue(w, {Op::Kind::Write, handle, std::move(value), std::move(label), {}});
}

void Phone::subscribe(World& w, std::uint16_t handle, std::string label) {
  enqueue(w, {Op::Kind::Subscribe, handle, {}, std::move(label), {}});
}

// The two status characteristics pace the transfers. A 2 on mt-status acknowledges the chunk in
// flight and releases the next; a 1 on mo-status announces a chunk to fetch, and is ignored while
// one is already being fetched.
void Phone::notified(World& w, std::uint16_t handle, const Bytes& value) {
  const std::string name = nameOf(handle);
  add("notify " + name + " hex:" + hexOf(value));
  if (name == "mt-status" && value == Bytes{2} && chunkOutstanding_) {
    chunkOutstanding_ = false;
    sendChunk(w);
  } else if (name == "mo-status" && value == Bytes{1} && subscribed_ && reading_ && !takingChunk_) {
    takingChunk_ = true;
    takeChunk(w, 1);
  }
}

// The subscriptions join the queue ahead of the first chunk's writes, so they are issued before
// any data. reset() clears the flag, and a new link therefore subscribes afresh.
void Phone::ensureSubscribed(World& w) {
  if (subscribed_) return;
  for (const char* name : {"mo-status", "mt-status"}) {
    if (auto h = handleOf(name)) subscribe(w, *h, name);
  }
  subscribed_ = true;
}

// Takes a message whose last two bytes are its CRC and puts a length in front, high byte first,
// that leaves the CRC out. A stored size of 12 gives length 10 and a frame of 14 bytes. If a chunk
// is still unacknowledged the frame waits in outbox_ for notified() to reach it.
void Phone::sendMessage(World& w, const Bytes& stored) {
  if (!connected_ || stored.size() < 3) {
    add("message not sent: " + std::string(connected_ ? "shorter than 3 bytes" : "not connected"));
    return;
  }
  const std::size_t length = stored.size() - 2;
  Bytes framed{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  framed.insert(framed.end(), stored.begin(), stored.end());
  outbox_.push_back(std::move(framed));
  ensureSubscribed(w);
  if (!chunkOutstanding_) sendChunk(w);
}

void Phone::sendChunk(World& w) {
  if (outbox_.empty()) return;
  const Bytes& front = outbox_.front();
  const std::size_t n = std::min(kChunk, front.size() - sentOfFront_);
  // Copied out before pop_front() below, which destroys the buffer that front refers to. A chunk
  // comes from the front message alone, so two messages do not share one.
  const Bytes chunk(front.begin() + static_cast<std::ptrdiff_t>(sentOfFront_),
                    front.begin() + static_cast<std::ptrdiff_t>(sentOfFront_ + n));
  sentOfFront_ += n;
  if (sentOfFront_ == front.size()) {
    outbox_.pop_front();
    sentOfFront_ = 0;
  }
  chunkOutstanding_ = true;
  for (std::size_t at = 0, piece = 1; at < chunk.size(); at += kPiece, ++piece) {
    const std::string name = "mt-data" + std::to_string(piece);
    const auto h = handleOf(name);
    if (!h) continue;
    const std::size_t len = std::min(kPiece, chunk.size() - at);
    write(w, *h,
          Bytes(chunk.begin() + static_cast<std::ptrdiff_t>(at),
                chunk.begin() + static_cast<std::ptrdiff_t>(at + len)),
          name);
  }
  // Queued last, so the 1 that announces the chunk goes out after its pieces.
  if (auto h = handleOf("mt-status")) write(w, *h, Bytes{1}, "mt-status");
}

// Reads the pieces one after another, each read queued by the answer to the one before. A full
// piece means there may be more, up to the fifth; a shorter or empty one ends the chunk.
void Phone::takeChunk(World& w, unsigned piece) {
  const std::string name = "mo-data" + std::to_string(piece);
  const auto h = handleOf(name);
  if (!h) {
    takingChunk_ = false;
    return;
  }
  enqueue(w,
          {Op::Kind::Read, *h, {}, name, [this, &w, piece](std::uint8_t error, const Bytes& v) {
             if (error == 0) inbox_.insert(inbox_.end(), v.begin(), v.end());
             if (error == 0 && v.size() == kPiece && piece < 5) {
               takeChunk(w, piece + 1);
               return;
             }
             // Every piece taken: say so, then look for a whole message.
             if (auto s = handleOf("mo-status"))
               enqueue(w, {Op::Kind::Write, *s, Bytes{2}, "mo-status",
                           [this](std::uint8_t, const Bytes&) { takingChunk_ = false; }});
             // A message may span several chunks, so an incomplete one stays in inbox_ for the
             // next round, and several complete ones are taken in turn. The 4 covers the two
             // length bytes and the two CRC bytes: a length of 10 needs 14 bytes, of which the
             // last 12 are stored.
             while (inbox_.size() >= 2) {
               const std::size_t length = std::size_t{inbox_[0]} << 8 | inbox_[1];
               if (inbox_.size() < length + 4) break;
               Bytes stored(inbox_.begin() + 2,
                            inbox_.begin() + static_cast<std::ptrdiff_t>(length + 4));
               inbox_.erase(inbox_.begin(),
                            inbox_.begin() + static_cast<std::ptrdiff_t>(length + 4));
               add("message hex:" + hexOf(stored) + (crc16(stored) == 0 ? " crc ok" : " crc bad"));
               if (describe) add("mgmt " + describe(stored));
               messages_.push_back(std::move(stored));
             }
           }});
}

}  // namespace sim::ble
