// The tag checks of fwtag as functions over a buffer, so that the tool, its
// tests and the fuzzer share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fwtag {

// What a tagged image holds and which of its checks pass.
struct Report {
    std::uint32_t type = 0;
    std::uint32_t version[3] = {0, 0, 0};
    std::uint32_t length = 0, length2 = 0;
    std::uint32_t sum = 0, sum2 = 0;
    std::uint32_t tagSum = 0, tagCalc = 0;
    std::size_t payloadLength = 0; // bytes behind the tag
    std::uint32_t payloadCalc = 0;
    bool tagOk = false;
    bool lengthOk = false;
    bool sumOk = false;
    bool sound() const { return tagOk && lengthOk && sumOk; }
};

// Checks `size` bytes of a tagged image. False (report untouched) when the
// bytes are shorter than the tag.
bool check(const unsigned char *image, std::size_t size, Report &out);

// The tag for a payload: type, version, length and byte sum (each twice),
// and the tag checksum. The payload must be shorter than 4 GiB less the tag.
std::vector<unsigned char> makeTag(std::uint32_t type, const std::uint32_t version[3],
                                   const unsigned char *payload, std::size_t size);

} // namespace fwtag
