/*
 * Register models of the three I2C sensors behind one shared transfer gate. Both write and read
 * pass through answers(), which settles the supply, the power-up reset and the NACK faults before
 * a model's onWrite or onRead sees any data. The first byte of a write sets a register pointer
 * that stays for later reads. Measured quantities are kept in physical units and converted to
 * counts when needed, except while a shutdown or an operating mode holds an earlier conversion.
 */
#include "sensor_models.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sim::sensors {
namespace {

// Saturates rather than wraps: 40000.0 becomes 32767, where a bare cast would turn negative.
std::int16_t clampSigned(double v) {
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// Repeats high byte, low byte for as long as the master reads: three bytes of 0x1234 come out as
// 12 34 12.
void put16(std::uint8_t* data, std::size_t len, std::uint16_t v) {
  for (std::size_t i = 0; i < len; ++i)
    data[i] = static_cast<std::uint8_t>(i % 2 == 0 ? v >> 8 : v & 0xFFU);
}

std::uint16_t get16(const std::uint8_t* data) {
  return static_cast<std::uint16_t>(data[0] << 8 | data[1]);
}

}  // namespace

// ---- common ----

bool SensorDevice::answers() {
  if (powered_ && !powered_()) {
    wasPowered_ = false;
    return false;
  }
  // The reset happens at the first transfer that finds the supply on, and before the NACK checks,
  // so even a refused transfer leaves the registers at their reset values.
  if (!wasPowered_) {
    powerOnReset();
    wasPowered_ = true;
  }
  if (nackAlways_) return false;
  // Transfers refused above, for lack of supply or by nackAlways_, do not use up the count.
  if (nackCount_ > 0) {
    --nackCount_;
    return false;
  }
  return true;
}

bool SensorDevice::write(const std::uint8_t* data, std::size_t len) {
  if (!answers()) return false;
  // A zero-length write is an address probe: it is acknowledged here, so onWrite may read data[0]
  // unchecked.
  return len == 0 || onWrite(data, len);
}

bool SensorDevice::read(std::uint8_t* data, std::size_t len) {
  if (!answers()) return false;
  onRead(data, len);
  return true;
}

// ---- temperature sensor ----

void TempSensor::powerOnReset() {
  pointer_ = 0;
  config_ = 0;
  low_ = 0x4B00;   // 75 C
  high_ = 0x5000;  // 80 C
  held_ = convert();
}

std::uint16_t TempSensor::convert() const {
  const int bits = 9 + ((config_ >> 5) & 3);
  const double steps = std::ldexp(celsius_, bits - 8);
  const long raw = std::clamp(std::lround(steps), -(1L << (bits - 1)), (1L << (bits - 1)) - 1);
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(raw) << (16 - bits));
}

std::uint16_t TempSensor::temperatureRegister() const {
  return (config_ & 1U) ? held_ : convert();
}

bool TempSensor::onWrite(const std::uint8_t* data, std::size_t len) {
  if (data[0] > 3) return false;
  pointer_ = data[0];
  if (len == 1) return true;
  switch (pointer_) {
    case 0:
      return false;  // read only
    case 1: {
      const bool shutdownNow = (data[1] & 1U) && !(config_ & 1U);
      // Must precede the new config_, so that the held value has the resolution in force until
      // now. Rewriting the configuration during shutdown does not convert again.
      if (shutdownNow) held_ = convert();
      config_ = data[1];
      return true;
    }
    default:
      if (len < 3) return true;  // half a register: not taken
      (pointer_ == 2 ? low_ : high_) = get16(data + 1);
      return true;
  }
}

void TempSensor::onRead(std::uint8_t* data, std::size_t len) {
  switch (pointer_) {
    case 0:
      put16(data, len, temperatureRegister());
      break;
    case 1:
      put16(data, len, static_cast<std::uint16_t>(config_ << 8));
      break;
    default:
      put16(data, len, pointer_ == 2 ? low_ : high_);
      break;
  }
}

// ---- power monitor ----

void PowerMonitor::setSupply(double millivolts, double milliamps) {
  mv_ = millivolts;
  ma_ = milliamps;
}

void PowerMonitor::powerOnReset() {
  pointer_ = 0;
  config_ = 0x4127;
  cal_ = mask_ = alert_ = 0;
  // The supply quantities belong to the world and survive the reset; only the registers start
  // over.
  held_ = live();
}

PowerMonitor::Conversion PowerMonitor::live() const {
  Conversion c;
  c.shunt = ma_ / 1000.0 * kShuntOhms / 2.5e-6;
  c.bus = static_cast<std::uint16_t>(std::clamp(std::lround(mv_ / 1.25), 0L, 0x7FFFL));
  return c;
}

// Continuous modes follow the supply; a measurement switched off, or a
// triggered mode, holds the last conversion.
PowerMonitor::Conversion PowerMonitor::now() const {
  const bool continuous = (config_ & 4U) != 0;
  const Conversion l = live();
  Conversion c = held_;
  if (continuous && (config_ & 1U)) c.shunt = l.shunt;
  if (continuous && (config_ & 2U)) c.bus = l.bus;
  return c;
}

// With the default supply and calibration 0x0441, the bus reads 12000 / 1.25 = 9600, the current
// 1500 (150 mA at 100 uA) and the power 1500 x 9600 / 20000 = 720.
std::uint16_t PowerMonitor::reg(std::uint8_t pointer) const {
  const Conversion c = now();
  // The device scales the shunt voltage by the calibration at a finer
  // resolution than its shunt register shows.
  const std::int16_t current = cal_ == 0 ? 0 : clampSigned(c.shunt * cal_ / 2048.0);
  switch (pointer) {
    case 0x00:
      return config_;
    case 0x01:
      return static_cast<std::uint16_t>(clampSigned(c.shunt));
    case 0x02:
      return c.bus;
    case 0x03:
      // The power has no sign, hence the absolute value. The product is at most 32768 x 32767,
      // which fits a 32-bit long.
      return static_cast<std::uint16_t>(
          std::min<long>(0xFFFF, std::labs(current) * static_cast<long>(c.bus) / 20000));
    case 0x04:
      return static_cast<std::uint16_t>(current);
    case 0x05:
      return cal_;
    case 0x06:
      return mask_;
    case 0x07:
      return alert_;
    case 0xFE:
      return 0x5449;
    case 0xFF:
      return 0x2260;
    default:
      return 0;
  }
}

bool PowerMonitor::onWrite(const std::uint8_t* data, std::size_t len) {
  const std::uint8_t p = data[0];
  if (p > 0x07 && p != 0xFE && p != 0xFF) return false;
  pointer_ = p;
  if (len < 3) return true;  // the pointer alone (or half a register: not taken)
  const std::uint16_t v = get16(data + 1);
  switch (p) {
    case 0x00:
      if (v & 0x8000U) {
        powerOnReset();
        return true;
      }
      // Settles the readings under the old mode first, so a measurement that the new mode switches
      // off keeps its latest value.
      held_ = now();
      config_ = v;
      // A triggered mode converts once, now.
      if (!(config_ & 4U)) {
        const Conversion l = live();
        if (config_ & 1U) held_.shunt = l.shunt;
        if (config_ & 2U) held_.bus = l.bus;
      }
      return true;
    case 0x05:
      cal_ = v & 0x7FFFU;
      return true;
    case 0x06:
      mask_ = v;
      return true;
    case 0x07:
      alert_ = v;
      return true;
    default:
      return false;  // read-only register: the data byte is not acknowledged
  }
}

void PowerMonitor::onRead(std::uint8_t* data, std::size_t len) {
  put16(data, len, reg(pointer_));
}

// ---- accelerometer ----

void Accelerometer::powerOnReset() {
  pointer_ = 0;
  regs_.fill(0);
  regs_[kChipIdRegister] = kChipId;
}

bool Accelerometer::onWrite(const std::uint8_t* data, std::size_t len) {
  pointer_ = data[0];
  for (std::size_t i = 1; i < len; ++i) {
    // A write to the chip id is dropped, but the pointer still moves on. Being 8 bits wide, it
    // wraps from 0xFF to 0 and stays inside the 256 registers.
    if (pointer_ != kChipIdRegister) regs_[pointer_] = data[i];
    ++pointer_;
  }
  return true;
}

void Accelerometer::onRead(std::uint8_t* data, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) data[i] = regs_[pointer_++];
}

}  // namespace sim::sensors
