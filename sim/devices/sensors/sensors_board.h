// The on-board sensors and the I/O channels' inputs for one boot of the
// board process: the models on the HAL stand-in's I2C buses and ADC, set
// from the state directory's inputs and from the world's commands.
#pragma once

#include <string_view>

#include "sensor_inputs.h"
#include "sensor_models.h"

namespace sim::sensors {

// Board process, at each boot: the temperature sensor (bus 2, 0x48), the
// accelerometer (bus 2, 0x4C) and the power monitor (bus 3, 0x40), powered
// while SENSOR_POWER_OFF (E15) is driven low; the channel inputs and the die
// temperature on ADC1; all from the state directory's inputs. Registers the
// board inputs "io" and "sensor", which take a command's text after its
// first word.
void attachToBoard();

// The same without a board process (in-process tests): models attached,
// `in` applied.
void attach(const Inputs& in);
void detach();
// Carries out one command now ("io 1 pulse 10 50"); false with the reason.
bool command(std::string_view line, std::string* error);

TempSensor& tempSensor();
PowerMonitor& powerMonitor();
Accelerometer& accelerometer();
const Inputs& inputs();

// The names the board registers for the world's commands.
inline constexpr const char* kInputNames[] = {"io", "sensor"};

}  // namespace sim::sensors
