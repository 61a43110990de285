// The satellite service's management client: envelopes on topic 247, both
// ways, through the modem's satellite service. Scenario actions:
//   mgmt send TEXT                    the service sends the envelope TEXT
//                                     (text format of message_t) as an MT
//                                     message on topic 247
//   expect-mgmt TEXT within DURATION  an MO message on topic 247 since the
//                                     previous match decodes to an
//                                     envelope holding TEXT's fields
//   expect-mgmt-once TEXT within DURATION
//                                     after DURATION, exactly one MO
//                                     message on topic 247 of the whole run
//                                     holds TEXT's fields
#pragma once

#include <array>
#include <memory>

#include "scenario.h"
#include "world.h"

namespace sim::mgmt {

inline constexpr int kTopic = 247;

// The client's row in the world device table: it sits on no UART (it
// speaks through the modem's satellite service) and is never attached.
class Client : public world::UartDevice {
 public:
  void fromBoard(world::World&, world::Time, std::uint16_t, const world::LineSettings&) override {}
  bool answersAtOnce() const override { return false; }
  // Envelopes already written to the capture file (ORBITA_MGMT_CAPTURE).
  std::size_t captured = 0;
};
std::unique_ptr<world::UartDevice> makeClient();

bool parseSend(std::string_view args, scenario::Step* st, std::string* error);
bool runSend(scenario::Runner& r, const scenario::Step& st);
bool parseExpect(std::string_view args, scenario::Step* st, std::string* error);
bool runExpect(scenario::Runner& r, const scenario::Step& st);
bool runExpectOnce(scenario::Runner& r, const scenario::Step& st);

using scenario::Action;
inline constexpr std::array kActions = {
    Action{.keyword = "mgmt send", .parse = parseSend, .run = runSend, .input = true},
    Action{
        .keyword = "expect-mgmt-once", .parse = parseExpect, .run = runExpectOnce, .input = false},
    Action{.keyword = "expect-mgmt", .parse = parseExpect, .run = runExpect, .input = false},
};

}  // namespace sim::mgmt
