// The USB intake pair feeding the receive task, and the replies going back
// to USB. The USB device calls the pair from its interrupt; here an
// interrupt callback of the kernel stand-in does.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "core/task-map.h"
#include "fakes.h"
#include "host/user-serial.h"
#include "rtos_sim.h"

namespace {

class UsbIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    rtos_sim::reset();
    host_fakes::reset();
    osKernelInitialize();
    userSerialPortMode = kPortModeCommand;
    userSerialRxSemaphore = nullptr;
    // One token, free at the start: a reply takes it while sending and must give it back.
    userSerialSendingSem = osSemaphoreNew(1, 1, nullptr);
    osThreadAttr_t attr{};
    attr.name = "userSerialRxTask";
    attr.stack_size = 8192;
    attr.priority = osPriorityNormal;
    ASSERT_NE(osThreadNew(userSerialRxTask, nullptr, &attr), nullptr);
    // Gives the task time to start before a test offers its first bytes.
    rtos_sim::runFor(10 * rtos_sim::kUsPerTick);
  }

  // Offers `bytes` as one USB chunk, the way the CDC receive callback does:
  // ask for a destination, copy what is allowed, report it, repeat.
  // Returns the number of bytes the engine took.
  size_t usbChunk(const std::string& bytes) {
    size_t taken = 0;
    // The callback captures locals by reference, so it has to run before this function returns;
    // the five ticks below see to that.
    rtos_sim::scheduleIsr(rtos_sim::now(), [&] {
      while (taken < bytes.size()) {
        uint32_t allowed = 0;
        uint8_t* dest =
            userSerialGetGetReceiveBuffer(static_cast<uint32_t>(bytes.size() - taken), &allowed);
        // A refusal ends the chunk, and the caller sees it as a count below bytes.size(). Without
        // the break, a zero allowance would keep the loop in the interrupt forever.
        if (dest == nullptr || allowed == 0) break;
        std::memcpy(dest, bytes.data() + taken, allowed);
        userSerialCdcReceived(allowed);
        taken += allowed;
      }
    });
    // runUntil is called again until the clock reaches the end, so an early return cannot shorten
    // the wait.
    const rtos_sim::Time end = rtos_sim::now() + 5 * rtos_sim::kUsPerTick;
    while (rtos_sim::now() < end) rtos_sim::runUntil(end);
    return taken;
  }

  std::string usbText() const {
    std::string all;
    for (const std::string& s : host_fakes::usbOut) all += s;
    return all;
  }
};

TEST_F(UsbIntake, IdentityCommandsAnswerOnUsb) {
  struct Case {
    const char* line;
    const char* reply;
  };
  constexpr Case kCases[] = {
      {"AT+CGMI\r", "+CGMI: Quenmar Orbita\rOK\r"},
      {"at+cgmi\r", "+CGMI: Quenmar Orbita\rOK\r"},
      {"AT+CGMM\r", "+CGMM: \"TernRELAY-PRO\"\rOK\r"},
      {"AT+CGSN\r", "+CGSN: \"300534061234560\"\rOK\r"},
      {"AT+CCID\r", "+CCID: \"8988169312345678901\"\rOK\r"},
      {"AT+CGCV\r", "+CGCV: \"2.1.7\"\rOK\r"},
      {"AT+CIRV\r", "+CIRV: \"4.5.6\"\rOK\r"},
      {"noise AT+CGMI=whatever\r", "+CGMI: Quenmar Orbita\rOK\r"},
  };
  for (const Case& c : kCases) {
    // Replies pile up in usbOut, so it is emptied to compare this case's reply alone.
    host_fakes::usbOut.clear();
    EXPECT_EQ(usbChunk(c.line), std::strlen(c.line));
    EXPECT_EQ(usbText(), c.reply) << c.line;
  }
}

TEST_F(UsbIntake, AbsentVariantPrintsAsNull) {
  host_fakes::config.variant = nullptr;
  usbChunk("AT+CGMM\r");
  EXPECT_EQ(usbText(), "+CGMM: \"(null)\"\rOK\r");
}

TEST_F(UsbIntake, SilenceForLinesThatNameNoHandledCommand) {
  for (const char* line : {"AT\r", "AT+FOO\r", "AT+IMTMTRING\r", "hello\r", "\r"}) {
    usbChunk(line);
  }
  EXPECT_TRUE(host_fakes::usbOut.empty()) << usbText();
  // Every line is offered to the CAN frame intake first (a frame's Base64
  // text can hold "AT+"); it takes none of these.
  EXPECT_EQ(host_fakes::canLines,
            (std::vector<std::string>{"AT", "AT+FOO", "AT+IMTMTRING", "hello", ""}));
}

TEST_F(UsbIntake, LinesSplitAcrossChunksAndCrLfEndings) {
  usbChunk("AT+CG");
  // The line feed after this carriage return becomes the first byte of the next line, and AT+CGMM
  // must still be found behind it.
  usbChunk("MI\r\n");
  usbChunk("AT+CGMM\r\n");
  EXPECT_EQ(usbText(), "+CGMI: Quenmar Orbita\rOK\r+CGMM: \"TernRELAY-PRO\"\rOK\r");
}

TEST_F(UsbIntake, TwoCommandsInOneLineRunOnlyTheFirst) {
  usbChunk("AT+CGMI;AT+CGMM\r");
  EXPECT_EQ(usbText(), "+CGMI: Quenmar Orbita\rOK\r");
}

TEST_F(UsbIntake, OverlongLineIsDroppedAndTheNextLineAnswered) {
  const std::string junk(kUserSerialLineSize + 100, 'x');
  // The junk goes in 64 bytes at a time, and each piece must be taken in full even once the line
  // is too long to keep.
  for (size_t i = 0; i < junk.size(); i += 64)
    EXPECT_EQ(usbChunk(junk.substr(i, 64)), junk.substr(i, 64).size());
  EXPECT_TRUE(host_fakes::usbOut.empty());
  // The leading carriage return ends the junk line; without it the command would be dropped as
  // part of that line.
  usbChunk("\rAT+CGMI\r");
  EXPECT_EQ(usbText(), "+CGMI: Quenmar Orbita\rOK\r");
}

TEST_F(UsbIntake, RandomChunksNeverLeaveUsbDeaf) {
  // The fixed seed gives the same chunks on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    std::string chunk;
    const size_t n = 1 + rng() % 64;
    for (size_t k = 0; k < n; ++k) {
      const uint32_t r = rng() % 10;
      // About one byte in ten is a carriage return and one in ten a line feed, so many short lines
      // form among the noise.
      chunk += r == 0 ? '\r' : r == 1 ? '\n' : static_cast<char>(rng() & 0xFF);
    }
    usbChunk(chunk);
  }
  // The noise may have drawn replies of its own, which must not count here.
  host_fakes::usbOut.clear();
  usbChunk("\rAT+CGMI\r");
  EXPECT_EQ(usbText(), "+CGMI: Quenmar Orbita\rOK\r");
}

TEST_F(UsbIntake, NoDestinationInFileTransferMode) {
  userSerialPortMode = kPortModeFileTransfer;
  EXPECT_EQ(usbChunk("AT+CGMI\r"), 0u);
  userSerialPortMode = kPortModeCommand;
  EXPECT_TRUE(host_fakes::usbOut.empty());
}

TEST_F(UsbIntake, NoUsbHostDropsTheReplyButFreesTheTransmitter) {
  host_fakes::usbConfigured = false;
  usbChunk("AT+CGMI\r");
  // A count of 1 shows that the token came back although the reply had nowhere to go.
  EXPECT_EQ(osSemaphoreGetCount(userSerialSendingSem), 1u);
  host_fakes::usbConfigured = true;
  usbChunk("AT+CGMI\r");
  EXPECT_EQ(usbText(), "+CGMI: Quenmar Orbita\rOK\r");
}

}  // namespace
