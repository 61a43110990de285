/*
 * Converts between the scenario language's written forms and the values behind them: durations as
 * microseconds, and text with backslash escapes as raw bytes. The functions keep no state and work
 * as opposite pairs, so that what the world writes to its input log can be read again as a script.
 * Parsers return nullopt on bad input instead of a partial value.
 */
#include "scenario_text.h"

#include <cstdio>

namespace scenario_text {

std::optional<std::uint64_t> parseDuration(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t whole = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked at each digit, so a long run of digits is refused before the multiplication by ten
    // can wrap.
    if (whole > 100000ULL * 3600 * 1000000) return std::nullopt;  // the largest duration, in us
    digits = true;
    ++i;
  }
  std::uint64_t frac = 0, fracScale = 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits past the ninth are read but dropped, which keeps frac * scale within 64 bits even
      // for hours.
      if (fracScale < 1000000000ULL) {
        frac = frac * 10 + static_cast<std::uint64_t>(text[i] - '0');
        fracScale *= 10;
      }
      digits = true;
      ++i;
    }
  }
  // One digit on either side of the point is enough: ".5s" and "2.s" pass, "s" and "." do not.
  if (!digits) return std::nullopt;
  const std::string_view unit = text.substr(i);
  std::uint64_t scale;
  if (unit == "us") {
    scale = 1;
  } else if (unit == "ms") {
    scale = 1000;
  } else if (unit == "s") {
    scale = 1000000;
  } else if (unit == "min") {
    scale = 60ULL * 1000000;
  } else if (unit == "h") {
    scale = 3600ULL * 1000000;
  } else {
    return std::nullopt;
  }
  // Beyond a hundred thousand hours is a typo, and would overflow the clock.
  constexpr std::uint64_t kMaxUs = 100000ULL * 3600 * 1000000;
  if (whole > kMaxUs / scale) return std::nullopt;
  // For "1.5s" this is 1 * 1000000 + 5 * 1000000 / 10 = 1500000; anything below a microsecond is
  // cut off.
  const std::uint64_t us = whole * scale + frac * scale / fracScale;
  // The fraction can still pass the limit, as in "100000.5h".
  if (us > kMaxUs) return std::nullopt;
  return us;
}

std::string formatDuration(std::uint64_t us) {
  // Zero ends here too, as "0s".
  if (us % 1000000 == 0) return std::to_string(us / 1000000) + "s";
  if (us % 1000 == 0) return std::to_string(us / 1000) + "ms";
  return std::to_string(us) + "us";
}

std::string formatStamp(std::uint64_t us) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "[%8llu.%03llu]", static_cast<unsigned long long>(us / 1000000),
                static_cast<unsigned long long>(us / 1000 % 1000));
  return buf;
}

std::optional<std::string> unescape(std::string_view text, std::string* error) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i >= text.size()) {
      if (error) *error = "a backslash ends the text";
      return std::nullopt;
    }
    switch (text[i]) {
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'x': {
        auto hex = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        // i stands on the 'x', so both digits must lie at i + 1 and i + 2.
        if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) {
          if (error) *error = "\\x needs two hex digits";
          return std::nullopt;
        }
        out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
        i += 2;
        break;
      }
      default:
        if (error) *error = "unknown escape \\" + escape(text.substr(i, 1));
        return std::nullopt;
    }
  }
  return out;
}

std::string escape(std::string_view bytes) {
  std::string out;
  // Unsigned, so that a byte such as 0xFF prints as two hex digits and is not sign-extended.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string escapeArg(std::string_view bytes) {
  std::string out;
  // Goes byte by byte because escaping a ready-made \x23 would double its backslash.
  for (char c : bytes) out += c == '#' ? std::string("\\x23") : escape(std::string_view(&c, 1));
  if (!out.empty() && out.back() == ' ') out.replace(out.size() - 1, 1, "\\x20");
  return out;
}

// The data bits are not written, so settings differing only there give the same text.
std::string hostLineText(const hal_sim::LineSettings& line) {
  return "host-line " + std::to_string(line.baud) + " " + line.parity + " " +
         std::to_string(line.stopBits);
}

}  // namespace scenario_text
