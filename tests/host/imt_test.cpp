// The messaging commands through the host port, on the real message store:
// what a host types, what it reads back, and what the store then holds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "fakes.h"
#include "host/user-serial-cmds.h"
#include "host/user-serial-imt.h"
#include "host/user-serial.h"
#include "msgstore/msgUtil.h"
#include "port_fixture.h"
#include "rtos_sim.h"
#include "storage/alloc-QSPI-RAM.h"

namespace msgstore_test {
void resetPool();
}

namespace {

using namespace host_port;

// Bitwise CRC-16 with polynomial 0x1021, start value 0 and the top bit first. "A" (0x41) gives
// 0x58E5, and an empty string gives 0. The casts cut the shifted int back to 16 bits.
uint16_t crc16(const std::string& s) {
  uint16_t crc = 0;
  for (unsigned char c : s) {
    crc = static_cast<uint16_t>(crc ^ (c << 8));
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// Appends the CRC high byte first, the order in which host and store exchange it: "A" becomes 41
// 58 E5.
std::string withCrc(const std::string& s) {
  const uint16_t c = crc16(s);
  return s + static_cast<char>(c >> 8) + static_cast<char>(c & 0xFF);
}

// Reads the fake PSRAM directly instead of going through the store's read path. The length
// includes the two CRC bytes.
std::string payloadOf(const MsgRecord& r) {
  const auto* p = host_fakes::psram.data() + r.psramBlock->start;
  return std::string(reinterpret_cast<const char*>(p), r.length);
}

struct Stored {
  uint32_t topic;
  std::string bytes;  // with the trailer
};

// Copies the queue from head to tail, so the result outlives the records. It takes no lock, so
// call it between runs of the simulation.
std::vector<Stored> moQueue() {
  std::vector<Stored> v;
  for (const MsgRecord* r = moMsgLst.head; r != nullptr; r = r->next)
    v.push_back({r->topic, payloadOf(*r)});
  return v;
}

// Adding i / 251 keeps 256-byte blocks from being equal: byte 0 is 0, byte 256 is 1 and byte 512
// is 2, so swapped or repeated buffer halves show up. Byte 75 is a carriage return, which a binary
// write must not take for a line end.
std::string repeatPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Puts the real message store under the serial port fixture. Tests that queue messages finish with
// expectNoLeak().
class Imt : public SerialPort {
 protected:
  void SetUp() override {
    // Has to come first: it resets the kernel and the fakes, including the PSRAM contents the
    // store is then set up on.
    SerialPort::SetUp();
    msgstore_test::resetPool();
    // These engine globals outlive a test, so a write left open by a failed one would otherwise
    // carry over.
    bUnsState = 1;
    theMsg = nullptr;
    binaryPayloadRem = 0;
    MX_CRC_Init();
    msgUtil_init();
    // Uses the pool once before its free space is noted, so that poolBase_ reflects a pool already
    // in use and not its state before the first allocation.
    onTask([] { qspiRamBlockFree(qspiRamBlockAlloc(1)); });
    poolBase_ = qspiRamBlockGetFreeSpace();
    start();
    // Discards what the port prints at start, so the first command reads back just its own answer.
    reply();
  }

  // Runs `fn` on a firmware task (the store's locks need one).
  static void onTask(std::function<void()> fn) {
    // The thread entry is a plain function pointer and cannot capture, so the work is handed over
    // in statics. This allows one call at a time; do not nest onTask().
    static std::function<void()> pending;
    static bool done;
    pending = std::move(fn);
    done = false;
    osThreadAttr_t attr{};
    attr.name = "testTask";
    attr.stack_size = 4096;
    attr.priority = osPriorityNormal;
    osThreadNew(
        [](void*) {
          pending();
          done = true;
          osThreadExit();
        },
        nullptr, &attr);
    // Gives the task up to 10000 steps of 1 ms in simulated time, so a task that blocks fails the
    // test and does not hang it.
    for (int i = 0; i < 10000 && !done; ++i) runMs(1);
    ASSERT_TRUE(done);
  }

  // A received message at the tail of the MT queue, as the pumps queue it.
  void receive(uint32_t topic, int32_t modemId, const std::string& payload) {
    onTask([&] {
      // Two bytes more than the payload, for the CRC trailer.
      MsgRecord* r = msgUtil_createMsg(static_cast<uint32_t>(payload.size() + 2), 0, 0);
      ASSERT_NE(r, nullptr);
      const std::string all = withCrc(payload);
      ASSERT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, all.data(), static_cast<uint32_t>(all.size())),
                static_cast<int32_t>(all.size()));
      r->topic = topic;
      r->modemMsgId = modemId;
      // Queued last, because other tasks can find the record from here on and need its topic and
      // modem id in place.
      msgUtil_addMtMsg(r);
    });
  }

  // Returns everything the port put out since the last read, so an unsolicited ring that nobody
  // collected appears in front of the answer.
  std::string command(const std::string& line, uint64_t ms = 300) {
    hostSends(line + "\r");
    return reply(ms);
  }

  // Nothing left behind: no binary write open, the pool back where it was
  // once the queues are emptied.
  void expectNoLeak() {
    EXPECT_EQ(theMsg, nullptr);
    EXPECT_EQ(userSerialPortMode, kPortModeCommand);
    // Empties the three lists first, so that a shortfall in free space means a block that no
    // queued message owns.
    onTask([] {
      msgUtil_deleteMoLst(0);
      msgUtil_deleteMtLst();
      msgUtil_deleteSntLst();
    });
    EXPECT_EQ(qspiRamBlockGetFreeSpace(), poolBase_) << "PSRAM blocks leaked";
  }

  // Free PSRAM with empty queues, taken in SetUp() and compared by expectNoLeak().
  uint32_t poolBase_ = 0;
};

// The cases share one store, so the ids in the replies run from 1 to 7. "12,hi" is stored whole
// under the default topic 244, whereas 555 is taken for a topic and refused with error 1.
TEST_F(Imt, TextWritesTheirTopicsAndTexts) {
  const std::string longText(5001, 'x');
  // An empty text marks a line that must store nothing; an empty reply means the port stays
  // silent.
  struct Case {
    std::string line;
    std::string reply;
    uint32_t topic;
    std::string text;
  } cases[] = {
      {"AT+IMTWT=hello", "+IMTWT: 1\rOK\r", 244, "hello"},
      {"AT+IMTWT=300,\"a,b\"", "+IMTWT: 2\rOK\r", 300, "a,b"},
      {"AT+IMTWT=\"a,b\"", "+IMTWT: 3\rOK\r", 244, "a,b"},
      {"AT+IMTWT=12,hi", "+IMTWT: 4\rOK\r", 244, "12,hi"},
      {"at+imtwt=300,plain text", "+IMTWT: 5\rOK\r", 300, "plain text"},
      {"AT+IMTWJ=300,{\"a\":1}", "+IMTWJ: 6\rOK\r", 300, "{\"a\":1}"},
      {"AT+IMTWJ={\"b\":[1,2]}", "+IMTWJ: 7\rOK\r", 244, "{\"b\":[1,2]}"},
      {"AT+IMTWT=247,x", "+IMTWT ERROR: 4\rOK\r", 0, ""},
      {"AT+IMTWT=555,x", "+IMTWT ERROR: 1\rOK\r", 0, ""},
      {"AT+IMTWT=\"no end", "+IMTWT ERROR: 2\rOK\r", 0, ""},
      {"AT+IMTWT=" + longText, "+IMTWT ERROR: 2\rOK\r", 0, ""},
      {"AT+IMTWJ=no json", "+IMTWJ ERROR: 4\rOK\r", 0, ""},
      {"AT+IMTWJ=-1,{}", "+IMTWJ ERROR: 1\rOK\r", 0, ""},
      {"AT+IMTWT=", "", 0, ""},
      {"AT+IMTWT", "", 0, ""},
      {"AT+IMTWJ", "", 0, ""},
  };
  std::vector<Stored> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(command(c.line), c.reply) << c.line;
    if (!c.text.empty()) expected.push_back({c.topic, withCrc(c.text)});
  }
  const std::vector<Stored> got = moQueue();
  // Stops here on a mismatch, since the loop below indexes both lists by the size of one.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].topic, expected[i].topic) << i;
    EXPECT_EQ(got[i].bytes, expected[i].bytes) << i;
  }
  expectNoLeak();
}

// "hello" counts as 7 and "abc" as 5, two more than their text. The ring and +IMTMTS report
// lengths without the trailer.
TEST_F(Imt, QueueCountsIncludeTheTrailer) {
  command("AT+IMTWT=hello");
  EXPECT_EQ(command("AT+IMTQ"), "+IMTQ: MO,1,7\r+IMTQ: MT,0,0\rOK\r");
  receive(300, 4, "abc");
  // Takes the ring for the new message out of the way of the next answer.
  reply(200);
  EXPECT_EQ(command("AT+IMTQ"), "+IMTQ: MO,1,7\r+IMTQ: MT,1,5\rOK\r");
  expectNoLeak();
}

// With +IMTWB the host sends the CRC after the announced bytes, 12 for a length of 10. With +IMTWU
// it sends just the 10, and the terminal adds the trailer.
TEST_F(Imt, BinaryWritesCheckOrAppendTheCrc) {
  const std::string ten = "0123456789";
  EXPECT_EQ(command("AT+IMTWB=10"), "+IMTWB: READY\r");
  hostSends(withCrc(ten));
  EXPECT_EQ(reply(), "+IMTWB: 1\rOK\r");

  EXPECT_EQ(command("AT+IMTWB=300,10"), "+IMTWB: READY\r");
  std::string bad = withCrc(ten);
  // Flips one bit in the low CRC byte and leaves the payload intact, so the refusal comes from the
  // check alone.
  bad[11] = static_cast<char>(bad[11] ^ 1);
  hostSends(bad);
  EXPECT_EQ(reply(), "+IMTWB ERROR: 5\rOK\r");

  EXPECT_EQ(command("AT+IMTWU=300,10"), "+IMTWU: READY\r");
  hostSends(ten);
  // The id is 3 although one message is stored so far: the refused write used up 2.
  EXPECT_EQ(reply(), "+IMTWU: 3\rOK\r");

  const std::vector<Stored> got = moQueue();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, 244u);
  EXPECT_EQ(got[0].bytes, withCrc(ten));
  EXPECT_EQ(got[1].topic, 300u);
  EXPECT_EQ(got[1].bytes, withCrc(ten)) << "12 bytes with the terminal's CRC";
  EXPECT_EQ(moMsgLst.tail->deviceCrc, 1);
  expectNoLeak();
}

// Numbers are taken unsigned and range-checked: a sign is refused rather
// than wrapped into a priority, a length or a time-to-live.
TEST_F(Imt, BinaryArgumentsAreRangeChecked) {
  host_fakes::utc = 1'000'000;
  // 4294967295 is refused as a time-to-live; added to the clock in 32 bits it would wrap to
  // 999999, a moment already past.
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"AT+IMTWB=100001", "+IMTWB ERROR: 2\rOK\r"},
      {"AT+IMTWB=-3", "+IMTWB ERROR: 2\rOK\r"},
      {"AT+IMTWB=300,-3", "+IMTWB ERROR: 2\rOK\r"},
      {"AT+IMTWB=300,99999999999", "+IMTWB ERROR: 2\rOK\r"},
      {"AT+IMTWB=555,10", "+IMTWB ERROR: 1\rOK\r"},
      {"AT+IMTWB=-244,10", "+IMTWB ERROR: 1\rOK\r"},
      {"AT+IMTWB=247,10", "+IMTWB ERROR: 8\rOK\r"},
      {"AT+IMTWU=300,10,2", "+IMTWU ERROR: 6\rOK\r"},
      {"AT+IMTWU=300,10,-1", "+IMTWU ERROR: 6\rOK\r"},
      {"AT+IMTWU=300,10,0,30", "+IMTWU ERROR: 7\rOK\r"},
      {"AT+IMTWU=300,10,0,-5", "+IMTWU ERROR: 7\rOK\r"},
      {"AT+IMTWU=300,10,0,4294967295", "+IMTWU ERROR: 7\rOK\r"},
      {"AT+IMTWB=0", ""},
      {"AT+IMTWB=300,0", ""},
      {"AT+IMTWB", ""},
  };
  // Also shows that a refused line leaves the port in command mode, as otherwise the following
  // line would be swallowed as payload.
  for (const Case& c : cases) EXPECT_EQ(command(c.line), c.reply) << c.line;
  EXPECT_EQ(moMsgLst.count, 0u);

  // Time-to-live 0 keeps the default expiry; 120 sets its own. Priority 1
  // puts the message at the head.
  EXPECT_EQ(command("AT+IMTWU=300,3,0,0"), "+IMTWU: READY\r");
  // No line end is needed, because the announced count of 3 ends the write.
  hostSends("abc");
  reply();
  // Topic 0 selects the default, which is why the head is expected under 244.
  EXPECT_EQ(command("AT+IMTWU=0,3,1,120"), "+IMTWU: READY\r");
  hostSends("def");
  reply();
  ASSERT_EQ(moMsgLst.count, 2u);
  EXPECT_EQ(moMsgLst.head->topic, 244u);
  EXPECT_EQ(moMsgLst.head->expiry, 1'000'120u);
  EXPECT_EQ(moMsgLst.tail->expiry, 1'000'000u + 86400u);
  expectNoLeak();
}

// A payload that fills both halves exactly, followed by the line end a host
// habitually sends while the last half is still being stored: the extra
// bytes are not stored anywhere and the next command is answered.
TEST_F(Imt, BytesBehindThePayloadAreDropped) {
  // At 115200 baud a character takes about 87 µs, so the trailing CR and LF arrive well within
  // this 2 ms write.
  host_fakes::psramWriteDelayMs = 2;
  for (const char* kind : {"B", "U"}) {
    const uint32_t expected = 1024;
    const bool b = kind[0] == 'B';
    // 1022 bytes plus the CRC, or 1024 without it, so both kinds put 1024 bytes on the line. The
    // announced length leaves the CRC out.
    const std::string data = repeatPattern(b ? expected - 2 : expected);
    const std::string sent = b ? withCrc(data) : data;
    EXPECT_EQ(command(std::string("AT+IMTW") + kind + "=" + std::to_string(data.size())),
              std::string("+IMTW") + kind + ": READY\r");
    hostSends(sent + "\r\n");
    const std::string r = reply();
    // The id differs between the rounds, so just the prefix is compared. An error would have a
    // space in place of the colon.
    EXPECT_EQ(r.substr(0, 7), std::string("+IMTW") + kind + ":") << r;
    EXPECT_EQ(binaryPayloadRem, 0u);
    EXPECT_LE(userSerialBinaryRx.inCurrent, kImtHalfSize);
    EXPECT_LE(userSerialBinaryRx.current, 1u);
    EXPECT_EQ(moQueue().back().bytes, withCrc(data));
    // A normal answer shows that the port is back in command mode and that the stray line end left
    // nothing in its input.
    EXPECT_EQ(command("AT+CGMI"), kCgmi);
  }
  expectNoLeak();
}

// With a slow PSRAM: the last bytes arriving while the full half before
// them is still being stored complete the write; a second half filling
// while the first still waits is an overrun, error 4, and nothing is kept.
TEST_F(Imt, SlowStoreCompletesATailButRefusesAnOverrun) {
  // 512 bytes fill one half, so the two CRC bytes form the tail that arrives during its 2 ms
  // store.
  const std::string tail = repeatPattern(512);
  host_fakes::psramWriteDelayMs = 2;
  EXPECT_EQ(command("AT+IMTWB=512"), "+IMTWB: READY\r");
  hostSends(withCrc(tail));
  EXPECT_EQ(reply(), "+IMTWB: 1\rOK\r");
  ASSERT_EQ(moMsgLst.count, 1u);
  EXPECT_EQ(payloadOf(*moMsgLst.head), withCrc(tail));

  // A half of 512 bytes arrives in about 44 ms, so the second is full before the 100 ms store of
  // the first has ended.
  host_fakes::psramWriteDelayMs = 100;
  EXPECT_EQ(command("AT+IMTWU=3000"), "+IMTWU: READY\r");
  hostSends(repeatPattern(3000));
  const std::string r = reply(1000);
  // The expected text has 19 characters, so comparing 20 also fails if any output follows it, such
  // as answers to leftover payload.
  EXPECT_EQ(r.substr(0, 20), "+IMTWU ERROR: 4\rOK\r");
  EXPECT_EQ(moMsgLst.count, 1u);
  host_fakes::psramWriteDelayMs = 0;
  EXPECT_EQ(command("AT+CGMI"), kCgmi);
  expectNoLeak();
}

// 1202 bytes with the CRC go in as 18 chunks of 64 and one of 50, so chunk borders do not line up
// with the end of the message. The replies go to USB, the port the command came from.
TEST_F(Imt, BinaryWriteOverUsbTakesChunks) {
  usbLine("AT+IMTWB=300,1200\r");
  ASSERT_EQ(host_fakes::usbOut, std::vector<std::string>{"+IMTWB: READY\r"});
  const std::string data = withCrc(repeatPattern(1200));
  for (size_t at = 0; at < data.size(); at += 64) usbChunk(data.substr(at, 64));
  runMs(100);
  ASSERT_EQ(host_fakes::usbOut.size(), 2u);
  EXPECT_EQ(host_fakes::usbOut[1], "+IMTWB: 1\rOK\r");
  ASSERT_EQ(moMsgLst.count, 1u);
  EXPECT_EQ(payloadOf(*moMsgLst.head), data);
  expectNoLeak();
}

// 300 of 1002 bytes arrive and then nothing. The write must still be open after 58 s and must have
// failed 61 s after the ready reply.
TEST_F(Imt, StalledBinaryWriteFailsAfterTheIdleWindow) {
  EXPECT_EQ(command("AT+IMTWB=1000"), "+IMTWB: READY\r");
  const uint64_t ready = rtos_sim::now();
  hostSends(repeatPattern(300));
  EXPECT_EQ(reply(58000), "");
  ASSERT_NE(theMsg, nullptr);
  runUntil(ready + 61000ull * rtos_sim::kUsPerTick);
  // Collects without letting more time pass, so the error must already be out.
  EXPECT_EQ(reply(0), "+IMTWB ERROR: 4\rOK\r");
  // Later bytes are command text again.
  EXPECT_EQ(command("AT+CGMI"), kCgmi);
  expectNoLeak();
}

// The time-out only signals: the write in progress keeps its record, and a
// payload still arriving (100000 bytes at 9600 baud take 104 s) completes.
TEST_F(Imt, LongPayloadAtLowBaudFitsTheWindow) {
  // At 19200 baud the payload takes about 52 s, at 9600 about 104 s, which is longer than the
  // stalled write above is allowed to live.
  for (uint32_t baud : {19200u, 9600u}) {
    host_fakes::config.baud = baud;
    host_fakes::notifySerialChange();
    // Lets the port apply the new rate before the host side switches; characters sent at differing
    // rates would not be received properly.
    runMs(1500);
    host_.baud = baud;
    reply();
    const std::string data = repeatPattern(100000);
    EXPECT_EQ(command("AT+IMTWB=300,100000"), "+IMTWB: READY\r");
    userSerialImtWbTimeout(nullptr);  // the timer task, early
    EXPECT_NE(theMsg, nullptr);
    hostSends(withCrc(data));
    const std::string r = reply();
    ASSERT_GE(moMsgLst.count, 1u) << r;
    // The store is not emptied between the rounds, so the id is taken from the newest record.
    EXPECT_EQ(r, "+IMTWB: " + std::to_string(moMsgLst.tail->id) + "\rOK\r");
    EXPECT_EQ(payloadOf(*moMsgLst.tail), withCrc(data)) << baud;
  }
  expectNoLeak();
}

// Text reads show NUL and DEL as dots and omit the CRC, while +IMTRB sends the stored bytes with
// it. Error 1 stands for an empty queue, error 2 for a queue without a message on the requested
// topic.
TEST_F(Imt, ReadShowsTextOrRawBytes) {
  EXPECT_EQ(command("AT+IMTRT"), "+IMTRT ERROR: 1\rOK\r");
  // The explicit length keeps the NUL inside; a bare literal would end at "ab".
  receive(244, 6, std::string("ab\0c\x7f", 5));
  reply();
  EXPECT_EQ(command("AT+IMTRT"), "ab.c.\rOK\r");
  EXPECT_EQ(command("AT+IMTRJ=244"), "ab.c.\rOK\r");
  EXPECT_EQ(command("AT+IMTRB"), withCrc(std::string("ab\0c\x7f", 5)) + "\rOK\r");
  EXPECT_EQ(command("AT+IMTRB=300"), "+IMTRB ERROR: 2\rOK\r");
  EXPECT_EQ(command("AT+IMTMTS"), "+IMTMTS: 244,6,5 \rOK\r");
  EXPECT_EQ(msgUtil_getMtCount(), 1u) << "reading leaves it queued";
  expectNoLeak();
}

TEST_F(Imt, LargeMessageReadsBackByteForByte) {
  const std::string data = repeatPattern(100000);
  receive(244, 9, data);
  reply();
  // 100002 bytes take about 8.7 s at 115200 baud, hence the 12 s.
  EXPECT_EQ(command("AT+IMTRB", 12000), withCrc(data) + "\rOK\r");
  EXPECT_EQ(command("AT+IMTA"), "OK\r");
  // The modem side is told the payload size without the two CRC bytes.
  EXPECT_EQ(host_fakes::ackedBytes, std::vector<uint32_t>{100000});
  EXPECT_EQ(msgUtil_getMtCount(), 0u);
  expectNoLeak();
}

TEST_F(Imt, AcknowledgeMatchesTheModemId) {
  // Turns the ring off, so the answers below are not mixed with announcements.
  EXPECT_EQ(command("AT+UNS=0"), "OK\r");
  EXPECT_EQ(command("AT+IMTA"), "+IMTA ERROR: 1\rOK\r");
  // A record with modem id -1 cannot be acknowledged, even by a command that names no id.
  receive(244, -1, "unnamed");
  reply();
  EXPECT_EQ(command("AT+IMTA"), "+IMTA ERROR: 1\rOK\r");
  onTask([] { msgUtil_deleteMtLst(); });
  receive(244, 6, "named");
  reply();
  EXPECT_EQ(command("AT+IMTA=5"), "+IMTA ERROR: 1\rOK\r");
  EXPECT_EQ(msgUtil_getMtCount(), 1u);
  // The id may be given in hexadecimal; 0x6 matches the queued 6.
  EXPECT_EQ(command("AT+IMTA=0x6"), "OK\r");
  EXPECT_EQ(msgUtil_getMtCount(), 0u);
  EXPECT_EQ(host_fakes::ackedBytes, std::vector<uint32_t>{5});
  expectNoLeak();
}

TEST_F(Imt, ClearSelectors) {
  EXPECT_EQ(command("AT+UNS=0"), "OK\r");
  // The three messages get ids 1 to 3 and the one on topic 244 gets 4, the numbers the selectors
  // below refer to.
  for (int i = 0; i < 3; ++i) command("AT+IMTWT=300,m" + std::to_string(i));
  command("AT+IMTWT=244,other");
  EXPECT_EQ(command("AT+IMTC3=2"), "+IMTC3\rOK\r");
  // Compares up to the status 4 of the cancelled message and leaves the last field open.
  EXPECT_EQ(command("AT+IMTMOS=2").substr(0, 15), "+IMTMOS: 300,4,");
  EXPECT_EQ(command("AT+IMTC3=2"), "+IMTC3 ERROR: 2\rOK\r") << "no longer queued";
  moMsgLst.head->inProgress = 1;  // the pump has taken it
  EXPECT_EQ(command("AT+IMTC3=1"), "+IMTC3 ERROR: 1\rOK\r");
  // Released again so that clearing topic 300 can remove this message too.
  moMsgLst.head->inProgress = 0;
  EXPECT_EQ(command("AT+IMTC2=300"), "+IMTC2\rOK\r");
  ASSERT_EQ(moMsgLst.count, 1u);
  EXPECT_EQ(moMsgLst.head->topic, 244u);
  EXPECT_EQ(command("AT+IMTMOS=1").substr(0, 15), "+IMTMOS: 300,4,");
  // Drops the records of cancelled messages, so the status of id 1 is unknown afterwards, while id
  // 4 is still queued and reported.
  EXPECT_EQ(command("AT+IMTC4"), "+IMTC4\rOK\r");
  EXPECT_EQ(command("AT+IMTMOS=1"), "+IMTMOS ERROR: 1\rOK\r");
  EXPECT_EQ(command("AT+IMTMOS"), "+IMTMOS ERROR: 1\rOK\r");
  EXPECT_EQ(command("AT+IMTMOS=4"), "+IMTMOS: 244,1,0 \rOK\r");
  receive(300, 1, "a");
  receive(301, 2, "b");
  EXPECT_EQ(command("AT+IMTC1=300"), "+IMTC1\rOK\r");
  EXPECT_EQ(msgUtil_getMtCount(), 1u);
  EXPECT_EQ(command("AT+IMTC9"), "+IMTC ERROR: 4\rOK\r");
  EXPECT_EQ(command("AT+IMTC5"), "+IMTC5\rOK\r");
  EXPECT_EQ(command("AT+IMTQ"), "+IMTQ: MO,0,0\r+IMTQ: MT,0,0\rOK\r");
  expectNoLeak();
}

TEST_F(Imt, TopicAndStatisticsQueries) {
  // Four different values reveal the printed order: +IMTS shows 1,3,2,4, so MT received comes
  // before MO expired.
  host_fakes::topics[0].counters[0] = 1;  // MO finished
  host_fakes::topics[0].counters[1] = 2;  // MO expired
  host_fakes::topics[0].counters[2] = 3;  // MT received
  host_fakes::topics[0].counters[3] = 4;  // MT failed
  host_fakes::topics.push_back({12, "below the range ends the list", {}});
  host_fakes::topics.push_back({400, "never reached", {}});
  EXPECT_EQ(command("AT+IMTT"),
            "+IMTT: 244,\"default\"\r+IMTT: 247,\"management\"\r+IMTT: 300,\"telemetry\"\rOK\r");
  EXPECT_EQ(command("AT+IMTS"),
            "+IMTS: 244,\"default\",1,3,2,4\r+IMTS: 247,\"management\",0,0,0,0\r"
            "+IMTS: 300,\"telemetry\",0,0,0,0\rOK\r");
  EXPECT_EQ(command("AT+IMTMTS"), "OK\r");
  EXPECT_EQ(command("AT+UNS"), "+UNS: 1\rOK\r");
  // A refused value leaves the setting at 1, as the query after it shows.
  EXPECT_EQ(command("AT+UNS=2"), "ERROR\r");
  EXPECT_EQ(command("AT+UNS?"), "+UNS: 1\rOK\r");
  EXPECT_EQ(command("AT+UNS=0"), "OK\r");
  EXPECT_EQ(command("AT+UNS"), "+UNS: 0\rOK\r");
}

// The repeat comes about 300 s after the first announcement: silence up to 299.2 s, then one ring
// by 301.2 s.
TEST_F(Imt, RingAnnouncesAndRepeatsUntilAcknowledged) {
  receive(244, 6, "hello");
  EXPECT_EQ(reply(200), "+IMTMTRING: 244,6,5\rOK\r");
  EXPECT_EQ(reply(299000), "");
  EXPECT_EQ(reply(2000), "+IMTMTRING: 244,6,5\rOK\r");
  receive(300, 7, "second");
  EXPECT_EQ(reply(200), "") << "one message at a time";
  // Acknowledging the first message announces the waiting one at once, behind the OK.
  EXPECT_EQ(command("AT+IMTA"), "OK\r+IMTMTRING: 300,7,6\rOK\r");
  EXPECT_EQ(command("AT+IMTA"), "OK\r");
  EXPECT_EQ(reply(301000), "") << "no repeat once acknowledged";
  expectNoLeak();
}

// A sentence forwarded by a task of higher priority while a long read is
// going out does not land between two of its pieces: it is dropped, and the
// forwarding task does not wait for the read.
uint64_t forwarded = 0;

TEST_F(Imt, ForwardedSentenceStaysOutOfALongRead) {
  EXPECT_EQ(command("AT+UNS=0"), "OK\r");
  const std::string data = repeatPattern(100000);
  receive(244, 9, data);
  hostSends("AT+IMTRB\r");
  // Two seconds into a read of about 8.7 s, so the sentence arrives with output well under way.
  runMs(2000);
  osThreadAttr_t attr{};
  attr.name = "forwarder";
  attr.stack_size = 4096;
  attr.priority = osPriorityHigh;
  osThreadNew(
      [](void*) {
        static const char kRmc[] = "$GPRMC,1*00\r\n";
        userSerialForwardPacket(reinterpret_cast<const uint8_t*>(kRmc), sizeof kRmc - 1);
        forwarded = rtos_sim::now();
        osThreadExit();
      },
      nullptr, &attr);
  const uint64_t asked = rtos_sim::now();
  // An exact match of the whole read shows that no part of the sentence got in.
  EXPECT_EQ(reply(12000), withCrc(data) + "\rOK\r");
  EXPECT_LT(forwarded - asked, 10u * rtos_sim::kUsPerTick) << "the forwarder waited";
  expectNoLeak();
}

// The repeat falls due during a long read and waits for the transmitter;
// meanwhile the host acknowledges the message. The repeat then finds the
// queue empty: it neither announces the freed message nor reads it.
TEST_F(Imt, RingRepeatAfterTheAcknowledgeSaysNothing) {
  const std::string data = repeatPattern(100000);
  receive(244, 9, data);
  EXPECT_EQ(reply(200), "+IMTMTRING: 244,9,100000\rOK\r");
  // The read starts near 293 s and ends near 302 s, so the repeat due at 300 s falls inside it.
  // The acknowledge goes in a second after the start.
  runMs(293000);
  hostSends("AT+IMTRB\r");
  runMs(1000);
  hostSends("AT+IMTA\r");
  EXPECT_EQ(reply(12000), withCrc(data) + "\rOK\r" + "OK\r");
  EXPECT_EQ(reply(1000), "");
  expectNoLeak();
}

// Turning the ring off stops new announcements but not the repeat of one already made.
TEST_F(Imt, RingOffStillRepeatsARunningRing) {
  receive(244, 6, "hello");
  EXPECT_EQ(reply(200), "+IMTMTRING: 244,6,5\rOK\r");
  EXPECT_EQ(command("AT+UNS=0"), "OK\r");
  EXPECT_EQ(reply(300000), "+IMTMTRING: 244,6,5\rOK\r");
  receive(300, 7, "second");
  EXPECT_EQ(command("AT+IMTA"), "OK\r");
  EXPECT_EQ(reply(301000), "") << "the next message is not announced";
  expectNoLeak();
}

TEST_F(Imt, AfterClearingNoRingUntilTheNextAcknowledge) {
  receive(244, 6, "hello");
  EXPECT_EQ(reply(200), "+IMTMTRING: 244,6,5\rOK\r");
  EXPECT_EQ(command("AT+IMTC1"), "+IMTC1\rOK\r");
  receive(244, 8, "later");
  EXPECT_EQ(reply(301000), "");
  // Even an acknowledge that matches no message sets the ring going again, so the error is
  // followed by the announcement of the queued message.
  EXPECT_EQ(command("AT+IMTA=99"), "+IMTA ERROR: 1\rOK\r+IMTMTRING: 244,8,5\rOK\r");
  expectNoLeak();
}

TEST_F(Imt, RingSkipsTheSerialLineWhileItCarriesNmeaOrCan) {
  // The first round forwards NMEA, the second has CAN fitted. In both the ring goes to USB alone,
  // while commands on the serial line are still answered.
  for (int which = 0; which < 2; ++which) {
    host_fakes::config.nmeaFwd = which == 0;
    host_fakes::config.canFitted = which == 1;
    host_fakes::usbPortReady = true;
    host_fakes::usbOut.clear();
    receive(244, 6, "hello");
    EXPECT_EQ(reply(200), "");
    EXPECT_EQ(host_fakes::usbOut, std::vector<std::string>{"+IMTMTRING: 244,6,5\rOK\r"});
    // Ends this ring, so the second round starts without one pending.
    EXPECT_EQ(command("AT+IMTA"), "OK\r");
  }
  expectNoLeak();
}

TEST_F(Imt, TestCommandDrivesTheModemAndTheSelfTest) {
  EXPECT_EQ(command("AT+CTST=2"), "+CTST:\rOK\r");
  EXPECT_EQ(command("AT+CTST=3"), "+CTST:\rOK\r");
  // +CTST=2 asks the modem for mode 2 and +CTST=3 for mode 1; the argument is not passed through
  // unchanged.
  EXPECT_EQ(host_fakes::modemModes, (std::vector<uint8_t>{2, 1}));
  EXPECT_EQ(command("AT+CTST=15"), "+CTST: Resetting modem\rOK\r");
  EXPECT_EQ(host_fakes::modemRestarts, 1);
  EXPECT_EQ(command("AT+CTST=1"), "+CTST: {\"Heap\":1234} \rOK\r");
  for (const char* bad : {"AT+CTST", "AT+CTST=-2", "AT+CTST=4", "AT+CTST=x"})
    EXPECT_EQ(command(bad), "+CTST ERROR: 1\rOK\r") << bad;
  // Still the two modes from above, so none of the refused arguments reached the modem.
  EXPECT_EQ(host_fakes::modemModes.size(), 2u);
}

}  // namespace
