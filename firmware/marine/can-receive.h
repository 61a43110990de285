// NMEA 2000 frames from the serial CAN adapter on the host port.
#pragma once

#include <cstdint>

// Offers a host line that is no AT command. Returns true if it carried a
// frame ("~" and Base64 text) and was taken.
bool canReceiveProcess(const char* line, uint32_t len);
