// A chart plotter's ear on the host port, for tests: it collects the
// "!AIVDM" sentences from whatever the terminal sends (other text between
// them is passed over), checks their checksums and fields, puts
// multi-sentence messages back together and reads fields out of the bits.
// gpsdecode (gpsd-clients), an AIS decoder of its own, can be handed the
// messages to read them as a plotter would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ais_listener {

// One AIS message: its sentences as received (each with its CR LF
// removed), the payload joined, and the fill bits of the last sentence.
struct Message {
  std::vector<std::string> sentences;
  std::string payload;
  int fill = 0;
  char channel = 0;  // 'A', 'B' or 0 when left empty
  std::size_t bitCount() const { return payload.size() * 6 - static_cast<std::size_t>(fill); }
  // `len` bits (at most 32) from bit `start`, most significant first; 0 past the end.
  std::uint32_t bits(std::size_t start, std::size_t len) const;
  std::int32_t signedBits(std::size_t start, std::size_t len) const;
  // `chars` six-bit characters from bit `start`, as written ("@" kept).
  std::string text(std::size_t start, std::size_t chars) const;
  unsigned type() const { return bits(0, 6); }
  unsigned mmsi() const { return bits(8, 30); }
};

class Listener {
 public:
  // Bytes from the host port, in pieces of any size.
  void feed(std::string_view bytes);
  // Whatever `output` holds past what was fed from it before (for a
  // string that only grows, such as a board fixture's host output).
  void follow(const std::string& output);

  const std::vector<Message>& messages() const { return messages_; }
  // What was wrong, a line each: checksum, fields, fragments out of order.
  const std::vector<std::string>& errors() const { return errors_; }
  std::size_t sentences() const { return sentences_; }

 private:
  void line(std::string_view text);
  void fragmentError(const std::string& why);

  std::string partial_;
  std::size_t followed_ = 0;
  std::vector<Message> messages_;
  std::vector<std::string> errors_;
  std::size_t sentences_ = 0;
  // The message being put together.
  Message pending_;
  int pendingTotal_ = 0, pendingNext_ = 0;
  std::string pendingSeq_;
};

// The six-bit value of an armoured payload character; -1 for one that
// is not allowed.
int unarmour(char c);
// "!AIVDM,...*HH": the text with its checksum checked (false for a bad or
// missing one).
bool checksumHolds(std::string_view sentence);

// Whether gpsdecode is installed.
bool gpsdecodeAvailable();
// gpsdecode's JSON line for each message, in order; nothing when it is
// not installed or failed.
std::optional<std::vector<std::string>> gpsdecode(const std::vector<Message>& messages);

}  // namespace ais_listener
