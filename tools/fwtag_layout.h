// Layout of the 1024-byte tag in front of a firmware image. These values
// must match the tag the terminal checks (firmware/storage/fileUtil); the
// host tools do not include firmware code, so the layout is repeated here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fwtag {

inline constexpr std::size_t kTagSize = 1024;
// Byte offsets of the little-endian 32-bit words.
inline constexpr std::size_t kOffType = 0;
inline constexpr std::size_t kOffReserved = 4;
inline constexpr std::size_t kOffLength = 8;
inline constexpr std::size_t kOffSum = 12;
inline constexpr std::size_t kOffLength2 = 16;
inline constexpr std::size_t kOffSum2 = 20;
inline constexpr std::size_t kOffMajor = 24;
inline constexpr std::size_t kOffMinor = 28;
inline constexpr std::size_t kOffPatch = 32;
inline constexpr std::size_t kOffTagSum = 36;
// The tag checksum is the byte sum of the words before it.
inline constexpr std::size_t kTagSumSpan = 36;

struct TypeName {
    std::uint32_t type;
    const char *name;
};
inline constexpr TypeName kTypes[] = {
    {7, "bootloader image"},
    {8, "BLE module application"},
    {10, "modem firmware"},
};

} // namespace fwtag
