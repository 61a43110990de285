// Unit tests of the HAL stand-in, in-process on the virtual clock: no
// firmware threads, the test drives the peripherals and the clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hal_sim.h"
#include "rtos_sim.h"
#include "stm32l4xx_hal.h"

namespace {

using rtos_sim::Time;

// Output ends a run early (so the world can react at once); keep going.
void runTo(Time t) {
  while (rtos_sim::now() < t) rtos_sim::runUntil(t);
}
// The end is worked out once from the current time, so early returns inside runTo do not stretch
// the run.
void runFor(Time d) {
  runTo(rtos_sim::now() + d);
}

// ---- what the HAL hands to the board, recorded ----
struct Sent {
  int uart;
  // When the character has left the line completely, not when it began: the first one of a
  // transfer at 115200 baud has start + 87 us.
  Time t;
  std::uint16_t value;
};
// These records are file-wide because the HAL's callbacks and the sinks are plain functions
// without a context argument. SetUp empties them for the next test.
std::vector<Sent> sent;
struct PinChange {
  // Ports count from A = 0, as in the calls to setInputLevel, where GPIOC is 2.
  int port, pin;
  bool level;
  Time t;
};
std::vector<PinChange> pinChanges;
int exti13Calls = 0;
int txCompletions = 0;
int usart3Irqs = 0;
int usart3Matches = 0;

// The tests share one process, so the simulated peripherals and the clock keep their state from
// test to test unless SetUp resets them.
class Hal : public ::testing::Test {
 protected:
  void SetUp() override {
    rtos_sim::reset();
    hal_sim::resetForTest();
    sent.clear();
    pinChanges.clear();
    exti13Calls = txCompletions = usart3Irqs = usart3Matches = 0;
    hal_sim::setUartTxSink([](int uart, Time t, std::uint16_t v, const hal_sim::LineSettings&) {
      sent.push_back({uart, t, v});
    });
    hal_sim::setGpioSink([](int port, int pin, bool level, Time t) {
      pinChanges.push_back({port, pin, level, t});
    });
  }
  // Takes the sinks out again, so later activity outside this fixture does not write into the
  // records.
  void TearDown() override {
    hal_sim::setUartTxSink(nullptr);
    hal_sim::setGpioSink(nullptr);
  }
  // Fills in 8N1 settings but does not initialise the UART: the test picks HAL_UART_Init or the
  // RS-485 variant, and may expect the call to fail.
  static UART_HandleTypeDef uart(USART_TypeDef* inst, uint32_t baud = 115200) {
    UART_HandleTypeDef h{};
    h.Instance = inst;
    h.Init.BaudRate = baud;
    h.Init.WordLength = UART_WORDLENGTH_8B;
    h.Init.StopBits = UART_STOPBITS_1;
    h.Init.Parity = UART_PARITY_NONE;
    h.Init.Mode = UART_MODE_TX_RX;
    return h;
  }
};

}  // namespace

// Replaces the HAL's weak callback, which needs C linkage and a symbol visible outside this file;
// that is why the unnamed namespace is closed around these functions.
extern "C" void HAL_GPIO_EXTI_Callback(uint16_t pin) {
  if (pin == GPIO_PIN_13) ++exti13Calls;
}

extern "C" void HAL_UART_TxCpltCallback(UART_HandleTypeDef*) {
  ++txCompletions;
}

namespace {
// The interrupt handler has no argument, so the handle reaches it through this pointer. It must be
// set before USART3 can raise an interrupt, as the handler uses it unchecked.
UART_HandleTypeDef* usart3Handle = nullptr;
}

extern "C" void USART3_IRQHandler(void) {
  ++usart3Irqs;
  // The firmware's way of catching a line end: look for the character match before handing over to
  // the HAL. Without the clear, the flag would still be set at the next interrupt and the same
  // match would count twice.
  if (__HAL_UART_GET_FLAG(usart3Handle, UART_FLAG_CMF)) {
    __HAL_UART_CLEAR_FLAG(usart3Handle, UART_CLEAR_CMF);
    ++usart3Matches;
  }
  HAL_UART_IRQHandler(usart3Handle);
}

namespace {

// ---- CRC unit ----

struct CrcCase {
  const char* name;
  uint32_t poly;
  uint32_t length;
  uint32_t init;
  uint32_t inInv;
  uint32_t outInv;
  uint32_t expected;  // over "123456789"
};

TEST_F(Hal, CrcUnitComputesTheConfiguredCrc) {
  // The rows differ in width, start value and bit order. The unit has no final inversion, so the
  // reflected CRC-32 stops at ~0xCBF43926 = 0x340BC6D9.
  static const CrcCase cases[] = {
      {"CRC-16/XMODEM", 0x1021, CRC_POLYLENGTH_16B, 0, CRC_INPUTDATA_INVERSION_NONE,
       CRC_OUTPUTDATA_INVERSION_DISABLE, 0x31C3},
      {"CRC-32/MPEG-2", 0x04C11DB7, CRC_POLYLENGTH_32B, 0xFFFFFFFF, CRC_INPUTDATA_INVERSION_NONE,
       CRC_OUTPUTDATA_INVERSION_DISABLE, 0x0376E6E7},
      // Reflected in and out: CRC-32 before its final complement.
      {"CRC-32 reflected", 0x04C11DB7, CRC_POLYLENGTH_32B, 0xFFFFFFFF, CRC_INPUTDATA_INVERSION_BYTE,
       CRC_OUTPUTDATA_INVERSION_ENABLE, ~0xCBF43926u},
      {"CRC-8/SMBUS", 0x07, CRC_POLYLENGTH_8B, 0, CRC_INPUTDATA_INVERSION_NONE,
       CRC_OUTPUTDATA_INVERSION_DISABLE, 0xF4},
  };
  for (const auto& c : cases) {
    CRC_HandleTypeDef h{};
    h.Instance = CRC;
    h.Init.DefaultPolynomialUse = DEFAULT_POLYNOMIAL_DISABLE;
    h.Init.DefaultInitValueUse = DEFAULT_INIT_VALUE_DISABLE;
    h.Init.GeneratingPolynomial = c.poly;
    h.Init.CRCLength = c.length;
    h.Init.InitValue = c.init;
    h.Init.InputDataInversionMode = c.inInv;
    h.Init.OutputDataInversionMode = c.outInv;
    h.InputDataFormat = CRC_INPUTDATA_FORMAT_BYTES;
    ASSERT_EQ(HAL_CRC_Init(&h), HAL_OK) << c.name;
    char data[] = "123456789";
    // The HAL takes a word pointer whatever the input format; with the byte format set above, the
    // length 9 counts bytes.
    auto* words = reinterpret_cast<uint32_t*>(data);
    EXPECT_EQ(HAL_CRC_Calculate(&h, words, 9), c.expected) << c.name;
    // In two pieces, and again from the start: the same.
    HAL_CRC_Calculate(&h, words, 4);
    // Accumulate goes on from the value the first four bytes left, while Calculate starts again
    // from the initial value. 4 + 5 bytes must therefore equal 9 in one go.
    EXPECT_EQ(HAL_CRC_Accumulate(&h, reinterpret_cast<uint32_t*>(data + 4), 5), c.expected)
        << c.name;
    EXPECT_EQ(HAL_CRC_Calculate(&h, words, 9), c.expected) << c.name;
  }
}

TEST_F(Hal, CrcOverPayloadWithItsTrailerIsZero) {
  CRC_HandleTypeDef h{};
  h.Instance = CRC;
  h.Init.DefaultPolynomialUse = DEFAULT_POLYNOMIAL_DISABLE;
  h.Init.DefaultInitValueUse = DEFAULT_INIT_VALUE_DISABLE;
  h.Init.GeneratingPolynomial = 0x1021;
  h.Init.CRCLength = CRC_POLYLENGTH_16B;
  h.InputDataFormat = CRC_INPUTDATA_FORMAT_BYTES;
  ASSERT_EQ(HAL_CRC_Init(&h), HAL_OK);
  uint8_t msg[8] = {'h', 'e', 'l', 'l', 'o', '!'};
  const uint32_t crc = HAL_CRC_Calculate(&h, reinterpret_cast<uint32_t*>(msg), 6);
  // High byte first, in the order the unit shifts bits in. With no reflection and no final
  // inversion, the trailer then cancels the remainder and the whole message gives 0.
  msg[6] = static_cast<uint8_t>(crc >> 8);
  msg[7] = static_cast<uint8_t>(crc);
  EXPECT_EQ(HAL_CRC_Calculate(&h, reinterpret_cast<uint32_t*>(msg), 8), 0u);
  // The unit takes odd polynomials only, and no undefined input format.
  h.Init.GeneratingPolynomial = 0x1020;
  EXPECT_EQ(HAL_CRC_Init(&h), HAL_ERROR);
  h.Init.GeneratingPolynomial = 0x1021;
  h.InputDataFormat = CRC_INPUTDATA_FORMAT_UNDEFINED;
  EXPECT_EQ(HAL_CRC_Init(&h), HAL_ERROR);
}

// ---- the line model ----

struct DecodeCase {
  const char* name;
  hal_sim::LineSettings sender, receiver;
  uint16_t value;
  // What the receiver's data register holds, parity bit included: 0x31 has three ones, so its even
  // parity bit is 1 and the word is 0x131.
  uint16_t word;
  bool fe, pe;
};

TEST(LineModel, ReceiverSamplesWhatTheSenderPutOnTheLine) {
  // In the 9600 row the sender's start bit alone lasts 12 of the receiver's bit times, longer than
  // its whole 10-bit frame: it reads zeros and no stop bit, although 0xFF was sent. In the 7E1 row
  // the eighth data bit of 0x41 is 0, which is also the right even parity for its two ones.
  static const DecodeCase cases[] = {
      {"same 8N1", {115200, 8, 'N', 1}, {115200, 8, 'N', 1}, 0xA5, 0xA5, false, false},
      {"same 8E1", {19200, 8, 'E', 1}, {19200, 8, 'E', 1}, 0x31, 0x131, false, false},
      // 0x55 has four ones; the stop bit read as even parity makes five.
      {"8N1 into 8E1", {115200, 8, 'N', 1}, {115200, 8, 'E', 1}, 0x55, 0x155, false, true},
      // 0x50's even parity bit is 0, where 8N1 expects the stop bit.
      {"8E1 into 8N1, parity 0", {115200, 8, 'E', 1}, {115200, 8, 'N', 1}, 0x50, 0x50, true, false},
      {"8E1 into 8N1, parity 1",
       {115200, 8, 'E', 1},
       {115200, 8, 'N', 1},
       0x51,
       0x51,
       false,
       false},
      {"8N2 into 8N1", {115200, 8, 'N', 2}, {115200, 8, 'N', 1}, 0x3C, 0x3C, false, false},
      // A slow sender looks like a break to a fast receiver.
      {"9600 into 115200", {9600, 8, 'N', 1}, {115200, 8, 'N', 1}, 0xFF, 0x00, true, false},
      {"8N1 into 7E1 word", {115200, 8, 'N', 1}, {115200, 7, 'E', 1}, 0x41, 0x41, false, false},
  };
  for (const auto& c : cases) {
    const auto r = hal_sim::decodeCharacter(c.sender, c.receiver, c.value);
    EXPECT_EQ(r.word, c.word) << c.name;
    EXPECT_EQ(r.framingError, c.fe) << c.name;
    EXPECT_EQ(r.parityError, c.pe) << c.name;
  }
  // Bits per frame over the baud rate, in whole microseconds: 10 / 115200 = 86.8, 11 / 19200 =
  // 572.9 with the parity bit, 11 / 9600 = 1145.8 with the second stop bit.
  EXPECT_EQ(hal_sim::frameTime({115200, 8, 'N', 1}), 87u);
  EXPECT_EQ(hal_sim::frameTime({19200, 8, 'E', 1}), 573u);
  EXPECT_EQ(hal_sim::frameTime({9600, 8, 'N', 2}), 1146u);
}

// ---- UART ----

TEST_F(Hal, CircularDmaReceptionCountsDownAndRaisesTheCharacterMatch) {
  UART_HandleTypeDef h = uart(USART3);
  usart3Handle = &h;
  ASSERT_EQ(HAL_UART_Init(&h), HAL_OK);
  uint8_t buf[8] = {};
  ASSERT_EQ(HAL_UART_Receive_DMA(&h, buf, sizeof buf), HAL_OK);
  // The match character may be written only while the UART is disabled. The old flag is cleared
  // before the interrupt is enabled, so an earlier match cannot raise it.
  __HAL_UART_DISABLE(&h);
  MODIFY_REG(h.Instance->CR2, USART_CR2_ADD, static_cast<uint32_t>('\n') << USART_CR2_ADD_Pos);
  __HAL_UART_CLEAR_FLAG(&h, UART_CLEAR_CMF);
  __HAL_UART_ENABLE_IT(&h, UART_IT_CM);
  __HAL_UART_ENABLE(&h);
  const hal_sim::LineSettings line{115200, 8, 'N', 1};
  const char* text = "ab\ncdefghij";  // 11 bytes into 8: wraps
  Time t = rtos_sim::now();
  for (std::size_t i = 0; i < std::strlen(text); ++i) {
    t += 87;
    // Schedules the whole text in advance; the bytes reach the buffer as the clock runs below.
    hal_sim::uartReceive(3, t, static_cast<uint8_t>(text[i]), line);
  }
  // Arrivals are at 87, 174, 261 and 348 us, so 300 us covers three. The counter goes from 8 to 5,
  // and the third byte is the newline that makes the match.
  runFor(300);  // three bytes in
  EXPECT_EQ(__HAL_DMA_GET_COUNTER(h.hdmarx), 5u);
  EXPECT_EQ(usart3Matches, 1);
  runTo(t + 10);
  // Eight bytes bring the counter to 0 and it reloads; three more leave 5 again. Those three, h, i
  // and j, overwrite the first three places, newline included.
  EXPECT_EQ(__HAL_DMA_GET_COUNTER(h.hdmarx), 5u) << "11 bytes into a circular buffer of 8";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "hijcdefg");
  EXPECT_EQ(usart3Matches, 1);
  // The handle is a local of this test, so the pointer must not outlive it.
  usart3Handle = nullptr;
}

TEST_F(Hal, PerByteReceptionThroughAReplacedRxIsr) {
  // Static because a lambda used as a plain function pointer cannot capture; cleared by hand since
  // it would keep its content if the test were repeated.
  static std::string got;
  got.clear();
  UART_HandleTypeDef h = uart(USART2);
  ASSERT_EQ(HAL_UART_Init(&h), HAL_OK);
  uint8_t unused[16];
  ASSERT_EQ(HAL_UART_Receive_IT(&h, unused, sizeof unused), HAL_OK);
  // Set after HAL_UART_Receive_IT, which installs the HAL's own handler in this field. The 20
  // bytes sent exceed the 16 asked for, so reception must not end at the HAL's count.
  h.RxISR = [](UART_HandleTypeDef* u) {
    // Reading RDR is what takes the byte out of the receiver.
    got.push_back(static_cast<char>(u->Instance->RDR & 0xFF));
  };
  const hal_sim::LineSettings line{115200, 8, 'N', 1};
  for (int i = 0; i < 20; ++i)
    hal_sim::uartReceive(2, rtos_sim::now() + 87 * (i + 1), static_cast<uint8_t>('a' + i), line);
  runFor(87 * 21);
  EXPECT_EQ(got, "abcdefghijklmnopqrst")
      << "every byte through the firmware's handler, none into the HAL buffer";
}

// The driver-enable pin must rise when the transfer starts and fall when its last character has
// left, or an RS-485 bus would lose part of the text.
TEST_F(Hal, TransmitTakesLineTimeAndDriverEnableFramesIt) {
  UART_HandleTypeDef h = uart(USART2, 115200);
  ASSERT_EQ(HAL_RS485Ex_Init(&h, UART_DE_POLARITY_HIGH, 0, 0), HAL_OK);
  // UART 2, port 0 and pin 1: the pin is A1.
  hal_sim::setUartDePin(2, 0, 1);
  // Static storage, since the DMA goes on reading the buffer after the call has returned.
  static const uint8_t msg[] = "OK\r";
  const Time start = rtos_sim::now();
  ASSERT_EQ(HAL_UART_Transmit_DMA(&h, msg, 3), HAL_OK);
  // The second transfer is refused, not queued: three characters in all must come out below.
  EXPECT_EQ(HAL_UART_Transmit_DMA(&h, msg, 3), HAL_BUSY);
  runFor(1000);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].t - start, 87u);
  EXPECT_EQ(sent[2].t - start, 261u);  // 3 x 86.8 us, rounded up
  EXPECT_EQ(sent[2].value, '\r');
  ASSERT_EQ(pinChanges.size(), 2u);
  EXPECT_TRUE(pinChanges[0].level);
  EXPECT_EQ(pinChanges[0].t, start);
  EXPECT_FALSE(pinChanges[1].level);
  EXPECT_EQ(pinChanges[1].t, sent[2].t);
  EXPECT_EQ(h.gState, HAL_UART_STATE_READY);
  // Writing TDR sends one character at once (the echo path).
  h.Instance->TDR = 'x';
  runFor(100);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].value, 'x');
}

// Characters written to TDR while a DMA transfer is queued (an echo) go out
// behind it; the transmit-complete interrupt still ends the transfer, once
// the last of them has left.
TEST_F(Hal, TransferCompletesWithEchoedCharactersBehindIt) {
  UART_HandleTypeDef h = uart(USART2, 19200);
  ASSERT_EQ(HAL_UART_Init(&h), HAL_OK);
  static const uint8_t msg[] = "OK\r";
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(HAL_UART_Transmit_DMA(&h, msg, 3), HAL_OK) << round;
    // At 19200 baud a character takes about 521 us and the three of the transfer about 1563 us.
    // The writes at 200 and 800 us both fall within it, so two echoed characters have to wait
    // their turn.
    runFor(200);
    h.Instance->TDR = '\n';
    runFor(600);
    h.Instance->TDR = 'A';
    runFor(5000);
    // One completion for each round: the echoed characters neither suppress it nor add another.
    // All five characters are out after about 2.6 ms, well within the 5 ms.
    EXPECT_EQ(txCompletions, round);
    EXPECT_EQ(h.gState, HAL_UART_STATE_READY) << round;
  }
  // Three rounds of five characters; in the first, places 3 and 4 are the echo behind the text.
  ASSERT_EQ(sent.size(), 15u);
  EXPECT_EQ(std::string({static_cast<char>(sent[3].value), static_cast<char>(sent[4].value)}),
            "\nA");
}

// The baud-rate divider must fit the register (16 to 0xFFFF), as the HAL
// checks it: rates the UART cannot run are refused.
TEST_F(Hal, UartRefusesBaudRatesItCannotRun) {
  struct Case {
    uint32_t baud;
    HAL_StatusTypeDef status;
  };
  ASSERT_EQ(HAL_RCC_GetPCLK1Freq(), 4000000u) << "the clock after reset";
  // The divider is the clock over the baud rate. From 4 MHz, 60 baud needs 66667, too big for the
  // register, while 62 needs 64516; 250000 gives exactly 16 and 260000 only 15.
  constexpr Case kCases[] = {{0, HAL_ERROR},      {1, HAL_ERROR},      {60, HAL_ERROR},
                             {62, HAL_OK},        {1200, HAL_OK},      {250000, HAL_OK},
                             {260000, HAL_ERROR}, {4000000, HAL_ERROR}};
  for (const Case& c : kCases) {
    UART_HandleTypeDef h = uart(USART2, c.baud);
    EXPECT_EQ(HAL_UART_Init(&h), c.status) << c.baud;
    HAL_UART_DeInit(&h);
  }
}

// ---- RTC ----

TEST_F(Hal, RtcCalendarRollsOverAndRejectsBadFields) {
  RTC_HandleTypeDef h{};
  h.Instance = RTC;
  // The two dividers make (127 + 1) x (255 + 1) = 32768, one tick a second from a 32.768 kHz
  // crystal.
  h.Init.AsynchPrediv = 127;
  h.Init.SynchPrediv = 255;
  ASSERT_EQ(HAL_RTC_Init(&h), HAL_OK);
  RTC_DateTypeDef d{RTC_WEEKDAY_WEDNESDAY, RTC_MONTH_FEBRUARY, 28, 24};
  RTC_TimeTypeDef t{};
  t.Hours = 23;
  t.Minutes = 59;
  t.Seconds = 59;
  ASSERT_EQ(HAL_RTC_SetDate(&h, &d, RTC_FORMAT_BIN), HAL_OK);
  ASSERT_EQ(HAL_RTC_SetTime(&h, &t, RTC_FORMAT_BIN), HAL_OK);
  // From 23:59:59 two seconds lead past midnight to 00:00:01, and date and weekday must roll with
  // them.
  runFor(2'000'000);
  RTC_TimeTypeDef nt{};
  RTC_DateTypeDef nd{};
  // Time before date, the order the HAL demands: on the chip, reading the time locks the calendar
  // registers until the date is read.
  HAL_RTC_GetTime(&h, &nt, RTC_FORMAT_BIN);
  HAL_RTC_GetDate(&h, &nd, RTC_FORMAT_BIN);
  EXPECT_EQ(nd.Date, 29);  // 2024 is a leap year
  EXPECT_EQ(nd.Month, 2);
  EXPECT_EQ(nd.WeekDay, RTC_WEEKDAY_THURSDAY);
  EXPECT_EQ(nt.Hours, 0);
  EXPECT_EQ(nt.Seconds, 1);
  HAL_RTC_GetDate(&h, &nd, RTC_FORMAT_BCD);
  EXPECT_EQ(nd.Date, 0x29);
  // Bad fields leave the calendar as it was.
  RTC_DateTypeDef bad{RTC_WEEKDAY_MONDAY, RTC_MONTH_FEBRUARY, 29, 23};
  EXPECT_EQ(HAL_RTC_SetDate(&h, &bad, RTC_FORMAT_BIN), HAL_ERROR);
  RTC_TimeTypeDef badTime{};
  badTime.Hours = 24;
  EXPECT_EQ(HAL_RTC_SetTime(&h, &badTime, RTC_FORMAT_BIN), HAL_ERROR);
  // The HAL's month constants are BCD: December is 0x12, which would be 18 in binary. SetDate
  // converts it even in the binary format, so 12 must come back.
  RTC_DateTypeDef dec{RTC_WEEKDAY_MONDAY, RTC_MONTH_DECEMBER, 31, 99};
  ASSERT_EQ(HAL_RTC_SetDate(&h, &dec, RTC_FORMAT_BIN), HAL_OK);
  HAL_RTC_GetDate(&h, &nd, RTC_FORMAT_BIN);
  EXPECT_EQ(nd.Month, 12);
  EXPECT_EQ(nd.Year, 99);
}

// ---- internal flash ----

TEST_F(Hal, FlashProgramsOnlyErasedAlignedDoubleWordsWhenUnlocked) {
  const uint32_t addr = 0x08100000U;  // bank 2, page 0
  EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_DOUBLEWORD, addr, 0x1122334455667788ULL), HAL_ERROR)
      << "locked";
  ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
  ASSERT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_DOUBLEWORD, addr, 0x1122334455667788ULL), HAL_OK);
  // Reads through the real flash address, as firmware does; volatile makes the compiler read again
  // after the erase.
  EXPECT_EQ(*reinterpret_cast<const volatile uint64_t*>(addr), 0x1122334455667788ULL);
  EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_DOUBLEWORD, addr, 0), HAL_ERROR);
  EXPECT_EQ(HAL_FLASH_GetError(), HAL_FLASH_ERROR_PROG) << "not erased";
  // This address is both unaligned and already programmed; the alignment error is the one
  // reported.
  EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_DOUBLEWORD, addr + 4, 0), HAL_ERROR);
  EXPECT_EQ(HAL_FLASH_GetError(), HAL_FLASH_ERROR_PGA) << "unaligned";
  EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_DOUBLEWORD, 0x08200000U, 0), HAL_ERROR)
      << "past the end";
  FLASH_EraseInitTypeDef e{FLASH_TYPEERASE_PAGES, FLASH_BANK_2, 0, 1};
  uint32_t pageError = 0;
  const Time before = rtos_sim::now();
  ASSERT_EQ(HAL_FLASHEx_Erase(&e, &pageError), HAL_OK);
  // The HAL's value for no failed page; after a failed erase it holds a page number instead.
  EXPECT_EQ(pageError, 0xFFFFFFFFu);
  EXPECT_GE(rtos_sim::now() - before, 22000u) << "a page erase takes its time";
  EXPECT_EQ(*reinterpret_cast<const volatile uint64_t*>(addr), ~0ULL);
  // Page 255 is the last of the bank, so two pages from there run past its end.
  FLASH_EraseInitTypeDef tooFar{FLASH_TYPEERASE_PAGES, FLASH_BANK_1, 255, 2};
  EXPECT_EQ(HAL_FLASHEx_Erase(&tooFar, &pageError), HAL_ERROR);
  EXPECT_EQ(pageError, 255u);
  HAL_FLASH_Lock();
}

// ---- reset flags ----

TEST_F(Hal, ResetFlagsAccumulateUntilPowerOnOrClear) {
  char tmpl[] = "/tmp/orbita-hal-XXXXXX";
  // mkdtemp writes the final name into its argument, which is why the template is an array and not
  // a literal.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  hal_sim::Config cfg;
  // The flags live in this file between boots, which is how they survive a reset although each
  // boot starts anew.
  cfg.resetFlagsPath = dir + "/flags";
  struct Step {
    hal_sim::ResetCause cause;
    uint32_t flags;
  };
  using C = hal_sim::ResetCause;
  // The order matters, since each row builds on the flags of the one before, until the second
  // power-on drops the software and watchdog flags.
  static const Step steps[] = {
      {C::PowerOn, RCC_CSR_BORRSTF | RCC_CSR_PINRSTF},
      {C::Software, RCC_CSR_BORRSTF | RCC_CSR_PINRSTF | RCC_CSR_SFTRSTF},
      {C::Watchdog, RCC_CSR_BORRSTF | RCC_CSR_PINRSTF | RCC_CSR_SFTRSTF | RCC_CSR_IWDGRSTF},
      {C::PowerOn, RCC_CSR_BORRSTF | RCC_CSR_PINRSTF},
  };
  std::string error;
  for (const auto& s : steps) {
    cfg.cause = s.cause;
    ASSERT_TRUE(hal_sim::boot(cfg, &error)) << error;
    EXPECT_EQ(hal_sim::resetFlags(), s.flags) << hal_sim::resetCauseName(s.cause);
  }
  EXPECT_TRUE(__HAL_RCC_GET_FLAG(RCC_FLAG_BORRST));
  EXPECT_FALSE(__HAL_RCC_GET_FLAG(RCC_FLAG_IWDGRST));
  __HAL_RCC_CLEAR_RESET_FLAGS();
  EXPECT_EQ(hal_sim::resetFlags(), 0u);
  // Had the clear changed only memory and not the file, the power-on flag would be back after this
  // boot.
  cfg.cause = C::Pin;
  ASSERT_TRUE(hal_sim::boot(cfg, &error)) << error;
  EXPECT_EQ(hal_sim::resetFlags(), RCC_CSR_PINRSTF) << "the clear persisted";
  std::filesystem::remove_all(dir);
}

// ---- GPIO, watchdog, system page ----

TEST_F(Hal, ExtiTakesOnlyTheConfiguredEdge) {
  GPIO_InitTypeDef g{};
  g.Pin = GPIO_PIN_13;
  g.Mode = GPIO_MODE_IT_RISING;
  HAL_GPIO_Init(GPIOC, &g);
  // Port 2 is GPIOC. The rise makes the one call expected; the fall that follows must add none,
  // though the pin still reads low afterwards.
  hal_sim::setInputLevel(2, 13, true);
  runFor(10);
  hal_sim::setInputLevel(2, 13, false);
  runFor(10);
  EXPECT_EQ(exti13Calls, 1);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_13), GPIO_PIN_RESET);
  hal_sim::setInputLevel(3, 13, true);  // same line on another port: not selected
  runFor(10);
  EXPECT_EQ(exti13Calls, 1);
}

TEST_F(Hal, WatchdogPeriodAndFixedAddresses) {
  IWDG_HandleTypeDef w{};
  w.Instance = IWDG;
  w.Init.Prescaler = IWDG_PRESCALER_128;
  w.Init.Reload = 1000;
  w.Init.Window = IWDG_WINDOW_DISABLE;
  ASSERT_EQ(HAL_IWDG_Init(&w), HAL_OK);
  // 32 kHz divided by 128 is a tick of 4 ms, and 1000 ticks are 4 s, in microseconds here.
  EXPECT_EQ(hal_sim::watchdogPeriod(), 4'000'000u);
  // The reload register has 12 bits, so 0xFFF is the largest value and 0x1000 must be refused.
  w.Init.Reload = 0x1000;
  EXPECT_EQ(HAL_IWDG_Init(&w), HAL_ERROR);
  // Firmware reads these values from fixed chip addresses, so they must be mapped there and hold
  // the configured defaults. The flash size is in KB: 2048 puts the end at 0x08200000.
  EXPECT_EQ(HAL_GetUIDw0(), hal_sim::Config{}.uid[0]);
  EXPECT_EQ(*TEMPSENSOR_CAL1_ADDR, hal_sim::Config{}.tsCal1);
  EXPECT_EQ(*TEMPSENSOR_CAL2_ADDR, hal_sim::Config{}.tsCal2);
  EXPECT_EQ(*reinterpret_cast<const uint16_t*>(FLASHSIZE_BASE), 2048);
}

}  // namespace
