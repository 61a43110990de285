// LEDs and buzzer.
#pragma once

#include <cstdint>

// Switches the LEDs off and starts the LED (and buzzer) task. Called by tasksUp.
void indicatorsInit();
// Stops the tasks and switches the LEDs off. Called before a reset.
void indicatorsDeinit();
// The modem state to show: 0 off, 1 active, 2 connected, 3 loopback.
void indicatorsIridState(uint8_t state);
