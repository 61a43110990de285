/*
 * Turns messages into length-prefixed frames and back, and moves them over a file descriptor.
 * Encoding writes a placeholder length, then the type and the fields that type uses, and patches
 * the length at the end; decoding must read the same fields in the same order, so the two switches
 * have to change together. Runs of transmitted characters can also be built in place, one
 * character at a time. Several frames can travel as the text of one Batch frame, which the
 * receiver splits with the same decoder. Reading from the descriptor collects bytes in the
 * caller's buffer until a whole frame is there.
 */
#include "protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace board_proto {
namespace {

// `bytes` bytes of `v`, least significant first, at `p`.
void storeLe(char* p, std::uint64_t v, int bytes) {
  // Shifting out the bytes gives the same layout whatever the byte order of the host.
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
// Room for `bytes` more bytes at the end of `o`; where they start.
char* grow(std::string& o, std::size_t bytes) {
  // The resize may move the string's storage, so the returned pointer holds only until the string
  // next grows; callers fill the space at once.
  const std::size_t at = o.size();
  o.resize(at + bytes);
  return o.data() + at;
}

void put8(std::string& o, std::uint8_t v) {
  o.push_back(static_cast<char>(v));
}
// `bytes` bytes of `v`, least significant first, in one append.
void putLe(std::string& o, std::uint64_t v, int bytes) {
  // Eight bytes fit the widest field, a 64-bit time, so `bytes` must not exceed 8.
  char b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<char>(v >> (8 * i));
  o.append(b, static_cast<std::size_t>(bytes));
}
void put16(std::string& o, std::uint16_t v) {
  putLe(o, v, 2);
}
void put32(std::string& o, std::uint32_t v) {
  putLe(o, v, 4);
}
void put64(std::string& o, std::uint64_t v) {
  putLe(o, v, 8);
}
// The length goes first, so the text may hold zero bytes, as packed pins or whole frames do.
void putStr(std::string& o, const std::string& s) {
  put32(o, static_cast<std::uint32_t>(s.size()));
  o += s;
}
// Takes 4 + 1 + 1 + 1 = 7 bytes, which the offset of the count in a UartTxRun relies on.
void putLine(std::string& o, const hal_sim::LineSettings& l) {
  put32(o, l.baud);
  put8(o, l.dataBits);
  put8(o, static_cast<std::uint8_t>(l.parity));
  put8(o, l.stopBits);
}

// Reads fields from one frame, bounded by `end`, the end of that frame and not of the buffer, so a
// wrong field cannot run on into the next frame. A read that does not fit clears `ok`, and nothing
// sets it again; the decoder can therefore read all the fields and test it once at the end.
struct Reader {
  const std::string& s;
  std::size_t pos;
  std::size_t end;
  bool ok = true;
  std::uint64_t get(int bytes) {
    if (pos + static_cast<std::size_t>(bytes) > end) {
      ok = false;
      return 0;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + pos;
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    pos += static_cast<std::size_t>(bytes);
    return v;
  }
  std::string str() {
    const auto n = static_cast<std::size_t>(get(4));
    // A failed length read also gives 0, so `ok` is what tells it from an empty string.
    if (!ok || pos + n > end) {
      ok = false;
      return {};
    }
    std::string r = s.substr(pos, n);
    pos += n;
    return r;
  }
  hal_sim::LineSettings line() {
    hal_sim::LineSettings l;
    l.baud = static_cast<std::uint32_t>(get(4));
    l.dataBits = static_cast<std::uint8_t>(get(1));
    l.parity = static_cast<char>(get(1));
    l.stopBits = static_cast<std::uint8_t>(get(1));
    return l;
  }
};

// Overwrites four bytes that must already exist; it does not extend the string.
void patch32(std::string& o, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o[at + i] = static_cast<char>(v >> (8 * i));
}

// Each character goes through an unsigned byte first, as a negative char would otherwise spread
// its sign over the higher bytes.
std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
  return v;
}

// Offsets in a UartTxRun frame: length, type, uart, line (7), count.
constexpr std::size_t kRunCount = 4 + 1 + 1 + 7;
// One character of a run: its 8-byte time and its 2-byte value.
constexpr std::size_t kRunEntry = 8 + 2;

}  // namespace

void encode(const Message& m, std::string& out) {
  // The length is filled in once the body is there.
  const std::size_t start = out.size();
  put32(out, 0);
  std::string& body = out;
  put8(body, static_cast<std::uint8_t>(m.type));
  switch (m.type) {
    case Type::Idle:
      put64(body, m.t);
      put64(body, m.deadline);
      break;
    case Type::UartTx:
    case Type::UartRx:
      put8(body, m.a);
      put64(body, m.t);
      put16(body, m.value);
      putLine(body, m.line);
      break;
    case Type::Gpio:
    case Type::Pin:
      put8(body, m.a);
      put8(body, m.b);
      put8(body, m.c);
      put64(body, m.t);
      break;
    case Type::Reset:
      put8(body, m.c);
      put64(body, m.t);
      put32(body, m.number);
      putStr(body, m.text);
      break;
    case Type::Note:
    case Type::Livelock:
      putStr(body, m.text);
      break;
    case Type::Boot:
      put8(body, m.c);
      put64(body, m.t);
      put32(body, m.number);
      // The pin bytes go out as a string to get a length prefix; the decoder copies them back into
      // the vector.
      putStr(body, std::string(m.pins.begin(), m.pins.end()));
      break;
    case Type::Grant:
      put64(body, m.t);
      put64(body, m.deadline);
      put32(body, m.number);
      put8(body, m.a);
      putLine(body, m.line);
      putStr(body, m.text);
      putStr(body, m.args);
      putStr(body, std::string(m.pins.begin(), m.pins.end()));
      putStr(body, std::string(m.stopAfter.begin(), m.stopAfter.end()));
      break;
    case Type::Fault:
      putStr(body, m.text);
      putStr(body, m.args);
      break;
    case Type::Instant:
      put64(body, m.t);
      break;
    case Type::Batch:
      putStr(body, m.text);
      break;
    case Type::UartRxBurst:
      put8(body, m.a);
      putLine(body, m.line);
      put32(body, static_cast<std::uint32_t>(m.bytes.size()));
      // A burst holds up to a second of characters: one resize for all.
      for (char* p = grow(body, m.bytes.size() * 9); const auto& [t, byte] : m.bytes) {
        storeLe(p, t, 8);
        p[8] = static_cast<char>(byte);
        p += 9;
      }
      break;
    case Type::LinkOut:
    case Type::LinkIn:
      put8(body, m.a);
      put64(body, m.t);
      putStr(body, m.text);
      break;
    case Type::UartTxRun:
      put8(body, m.a);
      putLine(body, m.line);
      put32(body, static_cast<std::uint32_t>(m.chars.size()));
      for (char* p = grow(body, m.chars.size() * kRunEntry); const auto& [t, value] : m.chars) {
        storeLe(p, t, 8);
        storeLe(p + 8, value, 2);
        p += kRunEntry;
      }
      break;
  }
  // The length does not count its own four bytes: an Idle frame has 1 + 8 + 8 = 17 there and takes
  // 21 in all.
  patch32(out, start, static_cast<std::uint32_t>(out.size() - start - 4));
}

// Writes a run with a count of zero and lets extendTxRun add the first character. The length is 1
// + 1 + 7 + 4 = 13 before that and 23 after, with the count at 1.
void startTxRun(std::uint8_t uart, const hal_sim::LineSettings& line, Time t,
                std::uint16_t value, std::string& out) {
  const std::size_t start = out.size();
  put32(out, 0);
  put8(out, static_cast<std::uint8_t>(Type::UartTxRun));
  put8(out, uart);
  putLine(out, line);
  put32(out, 0);
  patch32(out, start, static_cast<std::uint32_t>(out.size() - start - 4));
  extendTxRun(start, t, value, out);
}

// The run is named by its offset, as growing the string may move it. It must be the last frame in
// `out`: the entry is appended at the end, so a frame behind the run would be taken into its
// length. Length and count are patched together, so the frame is complete after each call.
void extendTxRun(std::size_t runStart, Time t, std::uint16_t value, std::string& out) {
  char* p = grow(out, kRunEntry);
  storeLe(p, t, 8);
  storeLe(p + 8, value, 2);
  patch32(out, runStart, get32(out, runStart) + kRunEntry);
  patch32(out, runStart + kRunCount, get32(out, runStart + kRunCount) + 1);
}

namespace {

// The message whose frame starts at `at` in `buf`, and the offset after it;
// nullopt if the frame is incomplete.
std::optional<Message> decodeAt(const std::string& buf, std::size_t& at) {
  // `at` must not lie beyond the end, since the subtraction is unsigned. Both early returns leave
  // it unchanged, so the same frame can be tried again with more bytes.
  if (buf.size() - at < 4) return std::nullopt;
  const std::uint32_t len = get32(buf, at);
  if (buf.size() - at - 4 < len) return std::nullopt;
  Reader r{buf, at + 4, at + 4 + len};
  // Moves on by the stated length before the body is looked at, so a malformed frame is skipped
  // whole and the next one is still found.
  at += 4 + static_cast<std::size_t>(len);
  Message m;
  m.type = static_cast<Type>(r.get(1));
  switch (m.type) {
    case Type::Idle:
      m.t = r.get(8);
      m.deadline = r.get(8);
      break;
    case Type::UartTx:
    case Type::UartRx:
      m.a = static_cast<std::uint8_t>(r.get(1));
      m.t = r.get(8);
      m.value = static_cast<std::uint16_t>(r.get(2));
      m.line = r.line();
      break;
    case Type::Gpio:
    case Type::Pin:
      m.a = static_cast<std::uint8_t>(r.get(1));
      m.b = static_cast<std::uint8_t>(r.get(1));
      m.c = static_cast<std::uint8_t>(r.get(1));
      m.t = r.get(8);
      break;
    case Type::Reset:
      m.c = static_cast<std::uint8_t>(r.get(1));
      m.t = r.get(8);
      m.number = static_cast<std::uint32_t>(r.get(4));
      m.text = r.str();
      break;
    case Type::Note:
    case Type::Livelock:
      m.text = r.str();
      break;
    case Type::Boot: {
      m.c = static_cast<std::uint8_t>(r.get(1));
      m.t = r.get(8);
      m.number = static_cast<std::uint32_t>(r.get(4));
      std::string p = r.str();
      m.pins.assign(p.begin(), p.end());
      break;
    }
    case Type::Grant: {
      m.t = r.get(8);
      m.deadline = r.get(8);
      m.number = static_cast<std::uint32_t>(r.get(4));
      m.a = static_cast<std::uint8_t>(r.get(1));
      m.line = r.line();
      m.text = r.str();
      m.args = r.str();
      std::string p = r.str();
      m.pins.assign(p.begin(), p.end());
      std::string s = r.str();
      m.stopAfter.assign(s.begin(), s.end());
      break;
    }
    case Type::Fault:
      m.text = r.str();
      m.args = r.str();
      break;
    case Type::Instant:
      m.t = r.get(8);
      break;
    case Type::Batch:
      m.text = r.str();
      break;
    case Type::UartRxBurst: {
      m.a = static_cast<std::uint8_t>(r.get(1));
      m.line = r.line();
      const auto n = static_cast<std::size_t>(r.get(4));
      // Each entry takes 9 bytes: a count the frame cannot hold is malformed.
      if (!r.ok || n > (r.end - r.pos) / 9) {
        r.ok = false;
        break;
      }
      // The count has been checked against the bytes left, so a bad one cannot ask for a huge
      // reservation.
      m.bytes.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const Time t = r.get(8);
        m.bytes.emplace_back(t, static_cast<std::uint8_t>(r.get(1)));
      }
      break;
    }
    case Type::LinkOut:
    case Type::LinkIn:
      m.a = static_cast<std::uint8_t>(r.get(1));
      m.t = r.get(8);
      m.text = r.str();
      break;
    case Type::UartTxRun: {
      m.a = static_cast<std::uint8_t>(r.get(1));
      m.line = r.line();
      const auto n = static_cast<std::size_t>(r.get(4));
      // An empty run, or a count the frame cannot hold, is malformed.
      if (!r.ok || n == 0 || n > (r.end - r.pos) / kRunEntry) {
        r.ok = false;
        break;
      }
      m.chars.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const Time t = r.get(8);
        m.chars.emplace_back(t, static_cast<std::uint16_t>(r.get(2)));
      }
      // The run was checked not to be empty, so there is a last entry to take the time from.
      m.t = m.chars.back().first;
      break;
    }
    default:
      r.ok = false;
      break;
  }
  // Type 0 matches no enumerator, so callers can tell a malformed frame from an incomplete one;
  // other fields may already be filled in.
  if (!r.ok) m.type = Type{};
  return m;
}

}  // namespace

std::optional<Message> decode(std::string& buf) {
  std::size_t at = 0;
  auto m = decodeAt(buf, at);
  // An incomplete frame stays in the buffer, to be completed by bytes appended later.
  if (m) buf.erase(0, at);
  return m;
}

std::string oneFrame(std::string frames) {
  if (frames.size() < 4) return frames;
  std::uint32_t first = 0;
  for (int i = 0; i < 4; ++i)
    first |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(frames[i])) << (8 * i);
  // The first frame already reaches the end, so there is just one. Two Instant frames of 13 bytes
  // each give 4 + 9 = 13 against 26, and are wrapped in a Batch.
  if (4u + first >= frames.size()) return frames;
  Message batch;
  batch.type = Type::Batch;
  batch.text = std::move(frames);
  std::string out;
  encode(batch, out);
  return out;
}

// Opens one level only: a Batch inside the batch is appended as a message of its own.
void unbatch(const Message& batch, std::deque<Message>& out) {
  std::size_t at = 0;
  while (auto m = decodeAt(batch.text, at)) out.push_back(std::move(*m));
}

// A write may take only part of the data, so the loop goes on from what was accepted; a signal
// before anything was written just repeats the call.
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool readMessage(int fd, std::string& buf, Message* out) {
  for (;;) {
    // Looks in the buffer before reading, as one read can bring several frames; otherwise the call
    // could block with a message already at hand. The caller must therefore pass the same buffer
    // each time for a descriptor.
    if (auto m = decode(buf)) {
      *out = std::move(*m);
      return true;
    }
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    // At end of file a partly received frame is not reported as a message; its bytes stay in the
    // buffer.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

}  // namespace board_proto
