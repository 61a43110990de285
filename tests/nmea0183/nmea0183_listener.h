// A chart plotter's ear on the host port for forwarded NMEA 0183, for tests:
// it takes every "$" sentence from whatever the terminal sends (AIS, AT
// replies and other text between them are passed over), byte for byte with
// its CR LF, and checks its form and checksum. gpsdecode (gpsd-clients)
// can be handed the sentences: with -v it echoes each one whose checksum
// holds, so what it echoes is what a plotter would take.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nmea_listener {

class Listener {
 public:
  // Bytes from the host port, in pieces of any size.
  void feed(std::string_view bytes);
  // Whatever `output` holds past what was fed from it before.
  void follow(const std::string& output);

  // Each sentence as it came, "$" to LF.
  const std::vector<std::string>& sentences() const { return sentences_; }
  // The sentences of one kind ("GNRMC", "PJLTPOS", "GPGSV").
  std::vector<std::string> of(std::string_view kind) const;
  // What was wrong, a line each: a bad checksum, a sentence without CR LF
  // or cut by other text.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void take(const std::string& s);
  std::string partial_;
  bool inSentence_ = false;
  std::size_t followed_ = 0;
  std::vector<std::string> sentences_;
  std::vector<std::string> errors_;
};

// "GNRMC" of "$GNRMC,...".
std::string kindOf(std::string_view sentence);
// Whether the XOR between "$" and "*" equals the two hex digits after it and
// the sentence ends with CR LF.
bool checksumHolds(std::string_view sentence);

bool gpsdecodeAvailable();
// The lines `gpsdecode -v` echoes for the sentences (each with its line end
// cut); nullopt when gpsdecode cannot be run.
std::optional<std::vector<std::string>> gpsdecodeEcho(const std::vector<std::string>& sentences);

}  // namespace nmea_listener
