// Integrated analog I/O sampling and the MCU temperature.
#pragma once

#include <json-c/json.h>

// Starts the sampling task. Called by tasksUp.
void brioIntegIoInit();
// Stops the sampling task. Called before a reset.
void brioIntegIoDeinit();
// Adds the "GPIO" member to the self-test report.
void brioIntegIoSelfTest(json_object* report);
// Microcontroller temperature in degrees Celsius; 0 until calibrated.
float brioIo_getMcuTemp();
