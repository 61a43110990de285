#include "sensors_board.h"

#include <cmath>

#include "board.h"
#include "board_table.h"
#include "hal_sim.h"
#include "rtos_sim.h"
#include "stm32l4xx_hal_adc.h"

namespace sim::sensors {
namespace {

TempSensor gTemp;
PowerMonitor gPower;
Accelerometer gAccel;
Inputs gIn;

// A pulse train in progress on a channel: the events that move its level.
struct Train {
  // 0 means that no event is pending, which also marks the channel as free for applyInputs.
  rtos_sim::EventId next = 0;
  unsigned left = 0;  // pulses still to begin
  rtos_sim::Time highUs = 0, lowUs = 0;
  std::uint16_t highCounts = 0;
};
std::array<Train, kChannels> gTrains;

bool sensorsPowered() {
  bool isOutput = false;
  const bool level = hal_sim::outputLevel(board::kSensorPowerOffPin.port,
                                          board::kSensorPowerOffPin.pin, &isOutput);
  // A pin that is not yet an output counts as supply off, so the sensors stay silent until the pin
  // is driven low.
  return isOutput && !level;
}

struct Slot {
  SensorDevice* device;
  int bus;
  std::uint8_t address;
};
std::array<Slot, 3> slots() {
  return {Slot{&gTemp, board::kSensorBus, board::kTempSensorAddress},
          Slot{&gPower, board::kPowerMonitorBus, board::kPowerMonitorAddress},
          Slot{&gAccel, board::kSensorBus, board::kAccelerometerAddress}};
}

void setChannelCounts(int ch, std::uint16_t counts) {
  hal_sim::setAdcLevel(board::kIoAdcChannels[static_cast<std::size_t>(ch)], counts);
}

void stopTrain(int ch) {
  Train& t = gTrains[static_cast<std::size_t>(ch)];
  // The event knows only its channel number, so one left pending would step whatever train came
  // next.
  if (t.next != 0) rtos_sim::cancelIsr(t.next);
  t = Train{};
}

// High for the first half of each period, then low; the train ends low.
void pulseStep(int ch, bool high) {
  Train& t = gTrains[static_cast<std::size_t>(ch)];
  // This event has fired. Unless its id is cleared, the channel would still look busy after the
  // last pulse.
  t.next = 0;
  if (high) {
    if (t.left == 0) return;
    --t.left;
    setChannelCounts(ch, t.highCounts);
    t.next = rtos_sim::scheduleIsr(rtos_sim::now() + t.highUs, [ch] { pulseStep(ch, false); });
  } else {
    setChannelCounts(ch, 0);
    if (t.left > 0)
      t.next = rtos_sim::scheduleIsr(rtos_sim::now() + t.lowUs, [ch] { pulseStep(ch, true); });
  }
}

void startTrain(const Command& c) {
  stopTrain(c.channel);
  Train& t = gTrains[static_cast<std::size_t>(c.channel)];
  const auto period = static_cast<rtos_sim::Time>(std::llround(1e6 / c.a));
  // 50 Hz gives a period of 20000 us, 10000 high and 10000 low. Each half lasts at least 1 us, so
  // shorter periods are stretched to 2 us.
  t.highUs = period / 2 > 0 ? period / 2 : 1;
  t.lowUs = period > t.highUs ? period - t.highUs : 1;
  t.left = c.count;
  t.highCounts = channelCounts({.current = false, .value = c.b});
  pulseStep(c.channel, true);
}

// Puts the lasting inputs on the HAL stand-in.
void applyInputs() {
  const auto s = slots();
  for (std::size_t d = 0; d < s.size(); ++d) {
    s[d].device->nackAlways(gIn.nack[d]);
    hal_sim::attachI2c(s[d].bus, s[d].address, gIn.missing[d] ? nullptr : s[d].device);
  }
  hal_sim::setI2cBusStuck(2, gIn.bus2Stuck);
  hal_sim::setI2cBusStuck(3, gIn.bus3Stuck);
  hal_sim::setAdcStalled(gIn.adcStall);
  gTemp.setTemperature(gIn.tempC);
  gPower.setSupply(gIn.supplyMv, gIn.supplyMa);
  hal_sim::setMcuTemperature(gIn.mcuC);
  for (int ch = 0; ch < kChannels; ++ch) {
    // A running train keeps its channel; otherwise a command for another input would flatten the
    // pulse in progress.
    if (gTrains[static_cast<std::size_t>(ch)].next == 0)
      setChannelCounts(ch, channelCounts(gIn.io[static_cast<std::size_t>(ch)]));
  }
}

}  // namespace

void attach(const Inputs& in) {
  for (int ch = 0; ch < kChannels; ++ch) stopTrain(ch);
  // Assigning in place keeps the addresses that slots() hands out, but clears the power callback
  // along with the registers and faults, so setPowered must follow.
  gTemp = TempSensor{};
  gPower = PowerMonitor{};
  gAccel = Accelerometer{};
  for (const Slot& s : slots()) s.device->setPowered(sensorsPowered);
  gIn = in;
  applyInputs();
}

void detach() {
  for (int ch = 0; ch < kChannels; ++ch) stopTrain(ch);
  for (const Slot& s : slots()) hal_sim::attachI2c(s.bus, s.address, nullptr);
}

bool command(std::string_view line, std::string* error) {
  Command c;
  if (!parseCommand(line, &c, error)) return false;
  if (c.kind == Command::Kind::IoPulse) {
    // Stores 0 V for the channel, the level the train ends on, so a later applyInputs agrees with
    // it.
    gIn.apply(c);
    startTrain(c);
    return true;
  }
  // Has to come before applyInputs, which would skip the channel while its train is running.
  if (c.kind == Command::Kind::IoLevel || c.kind == Command::Kind::IoCurrent) stopTrain(c.channel);
  if (c.kind == Command::Kind::Nack && c.count != 0) {
    slots()[static_cast<std::size_t>(c.device)].device->nackNext(c.count);
    return true;
  }
  gIn.apply(c);
  applyInputs();
  return true;
}

void attachToBoard() {
  Inputs in;
  std::string error;
  if (!loadInputs(board::stateDir(), &in, &error))
    board::stateFileFailed(inputsPath(board::stateDir()) + ": " + error);
  attach(in);
  for (const char* name : kInputNames) {
    // The handler receives the text after the first word, so the name is put back: "io" and "2
    // level 5.5" make one full command line.
    board::registerFault(name, [name](std::string_view args) {
      std::string why;
      if (!command(std::string(name) + " " + std::string(args), &why))
        board::note(std::string(name) + ": " + why);
    });
  }
}

TempSensor& tempSensor() {
  return gTemp;
}
PowerMonitor& powerMonitor() {
  return gPower;
}
Accelerometer& accelerometer() {
  return gAccel;
}
const Inputs& inputs() {
  return gIn;
}

}  // namespace sim::sensors
