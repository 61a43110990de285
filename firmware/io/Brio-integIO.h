// Integrated I/O sampling: every 5 ms each channel's conditioning and output
// pins are set from its mode, the four channel inputs and the MCU's
// temperature sensor are converted by ADC1 (each conversion polled with a
// bound), and the samples go to the channel model (Tavik-Disc-Io.h).
#pragma once

#include <cstdint>

#include <json-c/json.h>

// Starts the sampling task and registers it for the I/O change flag. Called
// by tasksUp.
void brioIntegIoInit();
// Stops the sampling task. Called before a reset and around deep sleep.
void brioIntegIoDeinit();
// 1 if the output state of `channel` (0-3) is on, else 0 (0 above 3).
uint8_t brioIntegIoGetDoState(uint32_t channel);
// Sets the output state of `channel` (0-3; ignored above 3); the pin follows
// within one 5 ms pass. May be called from any task.
void brioIntegIoSetDoState(uint32_t channel, uint8_t state);
// Microcontroller temperature in degrees Celsius from the last good sample;
// 0 until the calibration has been computed and a first scan made.
float brioIo_getMcuTemp();
// Scans whose conversion did not complete in time since the task started;
// their samples are dropped.
uint32_t brioIntegIoFailedScans();
// Adds "GPIO" to the self-test report: an empty object while the converter
// works; {"ADC": "FAIL"} when the last scan did not complete.
void brioIntegIoSelfTest(json_object* report);
