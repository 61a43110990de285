// GNSS and assured positioning: receiver intake, fix store and UTC time,
// location reports. Only the calls other modules make are shown here.
#pragma once

#include <json-c/json.h>

#include <cstdint>

#include "stm32l4xx_hal.h"

// Starts receiver intake on the primary UART (and the secondary one, or
// null), with the RTC for the time fix. Called by tasksUp.
void gnssInit(UART_HandleTypeDef* primary, UART_HandleTypeDef* secondary, RTC_HandleTypeDef* rtc);
// Stops intake and powers the receivers down. Called before a reset.
void gnssDeinit();

// UTC seconds from the RTC; 0 while the clock has not been set.
uint64_t gnssRtcGetUtc();

// The selected fix as JSON ("fix", and "latitude", "longitude", "altitude"
// while it is valid) in a kernel heap block the caller frees; null when no
// memory is available.
char* gnssGetPositionJson();

// Location report set-up, once, from the event scheduler.
void gnssReportInit();
// Location report tick, once a second while the clock is set.
void gnssReportProcess(uint64_t utc);

// Adds the "GNSS" member to the self-test report.
void gnssSelfTest(json_object* report);

// Interrupt hooks: the receivers' character match (line feed) and the
// restart of reception after a UART error.
void gnssRxTerminatingCharacter();
void gnssRxStartDMAHandler();
