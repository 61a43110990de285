// Interim bodies: the sensors are not built yet; the temperature reads as
// not yet measured.
#include "Tavik-I2C-Sensors.h"

#include "core/task-map.h"

void i2cSensorsInit(I2C_HandleTypeDef*) {}
void i2cSensorsDeinit() {}
void i2cSensorsSelfTest(json_object*) {}
float i2cSensorsGetTemperature() {
  return 0.0f;
}

// Task entries: never created while the module is interim.
void i2cSensorsTask(void*) {
  osThreadExit();
}
