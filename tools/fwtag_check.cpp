/*
 * Builds the firmware tag and verifies it, using the same offsets and byte sum in both directions,
 * so that a tag from makeTag agrees with check over the same payload. check records stored and
 * recomputed values side by side in the report; its own result only says whether there were enough
 * bytes to look at.
 */
#include "fwtag_check.h"

#include "fwtag_layout.h"

namespace fwtag {

namespace {

std::uint32_t get32(const unsigned char *b, std::size_t off) {
    // Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would not fit
    // a signed int. Building the word bytewise also works on any host byte order and alignment.
    return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
           (static_cast<std::uint32_t>(b[off + 2]) << 16) |
           (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

void put32(std::vector<unsigned char> &b, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; i++) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}

// The sum wraps modulo 2^32 on long input; an empty range gives 0.
std::uint32_t byteSum(const unsigned char *p, std::size_t n) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < n; i++) s += p[i];
    return s;
}

} // namespace

bool check(const unsigned char *f, std::size_t size, Report &r) {
    if (size < kTagSize) return false;
    r.type = get32(f, kOffType);
    r.version[0] = get32(f, kOffMajor);
    r.version[1] = get32(f, kOffMinor);
    r.version[2] = get32(f, kOffPatch);
    r.length = get32(f, kOffLength);
    r.length2 = get32(f, kOffLength2);
    r.sum = get32(f, kOffSum);
    r.sum2 = get32(f, kOffSum2);
    r.tagSum = get32(f, kOffTagSum);
    r.tagCalc = byteSum(f, kTagSumSpan);
    // Cannot wrap below zero, thanks to the size test at the top.
    r.payloadLength = size - kTagSize;
    r.payloadCalc = byteSum(f + kTagSize, r.payloadLength);
    r.tagOk = r.tagSum == r.tagCalc;
    r.lengthOk = r.length == r.length2 && r.length == r.payloadLength;
    r.sumOk = r.sum == r.sum2 && r.sum == r.payloadCalc;
    return true;
}

std::vector<unsigned char> makeTag(std::uint32_t type, const std::uint32_t version[3],
                                   const unsigned char *payload, std::size_t size) {
    std::vector<unsigned char> tag(kTagSize, 0);
    const auto len = static_cast<std::uint32_t>(size);
    const std::uint32_t sum = byteSum(payload, size);
    put32(tag, kOffType, type);
    put32(tag, kOffReserved, 0);
    put32(tag, kOffLength, len);
    put32(tag, kOffSum, sum);
    put32(tag, kOffLength2, len);
    put32(tag, kOffSum2, sum);
    put32(tag, kOffMajor, version[0]);
    put32(tag, kOffMinor, version[1]);
    put32(tag, kOffPatch, version[2]);
    // Goes last, since it sums the words stored above. Type 7, version 1.2.3 and payload bytes 1,
    // 2, 3 (length 3, sum 6) give 7+3+6+3+6+1+2+3 = 31.
    put32(tag, kOffTagSum, byteSum(tag.data(), kTagSumSpan));
    return tag;
}

} // namespace fwtag
