// I2C sensors: the board temperature sensor (IC13) and the accelerometer
// (IC14) on the sensor bus, the supply power monitor (IC2) on I2C3, all
// behind one power switch. Read once a second by the sensor task.
#pragma once

#include <cstdint>

#include <json-c/json.h>

#include "stm32l4xx_hal.h"

// Readings, written by the sensor task only; single words, read without a
// lock. They keep their last value when a read fails or the sensors go off.
extern volatile float at30Temperature;      // board temperature, degrees C
extern volatile uint32_t ina230BusVoltage;  // supply voltage, mV
extern volatile int32_t ina230Current;      // supply current, uA (negative: into the supply)
extern volatile uint32_t ina230Power;       // supply power, mW
// Presence: the device answered its test at set-up.
extern volatile uint8_t i2cSensorsTempOk;
extern volatile uint8_t i2cSensorsPowMonOk;
extern volatile uint8_t i2cSensorsAccelOk;
// Sensors powered and set up.
extern volatile uint8_t bSensorsEnabled;

// With a bus handle (the sensor bus), starts the sensor task and registers it
// for the sensors change flag; a null handle starts nothing. Called by tasksUp.
void i2cSensorsInit(I2C_HandleTypeDef* bus);
// Stops the task, releases the sensor bus and switches the sensor power off.
void i2cSensorsDeinit();
// Last readings; 0 until first read.
float i2cSensorsGetTemperature();   // degrees C
uint32_t i2cSensorsGetVoltage();    // mV
int32_t i2cSensorsGetCurrent();     // uA
uint32_t i2cSensorsGetPower();      // mW
// 1 while the last read of that device succeeded, 0 when it failed or the
// device is absent or off: its getter then holds an old value.
uint8_t i2cSensorsTempValid();
uint8_t i2cSensorsPowerValid();
// Adds "Sensors" to the self-test report. A reading whose last read failed
// shows "FAIL" in place of its value.
void i2cSensorsSelfTest(json_object* report);
