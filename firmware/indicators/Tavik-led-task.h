// LEDs and buzzer: the modem state on the blue and red LEDs, the run LED lit
// while the LED task runs with LEDs enabled, and a 16-note tune on the piezo
// buzzer (timer 4, two channels in antiphase).
#pragma once

#include <cstdint>

// 0 off, 1 blinking (250 ms on, 250 ms off), 2 steady on. Written by the
// modem task through indicatorsIridState, read by the LED task.
extern volatile uint8_t blueState;
extern volatile uint8_t redState;
// The LEDs are in use (from the configuration).
extern volatile uint8_t bLedsEnabled;
// Play the tune. Nothing in the system sets it yet.
extern volatile uint8_t bBuzzerState;

// Switches the three LEDs off and starts the LED task (registered for the
// LED change flag), and the buzzer task when the buzzer is enabled. Called by
// tasksUp.
void indicatorsInit();
// Stops the tasks and switches the three LEDs off. Called before a reset.
void indicatorsDeinit();
// The modem state to show: 0 off, 1 active, 2 connected, 3 loopback; any
// other value shows both LEDs off. Single bytes: callable from any task.
void indicatorsIridState(uint8_t state);

// Buzzer scale: timer periods in 100 kHz counts, two octaves upward from
// middle C; the tone is 100000 / entry Hz.
inline constexpr uint32_t kBuzzerClockHz = 100000;
inline constexpr uint16_t kBuzzerScale[24] = {382, 360, 340, 321, 303, 286, 270, 255,
                                              240, 227, 214, 202, 191, 180, 170, 160,
                                              151, 143, 135, 127, 120, 113, 107, 101};
struct BuzzerNote {
  uint8_t scaleIndex;
  uint16_t ms;
};
inline constexpr BuzzerNote kBuzzerTune[16] = {
    {7, 428}, {12, 214}, {7, 214}, {7, 214}, {5, 107}, {4, 107},  {5, 214}, {7, 214},
    {9, 428}, {14, 214}, {9, 214}, {9, 214}, {7, 107}, {5, 107}, {7, 214}, {9, 214}};
// The note playing or last played (0-15), for a debugger: the tune's
// progress is not printed, so that nothing reaches the host port.
extern volatile uint32_t buzzerNote;
