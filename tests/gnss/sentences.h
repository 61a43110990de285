// Sentences for the tests: a body gets its "$", checksum and CR LF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace gnss_test {

inline std::string sentence(const std::string& body, bool lowerHex = false) {
  uint8_t sum = 0;
  for (char c : body) sum ^= static_cast<uint8_t>(c);
  char hex[3];
  std::snprintf(hex, sizeof hex, lowerHex ? "%02x" : "%02X", sum);
  return "$" + body + "*" + hex + "\r\n";
}

}  // namespace gnss_test
