// Bytes from the BLE module into the host library stand-in: the input is
// the module's side of the line. The first byte sets how many bytes the
// transport hands over per receive call (1 to 16), so that packets arrive
// cut at every point; the library then takes events and answers commands
// from what follows.
//
// The same bytes are then what a phone writes: cut into MT chunks (each
// chunk's size, 0 to 100, from the byte in front of it) and reassembled
// into framed messages as the terminal does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ble-tallow-gatt.h"
#include "sl_bt_api.h"
#include "sl_bt_wire.h"

namespace {

const std::uint8_t* in = nullptr;
std::size_t inLeft = 0;
std::size_t step = 1;

void tx(uint32_t, uint8_t*) {}
int32_t rx(uint32_t len, uint8_t* data) {
  const std::size_t n = std::min({static_cast<std::size_t>(len), inLeft, step});
  std::memcpy(data, in, n);
  in += n;
  inLeft -= n;
  return static_cast<int32_t>(n);
}
int32_t peek() {
  return static_cast<int32_t>(std::min(inLeft, step));
}

void check(bool ok) {
  if (!ok) std::abort();
}

// What the scanner says of every start in the input holds for its bytes.
void scanAll(std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const auto s = bgapi::scan(bytes.subspan(at));
    if (s.kind == bgapi::Scan::Packet) {
      check(s.size == bgapi::kHeaderSize + bgapi::payloadLength(s.header));
      check(s.size <= bgapi::kMaxPacket && s.size <= bytes.size() - at);
    } else if (s.kind == bgapi::Scan::Garbage) {
      check(s.size == 1);
    } else {
      check(s.size > bytes.size() - at && s.size <= bgapi::kMaxPacket);
    }
  }
}

// The phone's chunks through the reassembly: a message never takes more
// bytes than its header says nor more than a chunk holds, and completes
// exactly when it has them all.
void reassemble(std::span<const std::uint8_t> bytes) {
  std::uint32_t length = 0, received = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(bytes[at] % (kBleChunkBytes + 1),
                                                bytes.size() - at - 1);
    const auto chunk = bytes.subspan(at + 1, n);
    at += 1 + n;
    const BleMtStep s = bleMtStep(length, received, chunk);
    if (s.ignore) {
      check(length == 0 && s.start == 0 && s.count == 0);
      continue;
    }
    if (s.start != 0) {
      check(length == 0 && chunk.size() >= 4 && s.from == kBleFrameHeader);
      check(s.start >= 3 && s.start <= kBleMaxMessage + 2);
      check(s.start == (std::uint32_t{chunk[0]} << 8 | chunk[1]) + 2u);
      length = s.start;
      received = 0;
    } else {
      check(s.from == 0);
    }
    check(s.from + s.count <= chunk.size());
    check(received + s.count <= length);
    received += s.count;
    check(s.complete == (received == length));
    if (s.complete) length = received = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  step = 1 + data[0] % 16;
  in = data + 1;
  inLeft = size - 1;
  scanAll({in, inLeft});
  check(sl_bt_api_initialize_nonblock(tx, rx, peek) == SL_STATUS_OK);
  for (unsigned round = 0; inLeft > 0 && round < 4096; ++round) {
    sl_bt_msg_t m;
    while (sl_bt_pop_event(&m) == SL_STATUS_OK) {
      check(bgapi::isEvent(m.header));
      const std::size_t len = bgapi::payloadLength(m.header);
      check(len <= bgapi::kMaxPayload);
      for (std::size_t i = len; i < sizeof m.data.payload; ++i) check(m.data.payload[i] == 0);
    }
    // Every few rounds a command takes what follows as its response.
    if (round % 3 == 2) {
      bd_addr a;
      uint8_t t;
      (void)sl_bt_system_get_identity_address(&a, &t);
      uint8_t answer[17];
      size_t n = 99;
      const uint8_t one = 2;
      if (sl_bt_user_message_to_target(1, &one, sizeof answer, &n, answer) == SL_STATUS_OK)
        check(n <= sizeof answer);
    }
  }
  reassemble({data + 1, size - 1});
  return 0;
}
