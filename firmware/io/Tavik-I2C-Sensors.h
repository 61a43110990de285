// I2C sensors: supply power monitor, board temperature, acceleration.
#pragma once

#include <json-c/json.h>

#include "stm32l4xx_hal.h"

// With a bus handle, starts the sensor task. Called by tasksUp.
void i2cSensorsInit(I2C_HandleTypeDef* bus);
// Stops the sensor task. Called before a reset.
void i2cSensorsDeinit();
// Adds the "Sensors" member to the self-test report.
void i2cSensorsSelfTest(json_object* report);
// Board (PCB) temperature in degrees Celsius; 0 until first read.
float i2cSensorsGetTemperature();
