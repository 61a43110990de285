// The host serial port end to end in process: the HAL stand-in's USART2 with
// a host on its far side, the engine's tasks on the kernel stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cmsis_os2.h"
#include "core/peripherals.h"
#include "fakes.h"
#include "hal_sim.h"
#include "port_fixture.h"
#include "host/user-serial.h"
#include "main.h"
#include "rtos_sim.h"

namespace {

using namespace host_port;

TEST_F(SerialPort, BannerOnFirstConfigurationThenIdentity) {
  start();
  EXPECT_EQ(reply(), kBanner);
  EXPECT_FALSE(pin(kPortF, 15)) << "transceiver on";
  hostSends("AT+CGMI\r");
  EXPECT_EQ(reply(), kCgmi);
  hostSends("AT+CGSN\r");
  EXPECT_EQ(reply(), "+CGSN: \"300534061234560\"\rOK\r");
}

TEST_F(SerialPort, ReconfigurationSendsNoSecondBanner) {
  start();
  reply();
  host_fakes::config.baud = 38400;
  host_fakes::notifySerialChange();
  runMs(1500);
  EXPECT_EQ(reply(), "");
  host_.baud = 38400;
  hostSends("AT+CGMI\r");
  EXPECT_EQ(reply(), kCgmi);
}

TEST_F(SerialPort, ReconfigurationLetsTheResponseInFlightFinish) {
  // At 1200 baud the banner takes about 0.7 s; the settings change arrives
  // while it is on the line.
  host_fakes::config.baud = 1200;
  userSerialInit(&huart2);
  runMs(150);
  host_fakes::config.baud = 9600;
  host_fakes::notifySerialChange();
  runMs(1500);
  EXPECT_EQ(reply(0), kBanner);
  host_.baud = 9600;
  hostSends("AT+CGMI\r");
  EXPECT_EQ(reply(300), kCgmi) << "the transmitter was left taken";
}

TEST_F(SerialPort, LineEndingsNoiseAndBackToBackCommands) {
  start();
  reply();
  struct Case {
    std::string send;
    std::string expect;
  };
  const Case kCases[] = {
      // The line feed of the first line starts the second line.
      {"AT+CGMI\r\nAT+CGSN\r", std::string(kCgmi) + "+CGSN: \"300534061234560\"\rOK\r"},
      {std::string("\0\xff", 2) + " noise at+cgmi?\r", kCgmi},
      {"AT+CGMI AT+CGSN\r", kCgmi},  // one line: only its first command
      {"AT\rAT+FOO\rAT+IMTMTRING\r", ""},
  };
  for (const Case& c : kCases) {
    hostSends(c.send);
    EXPECT_EQ(reply(), c.expect) << c.send;
  }
}

// A line too long for the line buffer is dropped up to and including its
// carriage return, so a command at the end of it never runs; the line after
// it is a line of its own again.
TEST_F(SerialPort, OverlongLineIsDroppedWholeAndTheNextCommandAnswered) {
  start();
  reply();
  const std::string kTails[] = {"AT+CGMI\r", "AT+CGMI\r\n", "\r"};
  for (const uint32_t len : {kUserSerialLineSize - 1, kUserSerialLineSize, kUserSerialLineSize + 8,
                             2 * kUserSerialRxRingSize}) {
    for (const std::string& tail : kTails) {
      hostSends(std::string(len, 'x') + tail);
      EXPECT_EQ(reply(), "") << len << " bytes, then " << tail.size();
      hostSends("AT+CGMI\r");
      EXPECT_EQ(reply(), kCgmi) << len << " bytes, then " << tail.size();
    }
  }
}

// The same when the ring overflows in the middle of a line: the lines
// waiting behind a busy handler are lost, and the rest of the line that was
// arriving is dropped with them.
TEST_F(SerialPort, RingOverflowInTheMiddleOfALineDropsItsTail) {
  start();
  reply();
  ASSERT_EQ(osSemaphoreAcquire(userSerialSendingSem, 0), osOK);
  hostSends("AT+CGMI\r");
  runMs(50);
  // Five complete lines wait, and the ring overflows inside the sixth.
  std::string flood;
  for (int i = 0; i < 5; ++i) flood += std::string(1000, 'x') + "\r";
  hostSends(flood + std::string(1000, 'z') + "AT+CGSN\r");
  osSemaphoreRelease(userSerialSendingSem);
  EXPECT_EQ(reply(), kCgmi) << "the waiting handler's reply, and nothing from the dropped tail";
  hostSends("AT+CGSN\r");
  EXPECT_EQ(reply(), "+CGSN: \"300534061234560\"\rOK\r");
}

// A long line that fits the line buffer, waiting behind a busy handler with
// the start of the next line already behind it: both are answered.
TEST_F(SerialPort, LongLineWaitingWithTheNextLineStartedIsKept) {
  start();
  reply();
  ASSERT_EQ(osSemaphoreAcquire(userSerialSendingSem, 0), osOK);
  hostSends("AT+CGMI\r");
  runMs(50);
  std::string longLine = "AT+CGSN=";
  longLine += std::string(kUserSerialLineSize - 2 - longLine.size(), 'x') + "\r";
  ASSERT_EQ(longLine.size(), kUserSerialLineSize - 1);
  hostSends(longLine + "AT+C");
  osSemaphoreRelease(userSerialSendingSem);
  runMs(200);
  hostSends("CID\r");
  EXPECT_EQ(reply(), std::string(kCgmi) + "+CGSN: \"300534061234560\"\rOK\r" +
                         "+CCID: \"8988169312345678901\"\rOK\r");
}

TEST_F(SerialPort, RingOverflowWhileAHandlerWaitsLeavesThePortWorking) {
  start();
  reply();
  // Hold the transmitter: the next handler waits for it (up to 11 s) while
  // the host keeps sending complete lines until the ring overflows.
  ASSERT_EQ(osSemaphoreAcquire(userSerialSendingSem, 0), osOK);
  hostSends("AT+CGMI\r");
  std::string flood;
  while (flood.size() < kUserSerialRxRingSize + 100) flood += "AT+CCID\r";
  hostSends(flood);
  runMs(12000);
  reply();
  hostSends("AT+CGSN\r");
  EXPECT_EQ(reply(), "+CGSN: \"300534061234560\"\rOK\r");
}

TEST_F(SerialPort, RandomLineNoiseNeverLeavesThePortDeaf) {
  start();
  reply();
  // Bytes biased towards what matters to the framing: carriage returns,
  // line feeds, NULs and pieces of commands, with line errors among them.
  std::mt19937 rng(20261218);
  const std::string pieces[] = {"\r",    "\n", std::string(1, '\0'), "AT+",
                                "at+cg", "MI", "AT+IMTMTRING",       "x"};
  for (int round = 0; round < 20; ++round) {
    std::string noise;
    while (noise.size() < 1500) {
      if (rng() % 3 == 0) {
        noise += pieces[rng() % std::size(pieces)];
      } else {
        noise += static_cast<char>(rng() & 0xFF);
      }
    }
    hostSends(noise);
    if (rng() % 2 == 0)
      hal_sim::uartInjectError(kHostUart, static_cast<hal_sim::UartError>(rng() % 3));
  }
  runMs(3000);
  reply();
  hostSends("\rAT+CGMI\r");
  EXPECT_EQ(reply(), kCgmi);
}

TEST_F(SerialPort, LineErrorsDoNotDeafenThePort) {
  // With parity on, so that a parity error is one the UART can see.
  host_fakes::config.parity = UART_PARITY_EVEN;
  host_ = {115200, 8, 'E', 1};
  start();
  reply();
  for (hal_sim::UartError e : {hal_sim::UartError::Framing, hal_sim::UartError::Noise,
                               hal_sim::UartError::Overrun, hal_sim::UartError::Parity}) {
    hostSends("AT+CG");
    hal_sim::uartInjectError(kHostUart, e);
    runMs(5);
    hostSends("MI\r");
    reply();
    hostSends("AT+CGMI\r");
    EXPECT_EQ(reply(), kCgmi) << static_cast<int>(e);
  }
}

// A transfer whose completion never comes leaves the transmitter taken. The
// next response waits its 11 s, aborts the stuck transfer and goes out; no
// number of such transfers silences the port for good.
TEST_F(SerialPort, TransmitterThatNeverCompletesIsRecoveredByTheNextResponse) {
  start();
  reply();
  hal_sim::setUartTxCompleteLost(kHostUart, true);
  hostSends("AT+CGMI\r");
  EXPECT_EQ(reply(), kCgmi);
  const std::string cgsn = "+CGSN: \"300534061234560\"\rOK\r";
  for (int i = 0; i < 3; ++i) {
    hostSends("AT+CGSN\r");
    EXPECT_EQ(reply(kUserSerialSendWaitMs - 500), "") << i << ": waits for the transmitter";
    EXPECT_EQ(reply(1000), cgsn) << i;
  }
  // A forwarded packet recovers the transmitter in the same way, and waits
  // for its own end no longer than the send wait.
  static std::string packet;
  static bool returned;
  packet = "$GPGGA,1\r\n";
  returned = false;
  osThreadAttr_t attr{};
  attr.name = "forwarder";
  attr.stack_size = 2048;
  osThreadNew(
      [](void*) {
        userSerialForwardPacket(reinterpret_cast<const uint8_t*>(packet.data()),
                                static_cast<uint32_t>(packet.size()));
        returned = true;
        osThreadExit();
      },
      nullptr, &attr);
  EXPECT_EQ(reply(kUserSerialSendWaitMs + 500), packet);
  EXPECT_FALSE(returned);
  runMs(kUserSerialSendWaitMs);
  EXPECT_TRUE(returned);
  // Completions come again: one response still has a stuck transfer
  // before it, then the port answers at once.
  hal_sim::setUartTxCompleteLost(kHostUart, false);
  hostSends("AT+CGMI\r");
  EXPECT_EQ(reply(), kCgmi) << "the forwarder aborted its own stuck transfer";
  hostSends("AT+CGMI\r");
  EXPECT_EQ(reply(), kCgmi);
}

// A baud rate the UART cannot run is taken as 115200, and logged; one it
// can run is used as configured.
TEST_F(SerialPort, UnsupportedBaudRateFallsBackTo115200AndIsLogged) {
  struct Case {
    uint32_t configured;
    uint32_t runs;
  };
  constexpr Case kCases[] = {{0, 115200}, {1, 115200}, {100000000, 115200}, {2400, 2400}};
  for (const Case& c : kCases) {
    TearDown();
    SetUp();
    host_fakes::config.baud = c.configured;
    host_.baud = c.runs;
    start();
    runMs(500);  // the banner at 2400 baud
    EXPECT_EQ(hal_sim::uartLine(kHostUart).baud, c.runs) << c.configured;
    EXPECT_EQ(reply(), kBanner) << c.configured;
    hostSends("AT+CGMI\r");
    EXPECT_EQ(reply(), kCgmi) << c.configured;
    const std::vector<std::string> log = host_fakes::appLog;
    if (c.runs == c.configured) {
      EXPECT_TRUE(log.empty()) << c.configured;
    } else {
      EXPECT_EQ(log, std::vector<std::string>{"Serial baud rate " + std::to_string(c.configured) +
                                              " not supported, using 115200"});
    }
  }
}

struct ModeCase {
  uint8_t mode;
  bool rs4xx;       // port A pin 6
  bool halfDuplex;  // port F pin 14
  bool emu;
};
constexpr ModeCase kModes[] = {
    {0, false, false, false}, {1, true, true, false},  {2, true, false, false},
    {3, false, false, false}, {4, false, false, true},
};

TEST_F(SerialPort, PortModesSetTheInterfaceLinesAndEmulation) {
  for (const ModeCase& m : kModes) {
    TearDown();
    SetUp();
    host_fakes::config.mode = m.mode;
    host_fakes::config.baud = 57600;
    start();
    EXPECT_EQ(pin(kPortA, 6), m.rs4xx) << int(m.mode);
    EXPECT_EQ(pin(kPortF, 14), m.halfDuplex) << int(m.mode);
    EXPECT_EQ(host_fakes::config.emu9603, m.emu ? 1 : 0) << int(m.mode);
    const hal_sim::LineSettings line = hal_sim::uartLine(kHostUart);
    EXPECT_EQ(line.baud, m.emu ? 19200u : 57600u) << int(m.mode);
    // 9603 emulation sends no banner.
    EXPECT_EQ(reply(), m.emu ? "" : kBanner) << int(m.mode);
    host_.baud = line.baud;
    hostSends("AT+CGMI\r");
    EXPECT_EQ(reply(), m.emu ? std::string("AT+CGMI\r") + kCgmi : std::string(kCgmi))
        << int(m.mode);
  }
}

TEST_F(SerialPort, DriverEnableAssertsOnlyWhileSendingInRs4xxModes) {
  for (uint8_t mode : {0, 1, 2}) {
    TearDown();
    SetUp();
    host_fakes::config.mode = mode;
    start();
    reply();
    pins_.erase({kPortA, 1});
    hostSends("AT+CGMI\r");
    EXPECT_EQ(reply(), kCgmi);
    const bool deUsed = pins_.count({kPortA, 1}) != 0;
    EXPECT_EQ(deUsed, mode != 0) << int(mode);
    EXPECT_FALSE(pin(kPortA, 1)) << "released after the reply, mode " << int(mode);
  }
}

struct LineCase {
  uint32_t parity;
  uint32_t stopBits;
  hal_sim::LineSettings host;
};

TEST_F(SerialPort, ConfiguredParityAndStopBitsApply) {
  const LineCase kLines[] = {
      {UART_PARITY_EVEN, UART_STOPBITS_1, {115200, 8, 'E', 1}},
      {UART_PARITY_ODD, UART_STOPBITS_1, {115200, 8, 'O', 1}},
      {UART_PARITY_NONE, UART_STOPBITS_2, {115200, 8, 'N', 2}},
  };
  for (const LineCase& c : kLines) {
    TearDown();
    SetUp();
    host_fakes::config.parity = c.parity;
    host_fakes::config.stopBits = c.stopBits;
    start();
    EXPECT_EQ(hal_sim::uartLine(kHostUart), c.host);
    host_ = c.host;
    reply();
    hostSends("AT+CGMI\r");
    EXPECT_EQ(reply(), kCgmi) << c.host.parity << int(c.host.stopBits);
    ASSERT_FALSE(outLines_.empty());
    EXPECT_EQ(outLines_.back(), c.host);
  }
}

TEST_F(SerialPort, DisabledAtStartNoConfigurationAndNoReplyAnywhere) {
  host_fakes::config.serialEnabled = 0;
  start();
  EXPECT_EQ(reply(), "");
  EXPECT_TRUE(pin(kPortF, 15)) << "transceiver stays off";
  hostSends("AT+CGMI\r");
  EXPECT_EQ(reply(), "");
  uint32_t n = 0;
  uint8_t* dest = userSerialGetGetReceiveBuffer(8, &n);
  if (dest != nullptr) {
    std::memcpy(dest, "AT+CGMI\r", n);
    userSerialCdcReceived(n);
  }
  runMs(200);
  EXPECT_TRUE(host_fakes::usbOut.empty());
}

TEST_F(SerialPort, SwitchedOffAtRunTimeTransceiverOffUsbStillAnswered) {
  start();
  reply();
  host_fakes::config.serialEnabled = 0;
  host_fakes::notifySerialChange();
  runMs(1500);
  EXPECT_TRUE(pin(kPortF, 15));
  EXPECT_EQ(bSerialEnabled, 0);
  rtos_sim::scheduleIsr(rtos_sim::now(), [] {
    uint32_t n = 0;
    uint8_t* dest = userSerialGetGetReceiveBuffer(8, &n);
    std::memcpy(dest, "AT+CGMI\r", n);
    userSerialCdcReceived(n);
  });
  runMs(200);
  ASSERT_EQ(host_fakes::usbOut.size(), 1u);
  EXPECT_EQ(host_fakes::usbOut[0], kCgmi);
  // Switched on again: configured afresh, with the banner on the port of the
  // last command line, and answering.
  host_fakes::config.serialEnabled = 1;
  host_fakes::notifySerialChange();
  runMs(1500);
  EXPECT_FALSE(pin(kPortF, 15));
  EXPECT_EQ(liveThreads("userSerialRxTask"), 1u);
  EXPECT_EQ(reply(), "");
  ASSERT_EQ(host_fakes::usbOut.size(), 2u);
  EXPECT_EQ(host_fakes::usbOut[1], kBanner);
  hostSends("AT+CGMI\r");
  EXPECT_EQ(reply(), kCgmi);
}

TEST_F(SerialPort, ReplyGoesToThePortOfItsCommand) {
  start();
  reply();
  rtos_sim::scheduleIsr(rtos_sim::now(), [] {
    uint32_t n = 0;
    uint8_t* dest = userSerialGetGetReceiveBuffer(8, &n);
    std::memcpy(dest, "AT+CGSN\r", n);
    userSerialCdcReceived(n);
  });
  runMs(200);
  EXPECT_EQ(reply(), "");
  ASSERT_EQ(host_fakes::usbOut.size(), 1u);
  hostSends("AT+CGMI\r");
  EXPECT_EQ(reply(), kCgmi);
  EXPECT_EQ(host_fakes::usbOut.size(), 1u);
}

// While a handler waits for the transmitter, more input arrives on both
// ports. The waiting command keeps its line and its port; what came meanwhile
// is answered afterwards, each on its own port, nothing cut in half.
TEST_F(SerialPort, InputDuringAWaitingHandlerKeepsLinesAndPorts) {
  start();
  reply();
  ASSERT_EQ(osSemaphoreAcquire(userSerialSendingSem, 0), osOK);
  hostSends("AT+CGMI=keep\r");
  runMs(50);
  ASSERT_EQ(std::string(userSerialRxMsg), "AT+CGMI=keep");
  usbLine("AT+CGSN=usb\r");
  // A command split across the take of the previous line.
  hostSends("AT+CCID\rAT+CG");
  runMs(50);
  EXPECT_EQ(std::string(userSerialRxMsg), "AT+CGMI=keep") << "the handler's line was overwritten";
  osSemaphoreRelease(userSerialSendingSem);
  runMs(200);
  hostSends("MI\r");
  EXPECT_EQ(reply(), std::string(kCgmi) + "+CCID: \"8988169312345678901\"\rOK\r" + kCgmi);
  ASSERT_EQ(host_fakes::usbOut.size(), 1u);
  EXPECT_EQ(host_fakes::usbOut[0], "+CGSN: \"300534061234560\"\rOK\r");
}

TEST_F(SerialPort, ShutDownWhileAHandlerWaitsEndsCleanly) {
  start();
  reply();
  ASSERT_EQ(osSemaphoreAcquire(userSerialSendingSem, 0), osOK);
  hostSends("AT+CGMI\r");
  runMs(50);
  userSerialDeinit();
  runMs(12000);  // past the handler's wait for the transmitter
  EXPECT_EQ(reply(), "");
  EXPECT_TRUE(pin(kPortF, 15)) << "transceiver off";
  EXPECT_EQ(thisUartHandle, nullptr);
  // Neither task is left to run on into the objects freed by the shut-down.
  EXPECT_EQ(liveThreads("userSerialRxTask"), 0u);
  EXPECT_EQ(liveThreads("userSerialTask"), 0u);
}

// A reboot command runs the shut-down chain in the receive task; the chain
// must come back to its caller, or the reset after it never happens.
TEST_F(SerialPort, ShutDownFromAHandlerReturnsToTheHandler) {
  start();
  reply();
  static bool returned;
  returned = false;
  host_fakes::onImeiRead = [] {
    userSerialDeinit();
    returned = true;
  };
  hostSends("AT+CGSN\r");
  runMs(200);
  EXPECT_TRUE(returned) << "the shut-down ended the task that called it";
  EXPECT_EQ(thisUartHandle, nullptr);
  EXPECT_TRUE(pin(kPortF, 15)) << "transceiver off";
  EXPECT_EQ(liveThreads("userSerialTask"), 0u);
  EXPECT_EQ(reply(), "") << "nothing sent after the port went down";
}

TEST_F(SerialPort, ForwardedPacketsGoOutOnTheSerialPortWhole) {
  start();
  reply();
  const std::string nmea =
      "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";
  static std::string packet;
  packet = nmea;
  osThreadAttr_t attr{};
  attr.name = "forwarder";
  attr.stack_size = 2048;
  attr.priority = osPriorityLow;
  osThreadNew(
      [](void*) {
        userSerialForwardPacket(reinterpret_cast<const uint8_t*>(packet.data()),
                                static_cast<uint32_t>(packet.size()));
        userSerialForwardPacket(reinterpret_cast<const uint8_t*>(packet.data()),
                                kUserSerialTxSize + 1);
        osThreadExit();
      },
      nullptr, &attr);
  EXPECT_EQ(reply(), nmea);
}

}  // namespace
