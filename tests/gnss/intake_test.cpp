// Framing of the receive rings: directly over a port record, and end to end
// through the HAL stand-in's UARTs with the poll task.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "Tavik-GNSS-intake.h"
#include "Tavik-GNSS.h"
#include "fakes.h"
#include "hal_sim.h"
#include "main.h"
#include "rtos_sim.h"
#include "sentences.h"

namespace {

using gnss_test::receive;
using gnss_test::runMs;
using gnss_test::sentence;

// The queue hands over heap strings, and whoever takes one must free it with vPortFree. The zero
// timeout lets the test call this from outside any task.
std::vector<std::string> takeSentences() {
  std::vector<std::string> out;
  char* s = nullptr;
  while (osMessageQueueGet(gnssRxQueue, &s, nullptr, 0) == osOK) {
    out.emplace_back(s);
    vPortFree(s);
  }
  return out;
}

// Frames are copied out by their length, because a payload may contain zero bytes; nothing has to
// be freed here.
std::vector<std::string> takeUbx() {
  std::vector<std::string> out;
  UbxFrameMsg m{};
  while (osMessageQueueGet(gnssRxUbxQueue, &m, nullptr, 0) == osOK) {
    out.emplace_back(reinterpret_cast<const char*>(m.frame), m.length);
  }
  return out;
}

// A UBX frame with its checksum.
std::string ubx(uint8_t cls, uint8_t id, const std::string& payload) {
  // Two sync bytes, class, id and the payload length with its low byte first, then the payload and
  // two checksum bytes.
  std::string f = {'\xB5',
                   'b',
                   static_cast<char>(cls),
                   static_cast<char>(id),
                   static_cast<char>(payload.size() & 0xFF),
                   static_cast<char>(payload.size() >> 8)};
  f += payload;
  uint8_t a = 0;
  uint8_t b = 0;
  // The sums start at the class and leave out the sync bytes. For ubx(1, 2, "") the bytes are 1,
  // 2, 0, 0, so a ends at 3 and b runs through 1, 4, 7 to 10.
  for (size_t i = 2; i < f.size(); ++i) {
    a = static_cast<uint8_t>(a + static_cast<uint8_t>(f[i]));
    b = static_cast<uint8_t>(b + a);
  }
  f += static_cast<char>(a);
  f += static_cast<char>(b);
  return f;
}

const std::string kRmc = sentence("GNRMC,120000,A,5030.0000,N,00100.0000,W,3.5,45.0,130124,,");
const std::string kGga = sentence("GNGGA,120000,5030.0000,N,00100.0000,W,1,07,1.2,15.5,M,47.0,M,,");

// The framer over a port record of its own, as the DMA would fill it.
class Framer : public ::testing::Test {
 protected:
  void SetUp() override {
    gnss_test::freshGnss();
    gnssRxIntakeCreate();
    port_.ring = ring_;
  }
  // The counters hold all bytes ever written and are never wrapped to the ring size; only the
  // store position is. The framer can tell from such a total that it has been lapped.
  void arrive(GnssRxPort& p, const std::string& bytes) {
    uint32_t& w = p.ring == ring_ ? written_ : written2_;
    for (char c : bytes) p.ring[w++ % kGnssRingSize] = static_cast<uint8_t>(c);
  }
  void frame(GnssRxPort& p) { gnssRxFrameBytes(p, p.ring == ring_ ? written_ : written2_); }

  uint8_t ring_[kGnssRingSize]{};
  uint8_t ring2_[kGnssRingSize]{};
  uint32_t written_ = 0;
  uint32_t written2_ = 0;
  GnssRxPort port_;
};

// One call must deliver all frames that are complete, in order, and skip the noise between them.
// The unfinished sentence waits in the port record until its rest arrives.
TEST_F(Framer, EveryCompleteFrameInOnePass) {
  arrive(port_, kRmc + ubx(1, 2, "") + kGga + "noise" + kRmc + "$GPGGA,partial");
  frame(port_);
  EXPECT_EQ(takeSentences(), (std::vector<std::string>{kRmc, kGga, kRmc}));
  EXPECT_EQ(takeUbx(), (std::vector<std::string>{ubx(1, 2, "")}));  // 8 bytes
  arrive(port_, ",1*00\r\n");
  frame(port_);
  EXPECT_EQ(takeSentences(), (std::vector<std::string>{"$GPGGA,partial,1*00\r\n"}));
}

// After a broken frame the search must go on right behind its first byte and not behind its
// supposed end, or the sentence that follows would be lost with it.
TEST_F(Framer, BadUbxFramesResynchroniseOnTheNextByte) {
  const std::string good = ubx(6, 1, "abcd");
  std::string badSum = good;
  badSum.back() = static_cast<char>(badSum.back() ^ 1);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // In the truncated case the header promises four payload bytes but only one is there, so the
  // start of the sentence is first taken for payload and checksum. In the last case the second
  // sync byte begins the real frame, which must still come out.
  const Case cases[] = {
      {"stray sync byte",
       "\xB5"
       "x"},
      {"huge length", std::string("\xB5"
                                  "b\x01\x02\xFF\xFF",
                                  6)},
      {"bad checksum", badSum},
      {"truncated", good.substr(0, 7)},
      {"sync at the end of a false start", std::string("\xB5\xB5") + good.substr(1)},
  };
  for (const Case& c : cases) {
    arrive(port_, c.bytes + kRmc);
    frame(port_);
    EXPECT_EQ(takeSentences(), (std::vector<std::string>{kRmc})) << c.name;
    const std::vector<std::string> frames = takeUbx();
    if (std::string(c.name) == "sync at the end of a false start") {
      EXPECT_EQ(frames, (std::vector<std::string>{good})) << c.name;
    } else {
      EXPECT_TRUE(frames.empty()) << c.name;
    }
  }
}

// The first port stops inside the header, after the low length byte. The other port's whole frame
// arrives in between and is therefore delivered first; shared state would spoil both.
TEST_F(Framer, EachPortKeepsItsOwnUbxState) {
  GnssRxPort other;
  other.ring = ring2_;
  const std::string a = ubx(1, 7, std::string(20, 'a'));
  const std::string b = ubx(2, 9, std::string(3, 'b'));
  arrive(port_, a.substr(0, 5));
  frame(port_);
  arrive(other, b);
  frame(other);
  arrive(port_, a.substr(5));
  frame(port_);
  EXPECT_EQ(takeUbx(), (std::vector<std::string>{b, a}));
}

// The start of the sentence seen before the lap has been overwritten and cannot be completed. The
// framer counts one lap and goes on with what the ring still holds, where the GGA is the newest
// data.
TEST_F(Framer, ALappedReaderDropsTheOverwrittenFrame) {
  arrive(port_, "$GPRMC,120000,A");
  frame(port_);
  // More than a ring's worth before the next look.
  arrive(port_, std::string(kGnssRingSize + 100, 'z') + kGga);
  frame(port_);
  EXPECT_EQ(port_.laps, 1u);
  EXPECT_EQ(takeSentences(), (std::vector<std::string>{kGga}));
}

TEST_F(Framer, NothingIsDeliveredWhileTheReceiverIsBeingSetUp) {
  // Bytes that arrive while the flag is set are used up, not kept for later: once it is cleared,
  // only the new GGA comes out.
  configLoadInProgressFlag = 1;
  arrive(port_, kRmc + ubx(1, 2, "xy"));
  frame(port_);
  configLoadInProgressFlag = 0;
  arrive(port_, kGga);
  frame(port_);
  EXPECT_EQ(takeSentences(), (std::vector<std::string>{kGga}));
  EXPECT_TRUE(takeUbx().empty());
}

// Both ports through the HAL: USART3 (STL, its text replies) and UART5.
class Ports : public ::testing::Test {
 protected:
  // The UARTs must be initialised and the ports assigned before reception starts on them.
  void SetUp() override {
    gnss_test::freshGnss();
    init(&huart3, USART3, 115200);
    init(&huart5, UART5, 9600);
    gnssRxIntakeSetPorts(&huart3, &huart5, true);
    gnssRxIntakeCreate();
    gnssRxStartDMAHandler();
  }
  static void init(UART_HandleTypeDef* h, USART_TypeDef* instance, uint32_t baud) {
    *h = UART_HandleTypeDef{};
    h->Instance = instance;
    h->Init.BaudRate = baud;
    h->Init.WordLength = UART_WORDLENGTH_8B;
    h->Init.StopBits = UART_STOPBITS_1;
    h->Init.Parity = UART_PARITY_NONE;
    h->Init.Mode = UART_MODE_TX_RX;
    ASSERT_EQ(HAL_UART_Init(h), HAL_OK);
  }
  static std::string reply() { return reinterpret_cast<const char*>(stlResponseMsgBuffer); }
};

TEST_F(Ports, SentencesFromBothReceivers) {
  receive(5, kGga + ubx(1, 2, "") + kRmc);
  receive(3, kRmc);
  // The order is that of arrival, first the two from UART 5 and then the one from USART3, as both
  // ports feed the same queue.
  EXPECT_EQ(takeSentences(), (std::vector<std::string>{kGga, kRmc, kRmc}));
  EXPECT_EQ(takeUbx().size(), 1u);
}

TEST_F(Ports, StlReplyTextBetweenSentences) {
  EXPECT_EQ(bStlInitialised, 0);
  // A reply ends at an empty line. The sentence in its middle goes to the queue and is left out of
  // the reply text, which joins the parts around it.
  receive(3, "Firmware Rev 1.2\r\n" + kRmc + "Serial JL0001\r\n\r\n" + kGga);
  EXPECT_EQ(bStlInitialised, 1);
  EXPECT_EQ(reply(), "Firmware Rev 1.2\r\nSerial JL0001\r\n\r\n");
  EXPECT_EQ(takeSentences(), (std::vector<std::string>{kRmc, kGga}));
  // A trace block never reaches the reply buffer; the next reply does.
  std::memset(stlResponseMsgBuffer, 0, sizeof stlResponseMsgBuffer);
  // The buffer was cleared just before, so an empty reply shows that the trace text was not
  // written there.
  receive(3, "Trace level 3\r\nmore trace\r\n\r\n");
  EXPECT_EQ(reply(), "");
  receive(3, "OK\r\n\r\n");
  EXPECT_EQ(reply(), "OK\r\n\r\n");
  // Text on the M10's port is no reply.
  receive(5, "hello\r\n\r\n");
  EXPECT_EQ(reply(), "OK\r\n\r\n");
}

// A reply as long as the buffer: its terminator must stay inside.
TEST_F(Ports, OverlongReplyRestartsInsideItsBuffer) {
  // With its line ends the first reply has exactly kStlRxBufferSize characters, which leaves no
  // room for the closing zero; the second is 14 longer, and the trace block exceeds its own buffer
  // by 9. The short reply at the end shows that the buffer is filled from its start again.
  receive(3, std::string(kStlRxBufferSize - 4, 'r') + "\r\n\r\n");
  receive(3, std::string(kStlRxBufferSize + 10, 'r') + "\r\n\r\n");
  receive(3, "Trace" + std::string(kStlTraceBufferSize, 't') + "\r\n\r\n");
  receive(3, "OK\r\n\r\n");
  EXPECT_EQ(reply(), "OK\r\n\r\n");
}

// The error cuts the sentence in two. Its first 20 characters are lost and the rest has no "$" to
// start on, so neither half comes out, and the next whole sentence is the first one delivered.
TEST_F(Ports, LineErrorRestartsReceptionFromThePollTask) {
  receive(3, kRmc.substr(0, 20));
  hal_sim::uartInjectError(3, hal_sim::UartError::Framing);
  // One millisecond for the poll task to start reception again before more bytes come.
  runMs(1);
  receive(3, kRmc.substr(20));
  // The next sentence after the error is taken again.
  receive(3, kGga);
  EXPECT_EQ(takeSentences(), (std::vector<std::string>{kGga}));
  // An error on one port must leave the other working, so both are tried after it.
  hal_sim::uartInjectError(5, hal_sim::UartError::Overrun);
  runMs(1);
  receive(5, kRmc);
  receive(3, kGga);
  EXPECT_EQ(takeSentences(), (std::vector<std::string>{kRmc, kGga}));
}

}  // namespace
