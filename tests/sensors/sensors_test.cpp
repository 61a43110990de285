// The on-board sensors and the channel inputs, in-process on the virtual
// clock: the MCU side is the HAL stand-in as the firmware calls it, the
// other side the commands the world sends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "hal_sim.h"
#include "rtos_sim.h"
#include "sensors_board.h"
#include "stm32l4xx_hal.h"

namespace {

using namespace sim::sensors;

constexpr std::uint16_t kTemp = 0x48 << 1, kPower = 0x40 << 1, kAccel = 0x4C << 1;
// ADC channel numbers of the inputs "io 1" to "io 4", so index 0 is input 1.
constexpr int kIoAdc[4] = {12, 13, 14, 15};

// Gives each test a fresh board with the sensors attached and powered. Tests change the world with
// run() and look at the result through HAL calls, as firmware would.
class Sensors : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clock and HAL are reset before the sensors attach, so that nothing from the test before
    // reaches this one.
    rtos_sim::reset();
    hal_sim::resetForTest();
    hal_sim::setGpioSink(nullptr);
    attach(Inputs{});
    i2c2.Instance = I2C2;
    i2c3.Instance = I2C3;
    ASSERT_EQ(HAL_I2C_Init(&i2c2), HAL_OK);
    ASSERT_EQ(HAL_I2C_Init(&i2c3), HAL_OK);
    GPIO_InitTypeDef init{};
    init.Pin = GPIO_PIN_15;
    init.Mode = GPIO_MODE_OUTPUT_PP;
    // The pin is high, sensors off, before it becomes an output. The power(true) below is then a
    // real switch-on.
    HAL_GPIO_WritePin(GPIOE, GPIO_PIN_15, GPIO_PIN_SET);
    HAL_GPIO_Init(GPIOE, &init);
    power(true);
  }
  void TearDown() override { detach(); }

  // The sensor supply is switched by a low level, hence the reset state for on.
  void power(bool on) { HAL_GPIO_WritePin(GPIOE, GPIO_PIN_15, on ? GPIO_PIN_RESET : GPIO_PIN_SET); }
  // A refused command marks the test failed, but the assertion returns only from this helper, so
  // the test body goes on.
  void run(std::string_view line) {
    std::string error;
    ASSERT_TRUE(command(line, &error)) << line << ": " << error;
  }
  HAL_StatusTypeDef writeBytes(I2C_HandleTypeDef* bus, std::uint16_t addr,
                               std::vector<std::uint8_t> bytes) {
    return HAL_I2C_Master_Transmit(bus, addr, bytes.data(),
                                   static_cast<std::uint16_t>(bytes.size()), 1000);
  }
  // A register read as the sensor task makes it: the pointer, then the bytes.
  std::vector<std::uint8_t> readReg(I2C_HandleTypeDef* bus, std::uint16_t addr, std::uint8_t reg,
                                    std::size_t n, HAL_StatusTypeDef* st = nullptr) {
    // The filler makes bytes that no transfer wrote stand out from a register that reads 0.
    std::vector<std::uint8_t> out(n, 0xEE);
    HAL_StatusTypeDef s = writeBytes(bus, addr, {reg});
    // No read follows a refused pointer write, so the status and the bus error code belong to the
    // first failure.
    if (s == HAL_OK)
      s = HAL_I2C_Master_Receive(bus, addr, out.data(), static_cast<std::uint16_t>(n), 1000);
    if (st) *st = s;
    return out;
  }
  // Registers arrive high byte first: 0x19, 0x00 becomes 0x1900. After a failed pointer write the
  // filler comes back as 0xEEEE, besides the failure noted here.
  std::uint16_t reg16(I2C_HandleTypeDef* bus, std::uint16_t addr, std::uint8_t reg) {
    HAL_StatusTypeDef st;
    auto b = readReg(bus, addr, reg, 2, &st);
    EXPECT_EQ(st, HAL_OK) << "register " << int(reg);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
  // Calibration 0x0441 first, then configuration 0x47BF, the same values the probe firmware
  // writes. Without the calibration, current and power read 0.
  void setUpPowerMonitor() {
    ASSERT_EQ(writeBytes(&i2c3, kPower, {0x05, 0x04, 0x41}), HAL_OK);
    ASSERT_EQ(writeBytes(&i2c3, kPower, {0x00, 0x47, 0xBF}), HAL_OK);
  }

  I2C_HandleTypeDef i2c2{}, i2c3{};
};

// The presence tests and set-up writes the terminal makes, answered as a
// fitted board answers them.
TEST_F(Sensors, PresenceTestsAndSetUpPass) {
  ASSERT_EQ(writeBytes(&i2c2, kTemp, {0x01, 0x60}), HAL_OK);
  std::uint8_t b = 0;
  // The write above left the pointer on register 1, so a bare receive gives the configuration's
  // first byte.
  ASSERT_EQ(HAL_I2C_Master_Receive(&i2c2, kTemp, &b, 1, 1000), HAL_OK);
  EXPECT_EQ(b, 0x60);

  EXPECT_EQ(reg16(&i2c3, kPower, 0x00), 0x4127) << "reset configuration";
  setUpPowerMonitor();
  EXPECT_EQ(reg16(&i2c3, kPower, 0x00), 0x47BF) << "already set up: still passes";
  EXPECT_EQ(reg16(&i2c3, kPower, 0x05), 0x0441);
  EXPECT_EQ(reg16(&i2c3, kPower, 0xFE), 0x5449);

  EXPECT_EQ(readReg(&i2c2, kAccel, 0x18, 1)[0], 0xA4);
  EXPECT_EQ(HAL_I2C_IsDeviceReady(&i2c2, kAccel, 1, 100), HAL_OK);
  EXPECT_NE(HAL_I2C_IsDeviceReady(&i2c2, 0x49 << 1, 1, 100), HAL_OK) << "nobody at 0x49";
}

TEST_F(Sensors, TemperatureRegisterFollowsTheSetTemperatureAtTheConfiguredResolution) {
  struct Case {
    double celsius;
    std::uint8_t config;
    std::uint16_t reg;
  };
  constexpr Case kCases[] = {
      {-0.5, 0x60, 0xFF80},  {25.0, 0x60, 0x1900},  {25.3, 0x60, 0x1950},  // 12 bits: 1/16 C
      {25.3, 0x00, 0x1980},  // 9 bits at power-up: 0.5 C steps
      {-40.0, 0x60, 0xD800}, {125.0, 0x60, 0x7D00}, {1.125, 0x40, 0x0120},  // 11 bits: 1/8 C
  };
  for (const Case& c : kCases) {
    run("sensor temp " + std::to_string(c.celsius));
    ASSERT_EQ(writeBytes(&i2c2, kTemp, {0x01, c.config}), HAL_OK);
    EXPECT_EQ(reg16(&i2c2, kTemp, 0x00), c.reg) << c.celsius << " C, config " << int(c.config);
  }
  // Shutdown holds the last conversion.
  run("sensor temp 20");
  // 0x61 is the 12-bit setting with the shutdown bit added. The register must keep 20 * 256 =
  // 0x1400 although the world then moves to 30 C.
  ASSERT_EQ(writeBytes(&i2c2, kTemp, {0x01, 0x61}), HAL_OK);
  run("sensor temp 30");
  EXPECT_EQ(reg16(&i2c2, kTemp, 0x00), 0x1400);
  EXPECT_NE(writeBytes(&i2c2, kTemp, {0x00, 0x12, 0x34}), HAL_OK) << "temperature is read only";
  EXPECT_NE(writeBytes(&i2c2, kTemp, {0x07}), HAL_OK) << "no such register";
}

TEST_F(Sensors, PowerMonitorScalesBusVoltageCurrentAndPowerByItsCalibration) {
  // Millivolts, then milliamps. The counts below follow from them: 12000 / 1.25 = 9600, 500 / 0.1
  // = 5000 and 6000 mW / 2.5 = 2400.
  run("sensor supply 12000 500");
  EXPECT_EQ(reg16(&i2c3, kPower, 0x04), 0) << "no current before a calibration";
  EXPECT_EQ(reg16(&i2c3, kPower, 0x03), 0);
  setUpPowerMonitor();
  EXPECT_EQ(reg16(&i2c3, kPower, 0x02), 9600) << "1.25 mV per count";
  EXPECT_EQ(reg16(&i2c3, kPower, 0x04), 5000) << "100 uA per count";
  EXPECT_EQ(reg16(&i2c3, kPower, 0x03), 2400) << "2.5 mW per count: 6 W";
  // A small current flowing back reads as a small negative number.
  run("sensor supply 11000 -5");
  // Read as signed, since -5 mA at 100 uA per count is -50, which the register holds as 0xFFCE.
  EXPECT_EQ(static_cast<std::int16_t>(reg16(&i2c3, kPower, 0x04)), -50);
  // 11 V times 5 mA is 55 mW, and 55 / 2.5 = 22. The sign shows only in the current and shunt
  // registers.
  EXPECT_EQ(reg16(&i2c3, kPower, 0x03), 22) << "power is a magnitude";
  // -0.235 mV at -5 mA means a shunt of 0.047 ohm. At 2.5 uV per count that is -94.
  EXPECT_EQ(static_cast<std::int16_t>(reg16(&i2c3, kPower, 0x01)), -94) << "-0.235 mV";
  // Power-down mode holds the last conversion; the reset bit brings the
  // defaults back.
  ASSERT_EQ(writeBytes(&i2c3, kPower, {0x00, 0x47, 0xB8}), HAL_OK);
  run("sensor supply 5000 100");
  // Still 11000 / 1.25 from before the power-down; the new 5 V would read 4000.
  EXPECT_EQ(reg16(&i2c3, kPower, 0x02), 8800);
  // The top configuration bit resets the calibration as well, so current and power need a new
  // set-up afterwards.
  ASSERT_EQ(writeBytes(&i2c3, kPower, {0x00, 0x80, 0x00}), HAL_OK);
  EXPECT_EQ(reg16(&i2c3, kPower, 0x00), 0x4127);
  EXPECT_EQ(reg16(&i2c3, kPower, 0x05), 0);
  EXPECT_NE(writeBytes(&i2c3, kPower, {0x02, 0x00, 0x00}), HAL_OK) << "bus voltage is read only";
}

TEST_F(Sensors, SwitchedOffSensorsDoNotAnswerAndStartAfreshWhenPowered) {
  ASSERT_EQ(writeBytes(&i2c2, kTemp, {0x01, 0x60}), HAL_OK);
  setUpPowerMonitor();
  power(false);
  EXPECT_EQ(writeBytes(&i2c2, kTemp, {0x01}), HAL_ERROR);
  // AF is the missing acknowledge: an unpowered sensor looks like an empty address, not like a
  // time-out.
  EXPECT_EQ(HAL_I2C_GetError(&i2c2), HAL_I2C_ERROR_AF);
  EXPECT_EQ(writeBytes(&i2c3, kPower, {0x00}), HAL_ERROR);
  EXPECT_EQ(writeBytes(&i2c2, kAccel, {0x18}), HAL_ERROR);
  power(true);
  // The 0x60 written before the switch-off is gone, so firmware has to set the sensors up again
  // after each power cycle.
  EXPECT_EQ(readReg(&i2c2, kTemp, 0x01, 1)[0], 0x00) << "configuration back to its reset value";
  EXPECT_EQ(reg16(&i2c3, kPower, 0x00), 0x4127);
}

TEST_F(Sensors, FaultsNackMissingAndStuckBus) {
  HAL_StatusTypeDef st;
  // A counted NACK: that many transfers fail, then the device answers.
  run("sensor fault temp-nack 2");
  // Each of these is a single transfer, so the first two use up the count of 2 and the third gets
  // through.
  EXPECT_EQ(writeBytes(&i2c2, kTemp, {0x00}), HAL_ERROR);
  EXPECT_EQ(writeBytes(&i2c2, kTemp, {0x00}), HAL_ERROR);
  EXPECT_EQ(writeBytes(&i2c2, kTemp, {0x00}), HAL_OK);
  // NACK until cleared, on one device only.
  run("sensor fault power-nack");
  readReg(&i2c3, kPower, 0x00, 2, &st);
  EXPECT_EQ(st, HAL_ERROR);
  EXPECT_EQ(HAL_I2C_GetError(&i2c3), HAL_I2C_ERROR_AF);
  EXPECT_EQ(readReg(&i2c2, kAccel, 0x18, 1)[0], 0xA4);
  // Missing: nobody at the address.
  run("sensor fault accel-missing");
  EXPECT_NE(HAL_I2C_IsDeviceReady(&i2c2, kAccel, 1, 100), HAL_OK);
  // A stuck bus: the transfer waits out the busy time-out and fails.
  run("sensor fault bus2-stuck");
  // The clock is virtual, so the time spent waiting shows as the difference between two readings
  // of it.
  const rtos_sim::Time before = rtos_sim::now();
  EXPECT_EQ(writeBytes(&i2c2, kTemp, {0x00}), HAL_ERROR);
  EXPECT_EQ(HAL_I2C_GetError(&i2c2), HAL_I2C_ERROR_TIMEOUT);
  EXPECT_GE(rtos_sim::now() - before, 25 * rtos_sim::kUsPerTick);
  // The handle is ready again after the time-out, so later transfers need no new init.
  EXPECT_EQ(HAL_I2C_GetState(&i2c2), HAL_I2C_STATE_READY);
  // Clears all the faults set above at once: the stuck bus, the refusing power monitor and the
  // missing accelerometer, as the three reads show.
  run("sensor fault none");
  EXPECT_EQ(writeBytes(&i2c2, kTemp, {0x00}), HAL_OK);
  EXPECT_EQ(reg16(&i2c3, kPower, 0x00), 0x4127);
  EXPECT_EQ(readReg(&i2c2, kAccel, 0x18, 1)[0], 0xA4);
}

// The die temperature read back with the firmware's conversion: the
// calibration readings taken at 3.0 V, the samples at 0.5 mV per count.
TEST_F(Sensors, McuTemperatureReadsBackThroughTheFirmwareConversion) {
  ADC_HandleTypeDef adc{};
  adc.Instance = ADC1;
  // One channel and one conversion per start, so the loop below starts the ADC anew for each
  // temperature.
  adc.Init.ScanConvMode = ADC_SCAN_DISABLE;
  adc.Init.NbrOfConversion = 1;
  ASSERT_EQ(HAL_ADC_Init(&adc), HAL_OK);
  ADC_ChannelConfTypeDef ch{};
  ch.Channel = ADC_CHANNEL_TEMPSENSOR;
  ch.Rank = 1;
  ASSERT_EQ(HAL_ADC_ConfigChannel(&adc, &ch), HAL_OK);
  // Volts at the first calibration point, 30 C. The factor 0.01 in the slope spreads the
  // difference between the two calibration readings over 100 degrees, giving volts per degree.
  const double v30 = *TEMPSENSOR_CAL1_ADDR * 3.0 / 4095;
  const double slope = (*TEMPSENSOR_CAL2_ADDR * 3.0 / 4095 - v30) * 0.01;
  for (double celsius : {-20.0, 0.0, 25.0, 30.0, 85.0, 105.0}) {
    run("sensor mcu " + std::to_string(celsius));
    ASSERT_EQ(HAL_ADC_Start(&adc), HAL_OK);
    ASSERT_EQ(HAL_ADC_PollForConversion(&adc, 10), HAL_OK);
    const double sample = HAL_ADC_GetValue(&adc);
    // A count is worth about 0.2 C, as the board test's 1490 at 25 C and 1515 at 30 C show. The
    // tolerance has to leave room for rounding to whole counts.
    EXPECT_NEAR((sample * 0.0005 - v30) / slope + 30, celsius, 0.25);
  }
  // A stalled converter: the poll waits out its time-out.
  run("sensor fault adc-stall");
  // The stall does not show at the start, which still succeeds; only the poll's time-out tells of
  // it.
  ASSERT_EQ(HAL_ADC_Start(&adc), HAL_OK);
  const rtos_sim::Time before = rtos_sim::now();
  EXPECT_EQ(HAL_ADC_PollForConversion(&adc, 5), HAL_TIMEOUT);
  EXPECT_GE(rtos_sim::now() - before, 5 * rtos_sim::kUsPerTick);
}

TEST_F(Sensors, ChannelLevelsCurrentsAndPulseTrains) {
  run("io 1 level 5.0");
  run("io 2 current 10");
  run("io 3 level 25");
  EXPECT_EQ(hal_sim::adcLevel(kIoAdc[0]), 990) << "198 counts per volt";
  EXPECT_EQ(hal_sim::adcLevel(kIoAdc[1]), 2000) << "200 counts per mA";
  // 25 V would be 25 * 198 = 4950, so the reading stops at the 12-bit maximum.
  EXPECT_EQ(hal_sim::adcLevel(kIoAdc[2]), 4095) << "beyond full scale";
  EXPECT_EQ(hal_sim::adcLevel(kIoAdc[3]), 0);

  // Three pulses at 50 Hz to 12 V: 10 ms high, 10 ms low, sampled every ms.
  run("io 4 pulse 3 50");
  // Half a tick off the edges, each 10 ms phase holds exactly ten samples, so the count of high
  // milliseconds does not hang on which comes first, edge or sample.
  rtos_sim::runFor(rtos_sim::kUsPerTick / 2);  // samples between the edges
  int rising = 0, highMs = 0;
  bool was = false;
  for (int ms = 0; ms < 100; ++ms) {
    // 12 V * 198 counts per volt = 2376.
    const bool high = hal_sim::adcLevel(kIoAdc[3]) == 2376;
    if (high && !was) ++rising;
    highMs += high;
    was = high;
    rtos_sim::runFor(rtos_sim::kUsPerTick);
  }
  EXPECT_EQ(rising, 3);
  EXPECT_EQ(highMs, 30);
  EXPECT_EQ(hal_sim::adcLevel(kIoAdc[3]), 0) << "the train ends low";
  // A new level stops a train in progress.
  run("io 4 pulse 100 10 5");
  run("io 4 level 1");
  rtos_sim::runFor(200 * rtos_sim::kUsPerTick);
  EXPECT_EQ(hal_sim::adcLevel(kIoAdc[3]), 198);
}

TEST(SensorInputs, StateFileKeepsTheLastingSettingsForTheNextBoot) {
  // mkdtemp writes the final name into this array, so it cannot be a string constant.
  char tmpl[] = "/tmp/sensors-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Inputs in;
  std::string error;
  ASSERT_TRUE(loadInputs(dir, &in, &error)) << "a new board: defaults";
  // The settings are compared in their text form, which covers them in one check.
  EXPECT_EQ(in.text(), Inputs{}.text());
  for (const char* line :
       {"io 2 current 4.5", "io 3 pulse 5 10", "sensor temp -12.25", "sensor supply 24000 -20",
        "sensor fault power-missing", "sensor fault temp-nack 4", "sensor fault bus3-stuck"}) {
    // Settings take two steps: parsing checks the line and fills the command, and apply() puts it
    // into the inputs. Lasting and passing settings are mixed here, so that the reload shows which
    // ones are kept.
    Command c;
    ASSERT_TRUE(parseCommand(line, &c, &error)) << line << ": " << error;
    in.apply(c);
  }
  ASSERT_TRUE(saveInputs(dir, in, &error)) << error;
  Inputs back;
  ASSERT_TRUE(loadInputs(dir, &back, &error)) << error;
  EXPECT_EQ(back.text(), in.text());
  // Indices start at 0: io[1] is "io 2", while missing[1] is the power monitor and nack[0] the
  // temperature sensor.
  EXPECT_TRUE(back.io[1].current);
  EXPECT_EQ(back.io[2].value, 0) << "a pulse train leaves its channel low";
  EXPECT_TRUE(back.missing[1]);
  EXPECT_FALSE(back.nack[0]) << "a counted NACK does not outlive the board";
  EXPECT_TRUE(back.bus3Stuck);
  std::filesystem::remove_all(dir);
}

TEST(SensorInputs, BadCommandsAreRefusedWithTheReason) {
  // Wrong counts of arguments, unknown words and values out of range. The 31 V level is refused
  // where the board test's 30 is taken. "nan" needs its own case because it parses as a number but
  // compares false against both ends of a range.
  constexpr const char* kBad[] = {
      "io 0 level 1",
      "io 5 level 1",
      "io 1 level -1",
      "io 1 level 31",
      "io 1 level",
      "io 1 level 1 2",
      "io 1 current 26",
      "io 1 pulse 0 10",
      "io 1 pulse 10 0",
      "io 1 pulse 10 2000",
      "io 1 pulse 10 10 99",
      "io 1 volts 3",
      "io x level 1",
      "sensor temp",
      "sensor temp hot",
      "sensor temp 200",
      "sensor temp nan",
      "sensor supply 12000",
      "sensor supply -1 10",
      "sensor supply 12000 5000",
      "sensor fault",
      "sensor fault smoke",
      "sensor fault temp-nack 0",
      "sensor fault none 3",
      "sensor fault bus2-stuck 1",
      "sensor humidity 50",
      "io",
  };
  for (const char* line : kBad) {
    Command c;
    // Fresh for each line, so a reason left from the line before cannot pass the check.
    std::string error;
    EXPECT_FALSE(parseCommand(line, &c, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
  Inputs in;
  std::string error;
  // A pulse train is a valid command but no lasting setting, so text that holds one is refused,
  // and the reason names its line.
  EXPECT_FALSE(in.parseText("sensor temp 20\nio 1 pulse 3 10\n", &error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

}  // namespace
