// What the world sets on the board's inputs: the I/O channels' levels, the
// sensors' quantities and their faults. One command is one scenario line
// ("io 2 level 5.5", "sensor temp -0.5"); the world keeps the lasting part
// in the state directory (a list of such lines) so that every boot of the
// board starts from it, and sends each command to the running board too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim::sensors {

inline constexpr int kChannels = 4;  // IO1-IO4

// Devices a fault names, in this order.
enum class Device : std::uint8_t { Temp, Power, Accel };
inline constexpr std::array<std::string_view, 3> kDeviceNames = {"temp", "power", "accel"};

struct Command {
  enum class Kind : std::uint8_t {
    IoLevel,     // io CH level VOLTS
    IoCurrent,   // io CH current MA
    IoPulse,     // io CH pulse COUNT RATE [VOLTS]
    Temp,        // sensor temp C
    McuTemp,     // sensor mcu C
    Supply,      // sensor supply MV MA
    Nack,        // sensor fault DEV-nack [COUNT]
    Missing,     // sensor fault DEV-missing
    BusStuck,    // sensor fault bus2-stuck | bus3-stuck
    AdcStall,    // sensor fault adc-stall
    ClearFaults  // sensor fault none
  };
  Kind kind{};
  int channel = 0;      // 0-3 (IO1-IO4)
  Device device{};      // Nack, Missing
  int bus = 0;          // BusStuck
  double a = 0, b = 0;  // volts, mA, C, mV; pulse: rate (Hz) and high volts
  unsigned count = 0;   // pulses; Nack: 0 = until cleared
};

// "io ..." or "sensor ..."; false with the reason for a bad line.
bool parseCommand(std::string_view line, Command* out, std::string* error);
// Commands that last (levels, quantities, faults); a pulse train and a
// counted NACK come and go with the running board.
bool lasting(const Command& c);

// Defaults of a new board: 25 C on the board and the die, a 12 V supply
// drawing 150 mA, every channel input at 0 V, no fault.
struct Inputs {
  struct Channel {
    bool current = false;  // a current source (mA) rather than a voltage
    double value = 0;
  };
  std::array<Channel, kChannels> io{};
  double tempC = 25.0, mcuC = 25.0;
  double supplyMv = 12000.0, supplyMa = 150.0;
  std::array<bool, 3> nack{}, missing{};  // by Device
  bool bus2Stuck = false, bus3Stuck = false, adcStall = false;

  // Takes in a command's lasting part (a pulse train leaves its channel at
  // 0 V).
  void apply(const Command& c);
  // The state as command lines, one per line.
  std::string text() const;
  // Reads such lines; false with the reason at the first bad one.
  bool parseText(std::string_view text, std::string* error);
};

// The input of an I/O channel as an ADC count: 198 counts per volt (the
// input divider), 200 counts per mA (the current sense resistor).
std::uint16_t channelCounts(const Inputs::Channel& ch);

// The state file in a state directory: load (defaults when missing) and
// save. False with the reason on a failure.
std::string inputsPath(const std::string& stateDir);
bool loadInputs(const std::string& stateDir, Inputs* out, std::string* error);
bool saveInputs(const std::string& stateDir, const Inputs& in, std::string* error);

}  // namespace sim::sensors
