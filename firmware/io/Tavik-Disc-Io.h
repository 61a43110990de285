// Discrete I/O channels and their reports.
#pragma once

#include <cstdint>

// Report set-up, once, from the event scheduler.
void tavDiscIoReportInit();
// Report tick with the low 32 bits of UTC, once a second while the clock is set.
void tavDiscIoReportProcess(uint32_t utc);
