// Reading back AIVDM sentences in tests: the sentence frame and checksum,
// the payload's bits, and gpsdecode (gpsd-clients) as the independent reader.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace aivdm {

// One sentence taken apart; `ok` is false when the frame or the checksum is
// wrong (then `error` says which).
struct Sentence {
  bool ok = false;
  std::string error;
  int total = 0;
  int index = 0;
  std::string seq;
  std::string channel;
  std::string payload;
  int fill = -1;
};

// Splits text holding sentences ended by CR LF (any left-over text is one
// more, unended, entry).
std::vector<std::string> splitSentences(const std::string& text);
Sentence parse(const std::string& sentence);

// The bits of armoured payload characters (fill bits included).
class Bits {
 public:
  explicit Bits(const std::string& payload);
  size_t size() const { return bits_.size(); }
  uint32_t u(size_t pos, size_t width) const;
  int32_t s(size_t pos, size_t width) const;
  std::string text(size_t pos, size_t chars) const;

 private:
  std::vector<uint8_t> bits_;
};

// gpsdecode, or an empty path when it is not installed.
std::string gpsdecodePath();
// Feeds the sentences to gpsdecode and returns one JSON object per decoded
// message (owned by the caller: json_object_put each).
std::vector<json_object*> gpsdecode(const std::string& sentences);

// Members of a decoded message.
std::string str(json_object* o, const char* key);
int64_t num(json_object* o, const char* key);
double real(json_object* o, const char* key);

}  // namespace aivdm
