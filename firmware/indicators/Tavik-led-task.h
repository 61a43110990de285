// LEDs and buzzer.
#pragma once

// Switches the LEDs off and starts the LED (and buzzer) task. Called by tasksUp.
void indicatorsInit();
// Stops the tasks and switches the LEDs off. Called before a reset.
void indicatorsDeinit();
