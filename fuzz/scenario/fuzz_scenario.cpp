// The scenario parser of terminal-sim and the text forms it shares with the
// transcript. A bad script is refused with "line N: reason"; durations and
// escapes read back as they were written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scenario.h"
#include "scenario_text.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void checkTextForms(std::string_view text) {
  if (const auto d = scenario_text::parseDuration(text)) {
    const std::string written = scenario_text::formatDuration(*d);
    const auto back = scenario_text::parseDuration(written);
    require(back.has_value() && *back == *d);
  }
  std::string error;
  if (const auto bytes = scenario_text::unescape(text, &error)) {
    const auto back = scenario_text::unescape(scenario_text::escape(*bytes), &error);
    require(back.has_value() && *back == *bytes);
  } else {
    require(!error.empty());
  }
  const auto back = scenario_text::unescape(scenario_text::escape(text), &error);
  require(back.has_value() && *back == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  scenario::Script script;
  std::string error;
  if (scenario::parse(text, &script, &error)) {
    int last = 0;
    for (const auto& step : script.steps) {
      require(step.line > last);
      last = step.line;
    }
  } else {
    // "line N: reason", the line counted from 1.
    require(error.rfind("line ", 0) == 0 && error.size() > 5 && error[5] >= '1' && error[5] <= '9' &&
            error.find(": ") != std::string::npos);
  }
  // Each line alone through the shared text forms.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    checkTextForms(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
