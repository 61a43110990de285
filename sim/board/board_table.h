// The board: one table of pins, UARTs and on-board devices, read by the
// board process, the world and the device models alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace board {

struct PinRef {
  std::uint8_t port = 0;  // 0 = A ... 8 = I
  std::uint8_t pin = 0;
  constexpr bool operator==(const PinRef&) const = default;
};

enum class PinDir : std::uint8_t { In, Out };

struct PinDef {
  std::string_view name;
  PinRef ref;
  PinDir dir;
  bool defaultLevel;  // inputs: what the world drives at first power-up
};

// The satellite modem's lines: it is powered while the MCU drives the
// supply, enable and on lines high, and drives BOOTED high once it is up;
// the MCU drives AUX low at every power-down.
inline constexpr PinRef kModemSupplyPin{4, 6};
inline constexpr PinRef kModemEnablePin{1, 5};
inline constexpr PinRef kModemOnPin{1, 8};
inline constexpr PinRef kModemBootedPin{1, 4};
inline constexpr PinRef kModemAuxPin{3, 6};
// The positioning receivers: the STL receiver is powered while B14 is high,
// the M10 while the GNSS power line D1 and the modem's supply line E6 are.
inline constexpr PinRef kStlPowerPin{1, 14};
inline constexpr PinRef kGnssPowerPin{3, 1};
// The on-board sensors' power switch: on while E15 is driven low.
inline constexpr PinRef kSensorPowerOffPin{4, 15};
// The BLE module: powered while D7 is low, running while A15 is high.
inline constexpr PinRef kBlePowerPin{3, 7};
inline constexpr PinRef kBleResetPin{0, 15};

// Pins the world sees; other pins exist but nobody outside looks at them.
inline constexpr std::array kPins = {
    PinDef{.name = "HOST_DE", .ref = {0, 1}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "HOST_AUX", .ref = {0, 5}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "HOST_RS4XX_SEL", .ref = {0, 6}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "USB_VBUS_SENSE", .ref = {0, 9}, .dir = PinDir::In, .defaultLevel = false},
    PinDef{.name = "BLE_RESET", .ref = kBleResetPin, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{
        .name = "MODEM_BOOTED", .ref = kModemBootedPin, .dir = PinDir::In, .defaultLevel = false},
    PinDef{
        .name = "MODEM_ENABLE", .ref = kModemEnablePin, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "MODEM_ON", .ref = kModemOnPin, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "STL_POWER", .ref = kStlPowerPin, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "WAKE", .ref = {2, 13}, .dir = PinDir::In, .defaultLevel = true},
    PinDef{.name = "GNSS_POWER", .ref = kGnssPowerPin, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "MODEM_AUX", .ref = kModemAuxPin, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "BLE_POWER", .ref = kBlePowerPin, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "RUN_LED", .ref = {4, 3}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "CFG_RESET", .ref = {4, 5}, .dir = PinDir::In, .defaultLevel = true},
    PinDef{
        .name = "MODEM_SUPPLY", .ref = kModemSupplyPin, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "MEM_SEL", .ref = {5, 5}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "EXT_SUPPLY_SENSE", .ref = {5, 12}, .dir = PinDir::In, .defaultLevel = true},
    PinDef{.name = "HOST_HALF_DUPLEX", .ref = {5, 14}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "HOST_XCVR_OFF", .ref = {5, 15}, .dir = PinDir::Out, .defaultLevel = false},
    // Indicators, all lit while low (the run LED is above).
    PinDef{.name = "RED_LED", .ref = {4, 2}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "BLUE_LED", .ref = {4, 4}, .dir = PinDir::Out, .defaultLevel = false},
    // The on-board sensors are powered while this is driven low.
    PinDef{.name = "SENSOR_POWER_OFF", .ref = kSensorPowerOffPin, .dir = PinDir::Out,
           .defaultLevel = false},
    // The four I/O channels (IO1-IO4, internal channels 0-3): input
    // conditioning for digital inputs, the current sense resistor, the
    // output driver. Their inputs are ADC levels the world sets (`io`).
    PinDef{.name = "IO1_INPUT_MODE", .ref = {4, 7}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "IO2_INPUT_MODE", .ref = {4, 8}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "IO3_INPUT_MODE", .ref = {4, 11}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "IO4_INPUT_MODE", .ref = {4, 14}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "IO1_CURRENT_MODE", .ref = {5, 11}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "IO2_CURRENT_MODE", .ref = {6, 1}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "IO3_CURRENT_MODE", .ref = {4, 10}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "IO4_CURRENT_MODE", .ref = {4, 13}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "IO1_OUT", .ref = {1, 2}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "IO2_OUT", .ref = {6, 0}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "IO3_OUT", .ref = {4, 9}, .dir = PinDir::Out, .defaultLevel = false},
    PinDef{.name = "IO4_OUT", .ref = {4, 12}, .dir = PinDir::Out, .defaultLevel = false},
};

// The I/O channels' inputs on ADC1 (IO1-IO4 on inputs 12-15), the I2C buses
// of the on-board sensors and their 7-bit addresses.
inline constexpr std::array<int, 4> kIoAdcChannels = {12, 13, 14, 15};
inline constexpr int kSensorBus = 2;        // I2C2: temperature sensor, accelerometer
inline constexpr int kPowerMonitorBus = 3;  // I2C3
inline constexpr std::uint8_t kTempSensorAddress = 0x48;
inline constexpr std::uint8_t kPowerMonitorAddress = 0x40;
inline constexpr std::uint8_t kAccelerometerAddress = 0x4C;

// The deep-sleep wake input: a rising edge ends Stop 2.
inline constexpr PinRef kWakePin{2, 13};

struct UartDef {
  int number;  // 1 USART1 ... 5 UART5, 6 LPUART1
  std::string_view name;
  std::string_view role;  // what the world attaches there
  std::optional<PinRef> driverEnable;
};

inline constexpr std::array kUarts = {
    UartDef{.number = 1, .name = "USART1", .role = "ble", .driverEnable = std::nullopt},
    UartDef{.number = 2, .name = "USART2", .role = "host", .driverEnable = PinRef{0, 1}},
    UartDef{.number = 3, .name = "USART3", .role = "stl", .driverEnable = std::nullopt},
    UartDef{.number = 4, .name = "UART4", .role = "modem", .driverEnable = std::nullopt},
    UartDef{.number = 5, .name = "UART5", .role = "m10", .driverEnable = std::nullopt},
    UartDef{.number = 6, .name = "LPUART1", .role = "none", .driverEnable = std::nullopt},
};

inline constexpr int kHostUart = 2;

// On-board devices, attached in the board process at each boot, in order.
// A device model adds one row: its name and its attach function, which
// creates the model (state files under stateDir()), plugs it into the HAL
// stand-in and registers its faults.
struct DeviceDef {
  std::string_view name;
  void (*attach)();
  std::span<const char* const> faults;  // the names it registers (board::registerFault)
};
// The table itself is in board_table.cpp (kDeviceTable).
std::span<const DeviceDef> devices();

// The board's own faults ("threads" answers with the thread list as a note).
inline constexpr const char* kBoardFaults[] = {"uart-error", "power-cut", "watchdog-starve",
                                               "threads"};

// Whether a fault of that name is registered at every boot (the board's own
// or a device's): the scenario parser refuses any other name.
bool knownFault(std::string_view name);
// The known names, blank-separated, for error messages.
std::string faultNames();

// "F12" -> port 5 pin 12; nullopt for a bad name.
std::optional<PinRef> parsePin(std::string_view text);
// Port letter and number, e.g. "F12".
std::array<char, 4> pinName(PinRef ref);
const PinDef* findPin(PinRef ref);

constexpr bool pinsUnique() {
  for (std::size_t i = 0; i < kPins.size(); ++i)
    for (std::size_t j = i + 1; j < kPins.size(); ++j)
      if (kPins[i].ref == kPins[j].ref || kPins[i].name == kPins[j].name) return false;
  return true;
}
static_assert(pinsUnique(), "each board pin once");

}  // namespace board
