// The packet layout and its scanner: what a receive buffer's first bytes
// are, for every kind of start.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "sl_bt_api.h"
#include "sl_bt_wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BleWire, HeaderWordCarriesLengthInElevenBits) {
  // The lengths sit on the field's edges: 255 is the last that fits the low length byte, 256 the
  // first to need the upper three bits, and 2047 fills all eleven. None of them may disturb the id
  // bits.
  for (std::size_t len : {0u, 1u, 255u, 256u, 2047u}) {
    const std::uint32_t h = bgapi::headerWord(bgapi::evt::kSystemBoot, len);
    EXPECT_EQ(bgapi::payloadLength(h), len);
    EXPECT_EQ(h & bgapi::kIdMask, bgapi::evt::kSystemBoot);
    EXPECT_EQ(SL_BT_MSG_ID(h), sl_bt_evt_system_boot_id);
  }
  EXPECT_TRUE(bgapi::isEvent(bgapi::evt::kConnectionOpened));
  EXPECT_FALSE(bgapi::isEvent(bgapi::cmd::kGattDbCommit));
}

TEST(BleWire, EncodedPacketIsHeaderThenPayloadLittleEndian) {
  std::array<std::uint8_t, 16> out{};
  const Bytes payload{0x34, 0x12};
  // Four header bytes plus two of payload make 6. The header's second byte is the low part of the
  // length, here 0x02.
  ASSERT_EQ(bgapi::encode(bgapi::cmd::kGattDbCommit, payload, out), 6u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0x20, 0x02, 0x46, 0x03, 0x34, 0x12}));
  // Too long a payload, or too small a buffer: nothing.
  const Bytes big(bgapi::kMaxPayload + 1, 0);
  // Larger than any packet, so the refusal below has to come from the payload limit and not from
  // lack of space.
  std::array<std::uint8_t, bgapi::kMaxPacket + 8> room{};
  EXPECT_EQ(bgapi::encode(bgapi::cmd::kGattDbCommit, big, room), 0u);
  // Five bytes are one short of the 6 this packet needs.
  EXPECT_EQ(bgapi::encode(bgapi::cmd::kGattDbCommit, payload, std::span(out).first(5)), 0u);
}

TEST(BleWire, ScanTellsPacketsFromNoise) {
  struct Case {
    const char* what;
    Bytes bytes;
    bgapi::Scan kind;
    // Its meaning depends on the kind: the total bytes needed so far, the length of the whole
    // packet, or the number of noise bytes to drop.
    std::size_t size;
  };
  // Until four bytes are there the scanner can only ask for a header; after that it asks for 4
  // plus the payload length. The low three bits of the first byte are the length's upper bits, so
  // A1 00 means 256 and a total of 260, while A1 01 means 257 and is refused. Garbage drops one
  // byte at a time, so the 0xA0 after 0x55 can still start a packet.
  const Case cases[] = {
      {"nothing yet", {}, bgapi::Scan::NeedMore, 4},
      {"a header's first byte", {0xA0}, bgapi::Scan::NeedMore, 4},
      {"header of a 2-byte event", {0xA0, 0x02, 0x01, 0x00}, bgapi::Scan::NeedMore, 6},
      {"whole event", {0xA0, 0x02, 0x01, 0x00, 9, 9}, bgapi::Scan::Packet, 6},
      {"whole response and more", {0x20, 0x00, 0x46, 0x03, 0xA0}, bgapi::Scan::Packet, 4},
      {"noise byte", {0x55, 0xA0}, bgapi::Scan::Garbage, 1},
      {"another technology", {0x08, 0x00, 0x01, 0x00}, bgapi::Scan::Garbage, 1},
      {"length beyond a packet", {0xA1, 0x01, 0x01, 0x00}, bgapi::Scan::Garbage, 1},
      {"the longest packet", {0xA1, 0x00, 0x01, 0x00}, bgapi::Scan::NeedMore, 260},
  };
  for (const Case& c : cases) {
    const auto s = bgapi::scan(c.bytes);
    EXPECT_EQ(s.kind, c.kind) << c.what;
    EXPECT_EQ(s.size, c.size) << c.what;
  }
}

TEST(BleWire, ReaderStopsAtTheEndAndWriterAtItsBuffer) {
  const Bytes in{0x01, 0x02, 0x03, 0x05, 0xAA};
  bgapi::Reader r(in);
  EXPECT_EQ(r.u16(), 0x0201);
  EXPECT_EQ(r.u8(), 0x03);
  EXPECT_TRUE(r.array8().empty());  // says 5 bytes, 1 is there
  EXPECT_FALSE(r.ok());
  // Once a read has failed, later reads give zero.
  EXPECT_EQ(r.u32(), 0u);

  std::array<std::uint8_t, 3> out{};
  bgapi::Writer w(out);
  w.u16(0xBEEF);
  w.u16(0x1234);  // does not fit
  EXPECT_FALSE(w.ok());
  // One byte was still free, but a value that does not fit adds nothing to the size.
  EXPECT_EQ(w.size(), 2u);
  bgapi::Writer a(out);
  // Three bytes would fit alone, but the length prefix makes four.
  a.array8(Bytes(3, 7));
  EXPECT_FALSE(a.ok());
}

// The popped message is the packet as received: field offsets follow the
// payload's order without padding.
TEST(BleWire, EventStructsMatchTheirPayloads) {
  sl_bt_msg_t m{};
  // The characteristic starts at the odd offset 1. With padding it would start at offset 2 and
  // read 0x0A12 instead of 0x1234.
  const Bytes p{0x07, 0x34, 0x12, 0x0A, 0x02, 0x00, 0x03, 'a', 'b', 'c'};
  std::memcpy(&m.data, p.data(), p.size());
  const auto& e = m.data.evt_gatt_server_user_write_request;
  EXPECT_EQ(e.connection, 7);
  EXPECT_EQ(e.characteristic, 0x1234);
  EXPECT_EQ(e.att_opcode, 0x0A);
  EXPECT_EQ(e.offset, 2);
  EXPECT_EQ(e.value.len, 3);
  EXPECT_EQ(e.value.data[2], 'c');
}

}  // namespace
