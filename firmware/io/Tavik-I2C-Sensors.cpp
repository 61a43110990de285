/*
 * Powers two I2C buses' sensors through one switch, checks which devices answer, and publishes
 * their readings for lock-free use by other tasks. A single task does the bus work: it applies the
 * sensors setting once at its start, then about once a second reads each device found present and
 * looks for a setting change. Presence flags are set during set-up and decide what gets read,
 * while separate read flags tell whether the latest read worked. The getters and the self-test
 * only look at these shared variables and never touch a bus.
 */
#include "Tavik-I2C-Sensors.h"

#include <initializer_list>

#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/task-map.h"
#include "main.h"

volatile float at30Temperature = 0.0f;
volatile uint32_t ina230BusVoltage = 0;
volatile int32_t ina230Current = 0;
volatile uint32_t ina230Power = 0;
volatile uint8_t i2cSensorsTempOk = 0;
volatile uint8_t i2cSensorsPowMonOk = 0;
volatile uint8_t i2cSensorsAccelOk = 0;
volatile uint8_t bSensorsEnabled = 0;

namespace {

// 8-bit bus addresses (7-bit 0x48, 0x40, 0x4C).
constexpr uint16_t kTempAddr = 0x90;
constexpr uint16_t kPowMonAddr = 0x80;
constexpr uint16_t kAccelAddr = 0x98;
// Applies to each transfer, so one unresponsive device can use up a whole read period; the task
// loop copes with the overrun.
constexpr uint32_t kXferTimeoutMs = 1000;
constexpr uint32_t kReadPeriodMs = 1000;
// Sensor power switch: low powers the sensors.
GPIO_TypeDef* const kPowerPort = GPIOE;
constexpr uint16_t kPowerPin = GPIO_PIN_15;

I2C_HandleTypeDef* sensorBus = nullptr;
osThreadId_t sensorTask = nullptr;
volatile uint8_t tempReadOk = 0;
volatile uint8_t powerReadOk = 0;

// The buffer limits a message to four bytes, register pointer included; the longest one sent here
// has three.
bool send(I2C_HandleTypeDef* bus, uint16_t addr, std::initializer_list<uint8_t> bytes) {
  uint8_t buf[4];
  uint16_t n = 0;
  for (uint8_t b : bytes) buf[n++] = b;
  return HAL_I2C_Master_Transmit(bus, addr, buf, n, kXferTimeoutMs) == HAL_OK;
}
bool receive(I2C_HandleTypeDef* bus, uint16_t addr, uint8_t* buf, uint16_t n) {
  return HAL_I2C_Master_Receive(bus, addr, buf, n, kXferTimeoutMs) == HAL_OK;
}
// A 16-bit register, big-endian: select it, then read two bytes.
bool readRegister(I2C_HandleTypeDef* bus, uint16_t addr, uint8_t reg, uint16_t* value) {
  uint8_t b[2] = {};
  // On failure *value is left untouched, so callers must check the result before using it.
  if (!send(bus, addr, {reg}) || !receive(bus, addr, b, 2)) return false;
  *value = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return true;
}

void powerSwitch(bool on) {
  HAL_GPIO_WritePin(kPowerPort, kPowerPin, on ? GPIO_PIN_RESET : GPIO_PIN_SET);
}

void initBus(I2C_HandleTypeDef* h, I2C_TypeDef* instance) {
  h->Instance = instance;
  h->Init.Timing = 0x00303D5B;  // 100 kHz
  h->Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
  h->Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
  h->Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
  h->Init.NoStretchMode = I2C_NOSTRETCH_DISABLE;
  (void)HAL_I2C_Init(h);
}

// Writes a configuration value and reads it back. The write leaves the device's pointer on that
// register, so the read needs no new select.
bool tempPresent() {
  uint8_t cfg = 0;
  if (!send(sensorBus, kTempAddr, {0x01, 0x60}) || !receive(sensorBus, kTempAddr, &cfg, 1) ||
      cfg != 0x60) {
    return false;
  }
  // Leave the pointer on the temperature register for the plain reads.
  return send(sensorBus, kTempAddr, {0x00});
}

bool powMonPresent() {
  uint8_t id[2] = {};
  if (!send(&hi2c3, kPowMonAddr, {0x00}) || !receive(&hi2c3, kPowMonAddr, id, 2)) return false;
  // Configuration register: its reset value 0x4127 or our set-up 0x47BF.
  if ((id[0] != 0x41 && id[0] != 0x47) || (id[1] != 0x27 && id[1] != 0xBF)) return false;
  // Calibration 0x0441 (100 uA per current count with the board's shunt),
  // then 64-sample averaging, continuous shunt and bus conversion.
  return send(&hi2c3, kPowMonAddr, {0x05, 0x04, 0x41}) &&
         send(&hi2c3, kPowMonAddr, {0x00, 0x47, 0xBF});
}

bool accelPresent() {
  uint8_t who = 0;
  return send(sensorBus, kAccelAddr, {0x18}) && receive(sensorBus, kAccelAddr, &who, 1) &&
         who == 0xA4;
}

void setUp() {
  powerSwitch(true);
  osDelay(15);
  initBus(sensorBus, I2C2);
  initBus(&hi2c3, I2C3);
  i2cSensorsTempOk = tempPresent() ? 1 : 0;
  i2cSensorsPowMonOk = powMonPresent() ? 1 : 0;
  i2cSensorsAccelOk = accelPresent() ? 1 : 0;
  tempReadOk = 0;
  powerReadOk = 0;
  // Set even when no device answered, so an absent device is looked for again only after the
  // setting has gone off and on.
  bSensorsEnabled = 1;
}

void switchOff() {
  (void)HAL_I2C_DeInit(sensorBus);
  powerSwitch(false);
  i2cSensorsTempOk = 0;
  i2cSensorsPowMonOk = 0;
  i2cSensorsAccelOk = 0;
  tempReadOk = 0;
  powerReadOk = 0;
  bSensorsEnabled = 0;
}

// Acts only when the setting differs from the present state, so a notification that changes
// nothing does not restart the sensors.
void applySetting() {
  const bool enabled = cfgutilsIsSensorsEnabled() != 0;
  if (enabled && !bSensorsEnabled) setUp();
  if (!enabled && bSensorsEnabled) switchOff();
}

void readTemperature() {
  uint8_t b[2] = {};
  if (!receive(sensorBus, kTempAddr, b, 2)) {
    // Presence stays set, so the next pass tries again; the published temperature keeps its old
    // value.
    tempReadOk = 0;
    return;
  }
  // Signed, 1/256 degree per count: bytes 0x19 0x80 give 6528 / 256 = 25.5, and 0xFF 0x80 give
  // -128 / 256 = -0.5.
  at30Temperature = static_cast<float>(static_cast<int16_t>((b[0] << 8) | b[1])) / 256.0f;
  tempReadOk = 1;
}

void readPowerMonitor() {
  uint16_t bus = 0, power = 0, current = 0;
  // All three registers are read before anything is published, so a failure part way keeps the
  // whole previous set.
  if (!readRegister(&hi2c3, kPowMonAddr, 0x02, &bus) ||
      !readRegister(&hi2c3, kPowMonAddr, 0x03, &power) ||
      !readRegister(&hi2c3, kPowMonAddr, 0x04, &current)) {
    powerReadOk = 0;
    return;
  }
  // 1.25 mV per count, in integers: 4000 counts give 5000 mV. The widening to 32 bits keeps the
  // product from overflowing.
  ina230BusVoltage = static_cast<uint32_t>(bus) * 5 / 4;
  // 2.5 mW per count, which follows from the 100 uA current step set by the calibration: 1000
  // counts give 2500 mW.
  ina230Power = static_cast<uint32_t>(power) * 5 / 2;
  // The current register is two's complement: a current flowing back reads
  // as a small negative value, not as some 6.5 A.
  ina230Current = static_cast<int32_t>(static_cast<int16_t>(current)) * 100;
  powerReadOk = 1;
}

// Takes ownership of `value`: it is either handed to `o` or released here, so callers must not use
// it afterwards.
void addValue(json_object* o, const char* key, bool valid, json_object* value) {
  if (valid) {
    json_object_object_add(o, key, value);
  } else {
    json_object_put(value);
    json_object_object_add(o, key, json_object_new_string("FAIL"));
  }
}

}  // namespace

void i2cSensorsTask(void*) {
  applySetting();
  uint32_t wake = osKernelGetTickCount();
  for (;;) {
    if (i2cSensorsTempOk) readTemperature();
    if (i2cSensorsPowMonOk) readPowerMonitor();
    // Polled without waiting, so a setting change takes effect on the next pass, not at once.
    if (osThreadFlagsGet() & CFG_FLAG_SENSORS) {
      applySetting();
      (void)osThreadFlagsClear(CFG_FLAG_ALL);
    }
    wake += kReadPeriodMs;
    // The signed difference stays right when the tick counter wraps. After an overrun the schedule
    // restarts from now: with wake at 5000 and the tick at 5300, the difference is -300 and wake
    // becomes 5301, so missed periods are not caught up in a burst.
    if (static_cast<int32_t>(wake - osKernelGetTickCount()) <= 0) wake = osKernelGetTickCount() + 1;
    (void)osDelayUntil(wake);
  }
}

void i2cSensorsInit(I2C_HandleTypeDef* bus) {
  if (bus == nullptr || sensorTask != nullptr) return;
  sensorBus = bus;
  __HAL_RCC_GPIOE_CLK_ENABLE();
  // The level is set before the pin becomes an output, so the switch does not turn on briefly
  // during start-up.
  powerSwitch(false);
  GPIO_InitTypeDef out{};
  out.Mode = GPIO_MODE_OUTPUT_PP;
  out.Pull = GPIO_NOPULL;
  out.Speed = GPIO_SPEED_FREQ_LOW;
  out.Pin = kPowerPin;
  HAL_GPIO_Init(kPowerPort, &out);
  sensorTask = taskMapCreate(TaskId::I2cSensors);
  cfgRegisterThreadToNotify(sensorTask);
}

void i2cSensorsDeinit() {
  if (sensorTask != nullptr) {
    (void)osThreadTerminate(sensorTask);
    sensorTask = nullptr;
  }
  // Runs after the task has ended, so no new read can start on the released bus; without a bus
  // handle there is nothing to release.
  if (sensorBus != nullptr) switchOff();
}

float i2cSensorsGetTemperature() {
  return at30Temperature;
}
uint32_t i2cSensorsGetVoltage() {
  return ina230BusVoltage;
}
int32_t i2cSensorsGetCurrent() {
  return ina230Current;
}
uint32_t i2cSensorsGetPower() {
  return ina230Power;
}
uint8_t i2cSensorsTempValid() {
  return i2cSensorsTempOk && tempReadOk ? 1 : 0;
}
uint8_t i2cSensorsPowerValid() {
  return i2cSensorsPowMonOk && powerReadOk ? 1 : 0;
}

void i2cSensorsSelfTest(json_object* report) {
  json_object* s = json_object_new_object();
  if (s == nullptr) return;
  if (!cfgutilsIsSensorsEnabled()) {
    for (const char* key :
         {"IC2", "Voltage", "Current", "Power", "IC13", "Temperature", "IC14", "Accel"}) {
      json_object_object_add(s, key, json_object_new_string("OFF"));
    }
  } else {
    // An absent device shows its (unchanging) value with its presence false;
    // a present one whose last read failed shows "FAIL".
    const bool power = !(i2cSensorsPowMonOk && !powerReadOk);
    json_object_object_add(s, "IC2", json_object_new_boolean(i2cSensorsPowMonOk));
    addValue(s, "Voltage", power, json_object_new_int64(ina230BusVoltage));
    addValue(s, "Current", power, json_object_new_int64(ina230Current));
    addValue(s, "Power", power, json_object_new_int64(ina230Power));
    json_object_object_add(s, "IC13", json_object_new_boolean(i2cSensorsTempOk));
    addValue(s, "Temperature", !(i2cSensorsTempOk && !tempReadOk),
             json_object_new_double(static_cast<double>(at30Temperature)));
    json_object_object_add(s, "IC14", json_object_new_boolean(i2cSensorsAccelOk));
    json_object_object_add(s, "Accel", json_object_new_int(0));
  }
  json_object_object_add(report, "Sensors", s);
}
