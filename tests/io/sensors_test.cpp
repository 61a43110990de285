// The sensor task against register-level fakes of the three devices:
// presence tests, the conversions, the power switch, devices missing or
// failing, and the self-test section.
#include <json-c/json.h>

#include <array>
#include <map>
#include <string>

#include "io/Tavik-I2C-Sensors.h"
#include "io_rig.h"

namespace {

using io_fakes::config;

// A device with 8- or 16-bit registers behind a pointer register, as the
// temperature sensor, the power monitor and the accelerometer have. A write
// sets the pointer and writes any data bytes to the register; a read returns
// the pointed register, high byte first.
class RegisterDevice : public hal_sim::I2cDevice {
 public:
  explicit RegisterDevice(unsigned width) : width_(width) {}
  bool write(const std::uint8_t* data, std::size_t len) override {
    if (nack || len == 0) return false;
    pointer_ = data[0];
    if (len > 1) {
      uint16_t v = 0;
      for (std::size_t i = 1; i < len; ++i) v = static_cast<uint16_t>((v << 8) | data[i]);
      regs[pointer_] = v;
      writes.push_back({pointer_, v});
    }
    return true;
  }
  bool read(std::uint8_t* data, std::size_t len) override {
    if (nack) return false;
    const uint16_t v = regs[pointer_];
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned shift = (width_ == 2 ? 8 : 0) - 8 * static_cast<unsigned>(i);
      data[i] = i < width_ ? static_cast<uint8_t>(v >> shift) : 0;
    }
    return true;
  }
  std::map<uint8_t, uint16_t> regs;
  std::vector<std::pair<uint8_t, uint16_t>> writes;
  bool nack = false;

 private:
  unsigned width_;
  uint8_t pointer_ = 0;
};

// The temperature sensor's configuration register is 8 bits, its
// temperature register 16.
class TempSensor : public RegisterDevice {
 public:
  TempSensor() : RegisterDevice(2) {}
  bool read(std::uint8_t* data, std::size_t len) override {
    if (nack) return false;
    if (len == 1) {
      data[0] = static_cast<uint8_t>(regs[0x01]);
      return true;
    }
    return RegisterDevice::read(data, len);
  }
};

class Sensors : public IoRig {
 protected:
  void SetUp() override {
    IoRig::SetUp();
    pm.regs[0x00] = 0x4127;  // power-on configuration
    accel.regs[0x18] = 0xA4;
  }
  void TearDown() override {
    i2cSensorsDeinit();
    for (auto [bus, addr] : {std::pair{2, 0x48}, {3, 0x40}, {2, 0x4C}}) hal_sim::attachI2c(bus, addr, nullptr);
  }
  void attachAll() {
    hal_sim::attachI2c(2, 0x48, &temp);
    hal_sim::attachI2c(3, 0x40, &pm);
    hal_sim::attachI2c(2, 0x4C, &accel);
  }
  void start() { i2cSensorsInit(&hi2c2); }
  static std::string selfTest() {
    json_object* report = json_object_new_object();
    i2cSensorsSelfTest(report);
    std::string text = json_object_to_json_string_ext(report, JSON_C_TO_STRING_PLAIN);
    json_object_put(report);
    return text;
  }
  TempSensor temp;
  RegisterDevice pm{2};
  RegisterDevice accel{1};
};

struct TempCase {
  uint16_t reg;
  float celsius;
};
constexpr TempCase kTempCases[] = {{0xFF80, -0.5f}, {0x1900, 25.0f}, {0x0000, 0.0f}, {0xE700, -25.0f}};

TEST_F(Sensors, ReadingsReachTheGettersOnceASecond) {
  attachAll();
  pm.regs[0x02] = 9600;
  pm.regs[0x03] = 100;
  pm.regs[0x04] = 250;
  start();
  for (const TempCase& c : kTempCases) {
    temp.regs[0x00] = c.reg;
    runMs(1000);
    EXPECT_FLOAT_EQ(i2cSensorsGetTemperature(), c.celsius) << std::hex << c.reg;
  }
  EXPECT_EQ(i2cSensorsGetVoltage(), 12000u);
  EXPECT_EQ(i2cSensorsGetPower(), 250u);
  EXPECT_EQ(i2cSensorsGetCurrent(), 25000);
  // Set-up written: temperature configuration, power monitor calibration
  // and configuration.
  EXPECT_EQ(temp.regs[0x01], 0x60);
  EXPECT_EQ(pm.regs[0x05], 0x0441);
  EXPECT_EQ(pm.regs[0x00], 0x47BF);
  EXPECT_EQ(selfTest(),
            "{\"Sensors\":{\"IC2\":true,\"Voltage\":12000,\"Current\":25000,\"Power\":250,"
            "\"IC13\":true,\"Temperature\":-25.0,\"IC14\":true,\"Accel\":0}}");
}

// The current register is two's complement: -10 counts is -1 mA, not 6.5 A.
TEST_F(Sensors, ANegativeCurrentReadsNegative) {
  attachAll();
  pm.regs[0x04] = 0xFFF6;
  start();
  runMs(1100);
  EXPECT_EQ(i2cSensorsGetCurrent(), -1000);
}

TEST_F(Sensors, APowerMonitorAlreadySetUpIsPresent) {
  attachAll();
  pm.regs[0x00] = 0x47BF;
  start();
  runMs(100);
  EXPECT_EQ(i2cSensorsPowMonOk, 1);
}

TEST_F(Sensors, MissingAndNackingDevicesAreAbsent) {
  hal_sim::attachI2c(3, 0x40, &pm);
  temp.nack = true;
  hal_sim::attachI2c(2, 0x48, &temp);  // present on the bus but refusing
  pm.regs[0x00] = 0x1234;              // not a power monitor's configuration
  start();
  runMs(1100);
  EXPECT_EQ(i2cSensorsTempOk, 0);
  EXPECT_EQ(i2cSensorsPowMonOk, 0);
  EXPECT_EQ(i2cSensorsAccelOk, 0);
  EXPECT_EQ(bSensorsEnabled, 1);
  EXPECT_EQ(selfTest(),
            "{\"Sensors\":{\"IC2\":false,\"Voltage\":0,\"Current\":0,\"Power\":0,"
            "\"IC13\":false,\"Temperature\":0.0,\"IC14\":false,\"Accel\":0}}");
}

// A device that stops answering keeps its last value, and the value is
// shown as failed instead of as a fresh reading.
TEST_F(Sensors, AFailedReadIsReportedAsFailed) {
  attachAll();
  temp.regs[0x00] = 0x1900;
  pm.regs[0x02] = 9600;
  start();
  runMs(1100);
  ASSERT_EQ(i2cSensorsTempValid(), 1);
  temp.nack = true;
  pm.nack = true;
  runMs(1000);
  EXPECT_EQ(i2cSensorsTempValid(), 0);
  EXPECT_EQ(i2cSensorsPowerValid(), 0);
  EXPECT_FLOAT_EQ(i2cSensorsGetTemperature(), 25.0f);
  EXPECT_EQ(selfTest(),
            "{\"Sensors\":{\"IC2\":true,\"Voltage\":\"FAIL\",\"Current\":\"FAIL\",\"Power\":\"FAIL\","
            "\"IC13\":true,\"Temperature\":\"FAIL\",\"IC14\":true,\"Accel\":0}}");
  temp.nack = false;
  pm.nack = false;
  runMs(1000);
  EXPECT_EQ(i2cSensorsTempValid(), 1);
  EXPECT_EQ(i2cSensorsPowerValid(), 1);
}

// Power switch: port E pin 15, low powers the sensors.
TEST_F(Sensors, DisabledSensorsAreUnpoweredAndShowOff) {
  attachAll();
  start();
  runMs(100);
  EXPECT_FALSE(pin(kPortE, 15));
  config.sensorsEnabled = 0;
  io_fakes::raiseFlag(0x0010);
  runMs(1000);
  EXPECT_TRUE(pin(kPortE, 15));
  EXPECT_EQ(bSensorsEnabled, 0);
  EXPECT_EQ(selfTest(),
            "{\"Sensors\":{\"IC2\":\"OFF\",\"Voltage\":\"OFF\",\"Current\":\"OFF\",\"Power\":\"OFF\","
            "\"IC13\":\"OFF\",\"Temperature\":\"OFF\",\"IC14\":\"OFF\",\"Accel\":\"OFF\"}}");
  config.sensorsEnabled = 1;
  io_fakes::raiseFlag(0x0010);
  runMs(1000);
  EXPECT_FALSE(pin(kPortE, 15));
  EXPECT_EQ(i2cSensorsTempOk, 1);
}

TEST_F(Sensors, NoBusNoTask) {
  i2cSensorsInit(nullptr);
  EXPECT_EQ(io_fakes::registeredCount, 0u);
}

}  // namespace
