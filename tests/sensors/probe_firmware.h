#pragma once
// A small firmware that powers the on-board sensors and reports, every
// 100 ms on the host port, what the MCU reads of them and of ADC1:
//   "T=1900 P=2580,1388,0960 A=A4 IO=990,0,0,0 M=1515\r\n"
// (temperature register; power monitor bus voltage, current and power
// registers after its set-up; accelerometer chip id; the four channel
// inputs and the die temperature sensor in counts). A transfer that fails
// shows as NACK (not acknowledged) or TMO (bus time-out). The red LED
// blinks 250 ms on, 250 ms off; the blue LED is lit.
int probeFirmwareMain();
