// The on-board I2C sensors: the wire the MCU sees (hal_sim::I2cDevice) and
// the controls a test or the world sets (the quantities they measure, their
// faults). Each answers only while its supply is on; at each power-up its
// registers start from their reset values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "hal_sim.h"

namespace sim::sensors {

// What every sensor shares: the supply, NACK faults and the register
// pointer write that begins each access.
class SensorDevice : public hal_sim::I2cDevice {
 public:
  bool write(const std::uint8_t* data, std::size_t len) final;
  bool read(std::uint8_t* data, std::size_t len) final;

  // Whether the supply is on (checked at each transfer); none: always on.
  void setPowered(std::function<bool()> powered) { powered_ = std::move(powered); }
  // The next `n` transfers (address phases) are not acknowledged.
  void nackNext(unsigned n) { nackCount_ = n; }
  // No transfer is acknowledged until cleared.
  void nackAlways(bool on) { nackAlways_ = on; }

 protected:
  virtual void powerOnReset() = 0;
  // A write of at least one byte (the register pointer first); false NACKs.
  virtual bool onWrite(const std::uint8_t* data, std::size_t len) = 0;
  virtual void onRead(std::uint8_t* data, std::size_t len) = 0;

 private:
  bool answers();

  std::function<bool()> powered_;
  bool wasPowered_ = false;
  unsigned nackCount_ = 0;
  bool nackAlways_ = false;
};

// AT30TS75-class temperature sensor: pointer 0 temperature (read only),
// 1 configuration (one byte, the upper half of the 16-bit register: bits 6-5
// resolution 9-12 bits, bit 0 shutdown), 2 low limit, 3 high limit. The
// temperature register is two's complement, 1/256 C per count, the bits
// below the resolution zero. Other pointers are not acknowledged.
class TempSensor final : public SensorDevice {
 public:
  TempSensor() { powerOnReset(); }
  void setTemperature(double celsius) { celsius_ = celsius; }
  double temperature() const { return celsius_; }
  // The register as a read would give it now.
  std::uint16_t temperatureRegister() const;
  std::uint8_t configuration() const { return config_; }

 private:
  void powerOnReset() override;
  bool onWrite(const std::uint8_t* data, std::size_t len) override;
  void onRead(std::uint8_t* data, std::size_t len) override;
  std::uint16_t convert() const;

  double celsius_ = 25.0;
  std::uint8_t pointer_ = 0;
  std::uint8_t config_ = 0;
  std::uint16_t low_ = 0, high_ = 0;
  std::uint16_t held_ = 0;  // the last conversion before shutdown
};

// INA230-class power monitor with its shunt on the board: registers 0
// configuration (reset 0x4127), 1 shunt voltage (2.5 uV), 2 bus voltage
// (1.25 mV), 3 power, 4 current (both 0 until a calibration is written;
// current = shunt x calibration / 2048, signed; power = |current| x bus /
// 20000), 5 calibration, 6 mask/enable, 7 alert limit, 0xFE manufacturer id
// 0x5449, 0xFF die id 0x2260. Registers are big-endian 16-bit; a read goes
// on with the same register. Operating mode (configuration bits 2-0): the
// shunt and bus measurements follow the supply only where their bit and the
// continuous bit are set; otherwise they hold the last conversion (one is
// made at each configuration write). Bit 15 resets every register.
class PowerMonitor final : public SensorDevice {
 public:
  // The shunt resistor that makes the calibration 0x0441 give 100 uA per
  // current count: 0.00512 / (100 uA x 0x0441) ohm.
  static constexpr double kShuntOhms = 0.00512 / (100e-6 * 0x0441);

  PowerMonitor() { powerOnReset(); }
  // The supply the terminal draws: bus voltage and current through the shunt
  // (negative: current flowing back).
  void setSupply(double millivolts, double milliamps);
  double millivolts() const { return mv_; }
  double milliamps() const { return ma_; }
  std::uint16_t reg(std::uint8_t pointer) const;

 private:
  struct Conversion {
    double shunt = 0;  // in register counts, unrounded
    std::uint16_t bus = 0;
  };
  void powerOnReset() override;
  bool onWrite(const std::uint8_t* data, std::size_t len) override;
  void onRead(std::uint8_t* data, std::size_t len) override;
  Conversion live() const;
  Conversion now() const;

  double mv_ = 12000.0, ma_ = 150.0;
  std::uint8_t pointer_ = 0;
  std::uint16_t config_ = 0, cal_ = 0, mask_ = 0, alert_ = 0;
  Conversion held_;
};

// The accelerometer as far as the terminal uses it: a register file with
// auto-incrementing pointer whose chip-id register 0x18 reads 0xA4.
class Accelerometer final : public SensorDevice {
 public:
  static constexpr std::uint8_t kChipIdRegister = 0x18;
  static constexpr std::uint8_t kChipId = 0xA4;
  Accelerometer() { powerOnReset(); }

 private:
  void powerOnReset() override;
  bool onWrite(const std::uint8_t* data, std::size_t len) override;
  void onRead(std::uint8_t* data, std::size_t len) override;

  std::uint8_t pointer_ = 0;
  std::array<std::uint8_t, 256> regs_{};
};

}  // namespace sim::sensors
