// Controls of the HAL stand-in for the board and the tests: the wire side of
// the on-chip peripherals. Firmware never includes this header.
//
// Times are the kernel's virtual microseconds (rtos_sim::now()). UARTs are
// numbered as the board table numbers them: 1 USART1, 2 USART2, 3 USART3,
// 4 UART4, 5 UART5, 6 LPUART1. GPIO ports are 0 (A) to 8 (I).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "rtos_sim.h"

namespace hal_sim {

using Time = rtos_sim::Time;

constexpr int kUartCount = 6;
constexpr int kPortCount = 9;

// ---- set-up ----

enum class ResetCause : std::uint8_t {
  PowerOn = 0,   // supply applied: BORRST | PINRST, others cleared
  Pin = 1,       // NRST pulled: PINRST added
  Software = 2,  // NVIC_SystemReset: SFTRST | PINRST added
  Watchdog = 3,  // IWDG expiry: IWDGRST | PINRST added
  LowPower = 4,  // illegal Stop/Standby entry: LPWRRST | PINRST added
};
const char* resetCauseName(ResetCause cause);

struct Config {
  // Files holding the internal flash image (2 MiB), the RTC/backup domain and
  // the reset flags. Empty paths: kept in memory only (in-process tests).
  std::string flashImagePath;
  std::string rtcPath;
  std::string resetFlagsPath;
  ResetCause cause = ResetCause::PowerOn;
  // World time (us) at the board's time 0; the RTC runs on world time.
  Time worldTimeAtBoot = 0;
  // Unique device id words and the temperature sensor calibration.
  std::uint32_t uid[3] = {0x00350038u, 0x4B395011u, 0x20333732u};
  std::uint16_t tsCal1 = 1034;  // raw reading at 30 C
  std::uint16_t tsCal2 = 1375;  // raw reading at 130 C
  std::uint16_t vrefintCal = 1652;
};

// Puts every peripheral in its reset state, maps internal flash and the
// system memory page at their fixed addresses (once per process), loads the
// persisted state and applies the reset cause to the reset flags.
// Returns false with a message in *error when a file or mapping fails.
bool boot(const Config& config, std::string* error);

// For in-process tests: boot with an in-memory flash image and RTC.
void resetForTest();

// World time now (board time + offset); the offset grows while the board is
// stopped (Stop 2) because the kernel clock does not run then.
Time worldNow();
void addWorldTimeOffset(Time us);

// Current reset flags (RCC_CSR bits 24-31).
std::uint32_t resetFlags();

// Write access to the internal flash image for the board (first boot:
// version blocks). `offset` from 0x08000000.
void flashWrite(std::uint32_t offset, const void* data, std::size_t len);
const std::uint8_t* flashImage();

// ---- hooks from the HAL to the board ----

// The MCU resets (software, watchdog). Must not return.
using ResetHandler = std::function<void(ResetCause)>;
void setResetHandler(ResetHandler handler);
// Stop 2 entered by a firmware thread: returns once the board has woken.
using Stop2Handler = std::function<void()>;
void setStop2Handler(Stop2Handler handler);
struct LineSettings;
// A character has left UART `uart` completely at time `t`, sent with `line`.
using UartTxSink =
    std::function<void(int uart, Time t, std::uint16_t value, const LineSettings& line)>;
void setUartTxSink(UartTxSink sink);
// A pin driven by the MCU changed level at time `t`.
using GpioSink = std::function<void(int port, int pin, bool level, Time t)>;
void setGpioSink(GpioSink sink);
// Whether a character leaving a UART or an output pin changing ends the
// kernel's run at the end of that instant (rtos_sim::requestStop), so that
// whoever reads the sinks sees it at once. On by default; the board turns it
// off and decides itself.
void setOutputStopsRun(bool stops);

// ---- UARTs ----

struct LineSettings {
  std::uint32_t baud = 115200;
  std::uint8_t dataBits = 8;  // data bits, parity not included (7, 8 or 9)
  char parity = 'N';          // 'N', 'E', 'O'
  std::uint8_t stopBits = 1;  // 1 or 2
  bool operator==(const LineSettings&) const = default;
};
// Bits on the wire per character (start + data + parity + stop).
unsigned frameBits(const LineSettings& line);
// Microseconds one character takes at these settings (rounded up).
Time frameTime(const LineSettings& line);

// What a receiver set to `receiver` makes of a character `value` (data bits,
// least significant first) sent with `sender`: both sample the same line,
// the receiver at the middle of its own bit times from the start bit on, so
// a mismatch of baud rate, word length or parity shows as it would on a real
// line. `word` is the received word as the receive data register holds it
// (data and, when parity is on, the parity bit above the data bits).
struct Received {
  std::uint16_t word = 0;
  bool framingError = false;
  bool parityError = false;
};
Received decodeCharacter(const LineSettings& sender, const LineSettings& receiver,
                         std::uint16_t value);

// The UART's own settings as the firmware configured them; `enabled` false
// while the UART is off (bytes arriving then are lost).
LineSettings uartLine(int uart, bool* enabled = nullptr);
// A character sent by the far end with its settings, whose last bit ends at
// `t` (>= now). Decoded with the UART's settings at that time.
void uartReceive(int uart, Time t, std::uint8_t byte, const LineSettings& far);
enum class UartError : std::uint8_t { Framing, Noise, Overrun, Parity };
// A line error now: framing/noise come with a received character (0x00 for a
// framing error, as a break; 0xFF for noise); overrun sets ORE alone, for a
// character lost before it reached RDR; parity comes with 0x00 and counts
// only where the UART checks parity.
void uartInjectError(int uart, UartError error);
// Test control: while set, a transmission of UART `uart` ends without its
// transmit-complete interrupt, so the transfer never completes for the
// firmware (it stays busy until aborted).
void setUartTxCompleteLost(int uart, bool lost);
// Driver-enable pin of a UART (the board table's): asserted while sending in
// driver-enable mode.
void setUartDePin(int uart, int port, int pin);

// ---- GPIO ----

// The level the world drives on a pin (inputs read it; edges raise EXTI).
void setInputLevel(int port, int pin, bool level);
bool inputLevel(int port, int pin);
// The level the MCU drives (output data when configured as output), and
// whether the pin is an output.
bool outputLevel(int port, int pin, bool* isOutput = nullptr);

// ---- I2C ----

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // Master write of `len` bytes; false = not acknowledged.
  virtual bool write(const std::uint8_t* data, std::size_t len) = 0;
  // Master read of `len` bytes; false = not acknowledged.
  virtual bool read(std::uint8_t* data, std::size_t len) = 0;
};
// 7-bit address on bus 1-4; null detaches. A write of no bytes is the
// address alone (HAL_I2C_IsDeviceReady).
void attachI2c(int bus, std::uint8_t address, I2cDevice* device);
// SDA held low on bus 1-4: every transfer there waits out its time-out (at
// most 25 ms, the busy-flag wait) and fails with HAL_ERROR, ErrorCode
// HAL_I2C_ERROR_TIMEOUT. Cleared at each boot.
void setI2cBusStuck(int bus, bool stuck);

// ---- ADC ----

// The board's ADC reference: 2.048 V over 4096 counts, 0.5 mV per count.
constexpr double kAdcVrefVolts = 2.048;
// Raw 12-bit level of an ADC1 channel (0-19); above 4095 reads 4095.
void setAdcLevel(int channel, std::uint16_t raw);
std::uint16_t adcLevel(int channel);
// The count of a voltage at an ADC input, rounded, clamped to 0-4095.
std::uint16_t adcCountsOf(double volts);
// The internal temperature sensor's voltage at a die temperature, from the
// factory calibration words (taken at a 3.0 V reference).
double mcuTemperatureVolts(double celsius);
// Die temperature: the sensor channel reads that voltage at the board's
// reference.
void setMcuTemperature(double celsius);
// While set, a DMA scan that starts never completes and a polled conversion
// waits out its time-out (HAL_TIMEOUT).
void setAdcStalled(bool stalled);

// ---- watchdog ----

bool watchdogRunning();
// Period in virtual microseconds (0 when not started).
Time watchdogPeriod();
// A firmware that has hung: from now on no refresh reaches the watchdog, so
// a running watchdog resets the MCU within its period. Until the next boot.
void starveWatchdog();

}  // namespace hal_sim
