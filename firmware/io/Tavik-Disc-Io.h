// Discrete I/O channels: the channel model behind the four I/O channels.
// Turns the raw samples of the sampling task into filtered states, edges,
// pulse counts and averaged values, and decides when a channel is reported.
// Channel arguments are 0-3 (the external number is one more); a larger
// channel gives 0 and changes nothing.
#pragma once

#include <cstdint>

// Channel modes as stored in the configuration.
inline constexpr uint8_t kIoModeNone = 0;
inline constexpr uint8_t kIoModeDigitalInput = 1;
inline constexpr uint8_t kIoModeDigitalOutput = 2;
inline constexpr uint8_t kIoModeInIntRising = 3;
inline constexpr uint8_t kIoModeInIntFalling = 4;
inline constexpr uint8_t kIoModeInIntChange = 5;
inline constexpr uint8_t kIoModeVoltageInput = 6;
inline constexpr uint8_t kIoModeCurrentInput = 7;
inline constexpr uint8_t kIoModeOutConfirmed = 8;
inline constexpr uint8_t kIoModeOutOneShot = 9;
inline constexpr uint8_t kIoModeOutPwm = 10;
inline constexpr uint8_t kIoModeCountRising = 11;
inline constexpr uint8_t kIoModeCountFalling = 12;
inline constexpr uint8_t kIoModeCountChange = 13;

inline constexpr uint32_t kIoChannels = 4;
inline constexpr uint32_t kIoSampleSlots = 20;

// Zeroes every channel record. Called by the sampling task at its start.
void tavDiscIoInit();
// (Re)loads every channel's mode, thresholds, filter and report period from
// the configuration, keeping the running state. Returns 1.
uint8_t tavDiscIoLoadConfiguration();
// Whether threshold `thres` and hysteresis `hyst` (volts) give an upper
// threshold count above the lower one: 1 if so, else 0. A setting that fails
// this is refused by the I/O settings update. A stored setting that fails it
// is loaded with the lower threshold one count below the upper one.
uint8_t tavDiscIoThresholdsValid(float thres, float hyst);
// Feeds one raw sample taken in cycle `cycle` (0-19). Returns 1 when it made
// an edge that the channel's mode reports, else 0. Not from an interrupt.
uint8_t tavDiscIoProcessIp(uint32_t channel, uint32_t cycle, uint32_t sample, uint8_t countRising,
                           uint8_t countFalling);

uint8_t tavDiscIoGetIpState(uint32_t channel);         // filtered state, 0 low, 1 high
uint32_t tavDiscIoGetIpPulseCount(uint32_t channel);   // edges counted since start
uint8_t tavDiscIoGetIpMode(uint32_t channel);          // channel mode
float tavDiscIoGetChannelVoltage(uint32_t channel);    // mean of the last 20 samples, volts
float tavDiscIoGetChannelCurrent(uint32_t channel);    // mean of the last 20 samples, amperes
uint32_t tavDiscIoGetChannelIndex(uint32_t channel);   // external number, channel + 1
uint8_t tavDiscIoGetIpReport(uint32_t channel);        // 1 = in the next I/O report
uint8_t tavDiscIoSetIpReport(uint32_t channel, uint8_t flag);  // returns 1
// True for the settable outputs (digitalOutput, digitalOutConfirmed).
bool tavDiscIoIsOutput(uint32_t channel);
// 1 when the output is off, 2 when on.
uint8_t tavDiscIoGetOpState(uint32_t channel);
// State 1 switches the output off, 2 on; returns 1 for those, else 0 and the
// output is unchanged. With output confirmation on the channel is flagged for
// the next report whatever the state.
uint8_t tavDiscIoSetOutputState(uint32_t channel, uint8_t state);

// The I/O value report event: returns non-zero when a report was queued.
// Registered by the management subsystem at its start; until then reports
// stay flagged on their channels and go with the next report.
using TavDiscIoReportEvent = uint8_t (*)();
void tavDiscIoSetReportEvent(TavDiscIoReportEvent event);
// Requests one I/O value report through the registered event; 0 without one.
uint8_t tavDiscIoRequestReport();

// Report set-up, once, from the event scheduler.
void tavDiscIoReportInit();
// Report tick with the low 32 bits of UTC, once a second while the clock is
// set: flags each channel whose report period divides `utc` and requests one
// report if any was flagged.
void tavDiscIoReportProcess(uint32_t utc);
