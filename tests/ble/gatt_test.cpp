// The rules the BLE link applies to what crosses the management service's
// characteristics, checked on their own.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "ble-tallow-gatt.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The values wrap after 255, so long buffers repeat with a period of 256. That differs from the
// 100-byte chunk, so swapped or repeated chunks still show up in a comparison.
Bytes counting(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

TEST(BleTable, TwelveCharacteristicsWithTheirUuidsAndProperties) {
  struct Row {
    std::uint8_t x;
    std::uint16_t properties;
    std::uint8_t valueType;
    bool userManaged;
  };
  // The two status characteristics differ from the ten data ones in three ways: they can also
  // notify (0x10 in the properties), their value is one byte, and they have no buffer in the host.
  // The rows are in table order, which the kBle... indices rely on.
  constexpr Row kRows[kBleCharacteristics] = {
      {0x00, 0x1A, 1, false}, {0x01, 0x1A, 1, false}, {0x10, 0x0A, 3, true},
      {0x11, 0x0A, 3, true},  {0x12, 0x0A, 3, true},  {0x13, 0x0A, 3, true},
      {0x14, 0x0A, 3, true},  {0x20, 0x0A, 3, true},  {0x21, 0x0A, 3, true},
      {0x22, 0x0A, 3, true},  {0x23, 0x0A, 3, true},  {0x24, 0x0A, 3, true}};
  for (std::size_t i = 0; i < kBleCharacteristics; ++i) {
    const BleCharacteristic& c = bleTallowCharacteristics[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(c.uuid[0], kRows[i].x);
    EXPECT_EQ(c.uuid[1], 0x01);
    for (int k = 2; k < 14; ++k) EXPECT_EQ(c.uuid[k], 0x88);
    EXPECT_EQ(c.uuid[14], 0x00);
    EXPECT_EQ(c.uuid[15], 0x00);
    EXPECT_EQ(c.properties, kRows[i].properties);
    EXPECT_EQ(c.valueType, kRows[i].valueType);
    EXPECT_EQ(c.value != nullptr, kRows[i].userManaged);
    EXPECT_EQ(c.valueLength, kRows[i].userManaged ? 20 : 1);
  }
  // MO data 1 is the first value of tallowBleData, MT data 1 the sixth.
  EXPECT_EQ(bleTallowCharacteristics[kBleMoData1].value, tallowBleData.value[0]);
  // MO pieces take indices 0 to 4 and MT pieces 5 to 9, so MT data 5 pairs with length[9].
  EXPECT_EQ(bleTallowCharacteristics[kBleMtData1].value, tallowBleData.value[5]);
  EXPECT_EQ(bleTallowCharacteristics[kBleMtData1 + 4].length, &tallowBleData.length[9]);
  EXPECT_EQ(kBleTallowServiceUuid[0], 0x00);
  EXPECT_EQ(kBleTallowServiceUuid[2], 0x88);
}

TEST(BleTable, FoundByItsLearnedHandleOnly) {
  // Handle 0 stands for "not learned yet" and must match nothing, even though entries without a
  // handle hold that very value.
  EXPECT_EQ(bleCharacteristicOf(0), nullptr);
  bleTallowCharacteristics[kBleMtData1].handle = 0x0031;
  EXPECT_EQ(bleCharacteristicOf(0x0031), &bleTallowCharacteristics[kBleMtData1]);
  EXPECT_EQ(bleCharacteristicOf(0x0032), nullptr);
  // The table is global and shared by the tests, so the learned handle is taken back.
  bleTallowCharacteristics[kBleMtData1].handle = 0;
}

TEST(BlePieces, AChunkIsCutIntoTwentyBytePieces) {
  struct Case {
    std::size_t n;
    std::array<std::uint8_t, 5> lengths;
  };
  constexpr Case kCases[] = {
      {45, {20, 20, 5, 0, 0}},    {100, {20, 20, 20, 20, 20}}, {20, {20, 0, 0, 0, 0}},
      {1, {1, 0, 0, 0, 0}},       {0, {0, 0, 0, 0, 0}},        {99, {20, 20, 20, 20, 19}},
      {130, {20, 20, 20, 20, 20}},  // more than a chunk is cut at 100
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    TallowBleData d{};
    // With 0xEE in place beforehand, a length that bleFillPieces() failed to write would show.
    // Unused pieces must get an explicit 0, or joining would pick up bytes of an earlier chunk.
    std::memset(&d, 0xEE, sizeof d);  // left over from an earlier chunk
    const Bytes chunk = counting(c.n);
    // The return value is the number of bytes placed: 45 for the first case, but 100 for the input
    // of 130.
    EXPECT_EQ(bleFillPieces(d, kBleMoPiece0, chunk), std::min<std::size_t>(c.n, 100));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(d.length[i], c.lengths[i]) << i;
    // The MT pieces are not touched.
    EXPECT_EQ(d.length[kBleMtPiece0], 0xEE);
    std::array<std::uint8_t, kBleChunkBytes> out{};
    const std::size_t joined = bleJoinPieces(d, kBleMoPiece0, out);
    ASSERT_EQ(joined, std::min<std::size_t>(c.n, 100));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(joined),
                           chunk.begin()));
  }
}

TEST(BlePieces, JoiningSkipsEmptyPieces) {
  TallowBleData d{};
  // Only the second and fifth MT pieces hold data. Joining must close the gap and keep the piece
  // order, giving A1 A4 A5 without padding.
  d.value[kBleMtPiece0 + 1][0] = 0xA1;
  d.length[kBleMtPiece0 + 1] = 1;
  d.value[kBleMtPiece0 + 4][0] = 0xA4;
  d.value[kBleMtPiece0 + 4][1] = 0xA5;
  d.length[kBleMtPiece0 + 4] = 2;
  std::array<std::uint8_t, kBleChunkBytes> out{};
  ASSERT_EQ(bleJoinPieces(d, kBleMtPiece0, out), 3u);
  EXPECT_EQ(out[0], 0xA1);
  EXPECT_EQ(out[1], 0xA4);
  EXPECT_EQ(out[2], 0xA5);
  bleClearPieces(d, kBleMtPiece0);
  EXPECT_EQ(bleJoinPieces(d, kBleMtPiece0, out), 0u);
}

TEST(BleWrites, WhatAPieceTakes) {
  struct Case {
    std::uint16_t offset;
    std::size_t n;
    bool fits;
  };
  constexpr Case kCases[] = {
      {0, 1, true},   {0, 20, true},  {0, 21, false}, {0, 0, false},  {20, 1, false},
      {25, 30, false}, {5, 10, true}, {10, 5, false}, {10, 11, false}, {19, 20, false},
      {4, 16, true},
  };
  // Ending within the 20 bytes is necessary but not sufficient: 16 bytes at offset 4 end at 20 and
  // are taken, 11 at offset 10 end at 21 and are not, yet 5 at offset 10 are refused as well. An
  // empty write is refused at offset 0 too.
  for (const Case& c : kCases)
    EXPECT_EQ(bleWriteFits(c.offset, c.n), c.fits) << c.offset << "+" << c.n;
}

TEST(BleReads, AnswerSizes) {
  struct Case {
    std::size_t length;
    std::uint16_t offset;
    std::uint8_t opcode;
    std::uint16_t mtu;
    std::size_t answer;
    bool invalid;
  };
  constexpr Case kCases[] = {
      {20, 0, 0x0A, 23, 20, false},   {20, 0, 0x08, 23, 19, false},
      {20, 0, 0x0A, 0, 20, false},    {20, 0, 0x08, 0, 19, false},  // not exchanged: 23
      {20, 0, 0x0A, 247, 20, false},  {20, 15, 0x0C, 23, 5, false},
      {20, 20, 0x0C, 23, 0, false},   {20, 21, 0x0C, 23, 0, true},
      {5, 6, 0x0A, 23, 0, true},      {0, 0, 0x0A, 23, 0, false},
      {65, 0, 0x0A, 0, 22, false},
  };
  // The answer is the smallest of what is left after the offset and what one PDU carries. At MTU
  // 23 that is 22 bytes for a read (0x0A) and 19 for a read by type (0x08). An offset equal to the
  // length gives an empty but valid answer; one past it is invalid.
  for (const Case& c : kCases) {
    // Starts as the opposite of what is expected, so the function has to write the flag in both
    // outcomes.
    bool invalid = !c.invalid;
    EXPECT_EQ(bleReadAnswerLength(c.length, c.offset, c.opcode, c.mtu, &invalid), c.answer)
        << c.length << "@" << c.offset << " op " << int{c.opcode} << " mtu " << c.mtu;
    EXPECT_EQ(invalid, c.invalid);
  }
}

TEST(BleName, FromTheSerialNumberWords) {
  char name[kBleDeviceNameMax + 1] = "unchanged";
  // With its two dots this name is 19 characters long, short enough to stay uncut.
  ASSERT_TRUE(bleNameFromWords(name, "ALPHA", "BRAVO", "CHARLIE"));
  EXPECT_STREQ(name, "ALPHA.BRAVO.CHARLIE");
  ASSERT_TRUE(bleNameFromWords(name, "AAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBB", "CCCCCCCCCCCCCCC"));
  EXPECT_STREQ(name, "AAAAAAAAA.BBBBBBBBB.CCCCCCCCC");
  // 31 characters exactly is kept whole; one more cuts every word.
  ASSERT_TRUE(bleNameFromWords(name, "AAAAAAAAAAA", "BBBBBBBBBB", "CCCCCCCC"));
  // 11 + 10 + 8 letters and two dots make 31. In the next case the total is 32, and each word is
  // cut to 9 letters, even though dropping one letter would have been enough.
  EXPECT_STREQ(name, "AAAAAAAAAAA.BBBBBBBBBB.CCCCCCCC");
  ASSERT_TRUE(bleNameFromWords(name, "AAAAAAAAAAA", "BBBBBBBBBB", "CCCCCCCCC"));
  EXPECT_STREQ(name, "AAAAAAAAA.BBBBBBBBB.CCCCCCCCC");
  std::strcpy(name, "kept");
  // A null word makes the call fail before the buffer is touched, so a name set earlier survives.
  EXPECT_FALSE(bleNameFromWords(name, "A", nullptr, "C"));
  EXPECT_STREQ(name, "kept");
}

TEST(BleName, DefaultFromTheAddress) {
  const std::uint8_t address[6] = {0x84, 0x2E, 0x14, 0x31, 0xC7, 0x5A};
  std::uint8_t id[8]{};
  bleSystemIdOf(address, id);
  // FF FE goes between the two halves of the address, making eight bytes of six. The default name
  // then uses the last three bytes of the result.
  const std::uint8_t want[8] = {0x84, 0x2E, 0x14, 0xFF, 0xFE, 0x31, 0xC7, 0x5A};
  EXPECT_EQ(std::memcmp(id, want, 8), 0);
  char name[kBleDeviceNameMax + 1]{};
  bleDefaultName(name, id);
  EXPECT_STREQ(name, "TR_31.C7.5A");
}

// The chunks a stored message of n bytes goes out in: header and record
// bytes each.
std::vector<std::pair<std::uint32_t, std::uint32_t>> chunksOf(std::uint32_t n) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t sent = 0; sent < n;) {
    const BleMoChunk c = bleMoChunkAt(n, sent);
    // A count of 0 would leave `sent` where it is and loop for ever, so it ends the list; the
    // sizes checked below then come out too short.
    if (c.count == 0) break;
    out.emplace_back(c.header, c.count);
    sent += c.count;
  }
  return out;
}

TEST(BleMoFrame, ChunksOfAStoredMessage) {
  using V = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The 2 header bytes use up room in the first chunk: 2 + 98 = 100, then 100, then 52, and the
  // record bytes add up to 250.
  EXPECT_EQ(chunksOf(250), (V{{2, 98}, {0, 100}, {0, 52}}));
  EXPECT_EQ(chunksOf(98), (V{{2, 98}}));
  EXPECT_EQ(chunksOf(99), (V{{2, 98}, {0, 1}}));
  EXPECT_EQ(chunksOf(3), (V{{2, 3}}));
  // 98 bytes in the first chunk, 29 full chunks and a last one of 34 make 3032 bytes in 31 chunks.
  EXPECT_EQ(chunksOf(3032).size(), 31u);
  EXPECT_EQ(bleMoChunkAt(250, 250).count, 0u);
}

// Feeds chunks to the reassembly as the BLE link does; the bytes stored,
// and whether a message completed with them.
struct Reassembly {
  // `length` is the full number of bytes expected, and 0 while no message is under way. Both
  // numbers are handed to bleMtStep() at each chunk, so the progress is kept here.
  std::uint32_t length = 0, received = 0;
  Bytes stored;
  unsigned completed = 0;
  void feed(const Bytes& chunk) {
    const BleMtStep s = bleMtStep(length, received, chunk);
    if (s.ignore) return;
    if (s.start != 0) {
      length = s.start;
      received = 0;
      stored.clear();
    }
    // s.from skips the header when the chunk has one, so `stored` holds record bytes only.
    // Completion resets the two counters but leaves `stored` for the test to compare.
    stored.insert(stored.end(), chunk.begin() + s.from, chunk.begin() + s.from + s.count);
    received += s.count;
    if (s.complete) {
      ++completed;
      length = received = 0;
    }
  }
};

TEST(BleMtFrame, ShortOrEmptyHeadersStartNothing) {
  for (const Bytes& b : {Bytes{0x00, 0x01, 0x02}, Bytes{0x00, 0x00, 0x07, 0x08}, Bytes{},
                         Bytes{0x0B, 0xD7, 0x00, 0x00}}) {  // 3031: beyond an envelope
    Reassembly r;
    r.feed(b);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(r.completed, 0u);
  }
  // 3030 is the longest envelope: it starts a message of 3032 bytes.
  EXPECT_EQ(bleMtStep(0, 0, Bytes{0x0B, 0xD6, 0x00, 0x00}).start, 3032u);
}

TEST(BleMtFrame, LengthTwoCompletesWithTheNextTwoBytes) {
  Reassembly r;
  r.feed({0x00, 0x02, 0xAA, 0xBB});
  // The header's length leaves out the two closing bytes: 2 in the header means 4 to receive. The
  // message is therefore still open after AA BB.
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(r.completed, 0u);
  r.feed({0xCC, 0xDD});
  EXPECT_EQ(r.completed, 1u);
  EXPECT_EQ(r.stored, (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
}

TEST(BleMtFrame, BytesBeyondTheLengthAreDropped) {
  Reassembly r;
  Bytes first{0x00, 100};
  const Bytes body = counting(120);
  first.insert(first.end(), body.begin(), body.begin() + 98);
  r.feed(first);
  // The header says 100, so 102 bytes are due. The first chunk brings 98; of the 22 in this one
  // only 4 are taken.
  r.feed(Bytes(body.begin() + 98, body.end()));
  EXPECT_EQ(r.completed, 1u);
  EXPECT_EQ(r.stored, Bytes(body.begin(), body.begin() + 102));
}

TEST(BleMtFrame, AStoredMessageSentAsTheTerminalSendsItComesBackWhole) {
  // The sizes sit at the edges: 98 just fills the first chunk, 99 spills one byte into a second,
  // and 3032 is the longest message that can start.
  for (std::uint32_t n : {3u, 98u, 99u, 250u, 1000u, 3032u}) {
    SCOPED_TRACE(n);
    const Bytes msg = counting(n);
    Reassembly r;
    for (std::uint32_t sent = 0; sent < n;) {
      const BleMoChunk c = bleMoChunkAt(n, sent);
      Bytes chunk;
      // The length goes high byte first and without the two closing bytes: for 3032 it is 3030,
      // sent as 0B D6.
      if (c.header != 0) chunk = {static_cast<std::uint8_t>((n - 2) >> 8),
                                   static_cast<std::uint8_t>(n - 2)};
      chunk.insert(chunk.end(), msg.begin() + sent, msg.begin() + sent + c.count);
      r.feed(chunk);
      sent += c.count;
    }
    EXPECT_EQ(r.completed, 1u);
    EXPECT_EQ(r.stored, msg);
  }
}

}  // namespace
