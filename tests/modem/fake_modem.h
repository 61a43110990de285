// A scripted JSPR modem on the far side of the HAL stand-in's UART4, for
// in-process tests of the modem link: it follows the enable lines, boots
// (port B pin 4 high, a "bootInfo" event), answers every request with a
// canned line that a test may replace, and records what the MCU sent.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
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
  std::vector<hal_sim::Time> receivedAt;  // when each line's carriage return came (us)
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

  // ---- the message flows ----
  // Originate: "PUT messageOriginate" is answered 200 with the next id and
  // the request's reference; then the modem asks for segments of
  // `segmentSize` bytes, in order, each answer due within
  // `segmentDeadline`, and 50 ms after the last answer reports
  // "mo_ack_received" (good trailer), "user_supplied_crc_error", or
  // "segment_timeout" / "segment_error" (no answer in time, a bad one).
  bool servesMessages = true;
  std::size_t segmentSize = 1447;
  hal_sim::Time segmentDeadline = 300000;
  hal_sim::Time statusDelay = 50000;
  int nextMoId = 0;
  // Replaces the next final statuses, one per message.
  std::deque<std::string> moStatus;
  // When set, the answer to the next announcement (the line after "200
  // messageOriginate "), or nothing when empty; the message is not taken.
  std::optional<std::string> originateAnswer;
  // The next request of the message in hand runs one byte past its end.
  bool nextRequestOutside = false;
  struct Delivered {
    int topic;
    int id;
    std::string bytes;  // trailer included
  };
  std::vector<Delivered> delivered;  // acknowledged MO messages, in order
  std::vector<std::string> finalStatuses;
  // Bytes of payload Base64 sent to the modem in segment answers, and time
  // of the first announcement and of the last report (us).
  hal_sim::Time firstAnnounceAt = 0;
  hal_sim::Time lastReportAt = 0;
  // Lines sent spaced `gap` apart, starting now.
  void sendLines(const std::vector<std::string>& lines, hal_sim::Time gap = 20000);
  // The lines of an MT message: announcement, segments of `segment` bytes,
  // status "complete". `bytes` is the whole message, trailer included.
  static std::vector<std::string> mtLines(int topic, int id, const std::string& bytes,
                                          std::size_t segment = 1446);

 private:
  struct MoJob {
    int topic = 0;
    int id = 0;
    std::size_t length = 0;
    std::string data;
    std::size_t reqStart = 0;
    std::size_t reqLength = 0;
    bool awaiting = false;
    bool outside = false;
    std::uint64_t token = 0;
  };
  bool serveMessageLine(const std::string& line);
  void requestSegment();
  void finishMo(const std::string& status);
  std::deque<MoJob> moJobs_;
  std::uint64_t moToken_ = 0;
  int generation_ = 0;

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
// Also forgets the host task of a kernel that was reset.
void resetCollaborators();

// Runs `fn` on one long-lived kernel task (the store's locks need a task),
// made at first use, and the clock until it has returned. Cheaper than a
// task per call when a run makes thousands of calls.
void onHostTask(const std::function<void()>& fn);

// CRC-16/XMODEM of `bytes`; `withTrailer` appends it high byte first.
std::uint16_t crc16(const std::string& bytes);
std::string withTrailer(const std::string& payload);
std::string base64(const std::string& bytes);

}  // namespace modem_fakes
