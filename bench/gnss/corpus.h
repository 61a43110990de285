// The sentences the parser benchmark runs over: what the two receivers send
// in one second at sea, varied in position, time and field widths.
#pragma once

#include <array>

namespace gnss_bench {

inline constexpr std::array<const char*, 4> kRmc = {
    "$GPRMC,120000.00,A,5030.1234,N,00100.5678,W,3.52,45.10,130124,,,A*71\r\n",
    "$GNRMC,081836.75,A,3751.6500,S,14507.3600,E,12.50,,130124,4.5,W*62\r\n",
    "$GPRMC,235959,A,0000.0001,N,17959.9999,W,0.00,359.99,311299,,*02\r\n",
    "$GNRMC,101010.500,A,6012.3456,N,02455.1234,E,101.3,271.4,010124,2.1,E,D*1F\r\n",
};

inline constexpr std::array<const char*, 4> kGga = {
    "$GPGGA,120000.00,5030.1234,N,00100.5678,W,1,07,1.2,15.5,M,47.0,M,,*44\r\n",
    "$GNGGA,081836.75,3751.6500,S,14507.3600,E,2,11,0.8,20.0,M,46.0,M,1.2,0000*7E\r\n",
    "$GPGGA,235959,0000.0001,N,17959.9999,W,1,04,2.5,-12.3,M,-20.1,M,,*63\r\n",
    "$GNGGA,101010.500,6012.3456,N,02455.1234,E,4,23,0.55,1523.75,M,18.25,M*48\r\n",
};

inline constexpr std::array<const char*, 2> kPjltPos = {
    "$PJLTPOS,1,2,5030.1234,-100.5678,15.5,0.1,0.2,0.3,1.1,1.2,1.3,25.0,30.0,0.5,0.6,0.7,0.8,3,7,8*"
    "75\r\n",
    "$PJLTPOS,12,0,3751.65,14507.36,20.25,0.01,0.02,0.03,2.1,2.2,2.3,50.0,60.0,0.25,0.35,0.45,3.0,"
    "1,4*4C\r\n",
};

}  // namespace gnss_bench
