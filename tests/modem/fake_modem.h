// A scripted JSPR modem on the far side of the HAL stand-in's UART4, for
// in-process tests of the modem link: it follows the enable lines, boots
// (port B pin 4 high, a "bootInfo" event), answers every request with a
// canned line that a test may replace, and records what the MCU sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hal_sim.h"
#include "rtos_sim.h"

namespace modem_fakes {

constexpr int kModemUart = 4;
constexpr int kPortB = 1;
constexpr int kPortD = 3;
constexpr int kPortE = 4;

class FakeModem {
 public:
  // Hooks the HAL's sinks; one modem per process.
  FakeModem();
  ~FakeModem();

  // Lines the MCU sent, without the carriage return.
  std::vector<std::string> received;
  // Lines the modem sent (answers, events), with the time they were queued (us).
  std::vector<std::pair<hal_sim::Time, std::string>> sentLines;
  // What the modem answers "GET name" / "PUT name" with ("200 name {...}");
  // an empty text means no answer. Keyed by "GET name" or "PUT name".
  std::map<std::string, std::string> answers;
  // Extra lines sent right after the answer to a request.
  std::map<std::string, std::vector<std::string>> after;
  // Delay of answers (us).
  hal_sim::Time answerDelay = 2000;
  // Time from the enable lines to port B pin 4 high and the boot event (us).
  hal_sim::Time bootDelay = 300000;
  // Whether the next boots say "bootInfo" (a lost boot event when not).
  bool sendsBootInfo = true;
  bool powered = false;
  int powerUps = 0;
  // Called with each request line the MCU sends, before the answer.
  std::function<void(const std::string&)> onRequest;

  // Sends raw bytes now (after any bytes still on the line), back to back.
  void send(const std::string& bytes);
  // Sends a line with its carriage return.
  void sendLine(const std::string& line) {
    sentLines.emplace_back(lineFree_ > rtos_sim::now() ? lineFree_ : rtos_sim::now(), line);
    send(line + "\r");
  }
  // Index of the first received line starting with `prefix`, from `from`; -1.
  int find(const std::string& prefix, size_t from = 0) const;
  int count(const std::string& prefix) const;

  // The default: IMEI, SIM, good signal, topics 244 and 247, API 1.4.0 and
  // 1.5.2.
  void setDefaults();

 private:
  void onByte(std::uint16_t value);
  void onPin(int port, int pin, bool level);
  void boot();
  std::string partial_;
  hal_sim::Time lineFree_ = 0;
};

// The collaborators of the modem link, as the tests read them back.
struct Collaborators {
  std::vector<std::string> appLog;
  std::vector<int> ledStates;
  int reboots = 0;
  const char* vamProdId = nullptr;
  const char* positionJson = nullptr;
  std::uint64_t utc = 0;     // UTC seconds; 0 = the clock is not set
  std::uint32_t ttl = 86400; // default time-to-live, seconds
};
extern Collaborators collab;
void resetCollaborators();

}  // namespace modem_fakes
