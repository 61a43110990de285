// The modem's scenario actions, the rows its entry in the world device
// table points to:
//   modem imei|serial|iccid TEXT      identity in hwInfo and simStatus
//   modem version X.Y.Z               its firmware version (bootInfo)
//   modem api-versions X.Y.Z,...      "supported_versions" of apiVersion
//   modem signal BARS                 0 to 5; constellationState when active
//   modem provision TOPIC:NAME,...|none [after DURATION]
//                                     the account's topics, with the
//                                     provisioning events when active
//   modem event NAME {json}           "299 NAME {json}"
//   modem respond NAME CODE [TEXT]    the next answer to NAME
//   modem silent NAME|all|none        no answers to NAME / any / answers again
//   modem delay NAME DURATION         answers to NAME leave that late
//   modem reboot                      a boot of its own (bootInfo again)
//   modem line TEXT                   bytes as they stand, no CR added
//   modem duplicate NAME [after DURATION]
//                                     the next line naming NAME goes again
//   expect-modem TEXT within DURATION the MCU sent TEXT on UART4 since the
//                                     previous expect-modem match
// and the message flows (PAYLOAD: TEXT, hex:0A1B..., file:PATH):
//   modem segment-size N              bytes per segment request
//   modem segment-deadline DURATION   time for each segment's answer
//   modem mo-status NAME              the next final MO status
//   modem mo-fault range|reboot [segment N]
//                                     the next MO message's N-th request
//   modem mo-id N                     the id of the next accepted MO message
//   mt TOPIC PAYLOAD [segment N] [bad-crc] [dup-segment] [out-of-order] [no-final]
//                                     the service sends a message
//   expect-mo TOPIC PAYLOAD within DURATION
//                                     the service received it since the
//                                     previous expect-mo match on the topic
#pragma once

#include <array>
#include <optional>
#include <string>

#include "scenario.h"

namespace modem {

bool parseIdentity(std::string_view args, scenario::Step* st, std::string* error);
bool runImei(scenario::Runner& r, const scenario::Step& st);
bool runSerial(scenario::Runner& r, const scenario::Step& st);
bool runIccid(scenario::Runner& r, const scenario::Step& st);
bool parseVersionArg(std::string_view args, scenario::Step* st, std::string* error);
bool runVersion(scenario::Runner& r, const scenario::Step& st);
bool parseApiVersions(std::string_view args, scenario::Step* st, std::string* error);
bool runApiVersions(scenario::Runner& r, const scenario::Step& st);
bool parseSignal(std::string_view args, scenario::Step* st, std::string* error);
bool runSignal(scenario::Runner& r, const scenario::Step& st);
bool parseProvision(std::string_view args, scenario::Step* st, std::string* error);
bool runProvision(scenario::Runner& r, const scenario::Step& st);
bool parseEvent(std::string_view args, scenario::Step* st, std::string* error);
bool runEvent(scenario::Runner& r, const scenario::Step& st);
bool parseRespond(std::string_view args, scenario::Step* st, std::string* error);
bool runRespond(scenario::Runner& r, const scenario::Step& st);
bool parseSilent(std::string_view args, scenario::Step* st, std::string* error);
bool runSilent(scenario::Runner& r, const scenario::Step& st);
bool parseDelay(std::string_view args, scenario::Step* st, std::string* error);
bool runDelay(scenario::Runner& r, const scenario::Step& st);
bool parseNoArgs(std::string_view args, scenario::Step* st, std::string* error);
bool runReboot(scenario::Runner& r, const scenario::Step& st);
bool parseLine(std::string_view args, scenario::Step* st, std::string* error);
bool runLine(scenario::Runner& r, const scenario::Step& st);
bool parseExpectModem(std::string_view args, scenario::Step* st, std::string* error);
bool runExpectModem(scenario::Runner& r, const scenario::Step& st);
bool parseDuplicate(std::string_view args, scenario::Step* st, std::string* error);
bool runDuplicate(scenario::Runner& r, const scenario::Step& st);
bool parseSegmentSize(std::string_view args, scenario::Step* st, std::string* error);
bool runSegmentSize(scenario::Runner& r, const scenario::Step& st);
bool parseDuration(std::string_view args, scenario::Step* st, std::string* error);
bool runSegmentDeadline(scenario::Runner& r, const scenario::Step& st);
bool parseMoStatus(std::string_view args, scenario::Step* st, std::string* error);
bool runMoStatus(scenario::Runner& r, const scenario::Step& st);
bool parseMoFault(std::string_view args, scenario::Step* st, std::string* error);
bool runMoFault(scenario::Runner& r, const scenario::Step& st);
bool parseMoId(std::string_view args, scenario::Step* st, std::string* error);
bool runMoId(scenario::Runner& r, const scenario::Step& st);
bool parseMt(std::string_view args, scenario::Step* st, std::string* error);
bool runMt(scenario::Runner& r, const scenario::Step& st);
bool parseExpectMo(std::string_view args, scenario::Step* st, std::string* error);
bool runExpectMo(scenario::Runner& r, const scenario::Step& st);
bool parseExpectMoCount(std::string_view args, scenario::Step* st, std::string* error);
bool runExpectMoCount(scenario::Runner& r, const scenario::Step& st);

// A PAYLOAD of mt and expect-mo: "hex:..." (pairs of hex digits, none for
// an empty payload), "file:PATH" (a regular file of at most 100000 bytes),
// else the text itself (already unescaped).
std::optional<std::string> payloadOf(std::string_view spec, std::string* error);

using scenario::Action;
inline constexpr std::array kActions = {
    Action{.keyword = "modem imei", .parse = parseIdentity, .run = runImei, .input = true},
    Action{.keyword = "modem serial", .parse = parseIdentity, .run = runSerial, .input = true},
    Action{.keyword = "modem iccid", .parse = parseIdentity, .run = runIccid, .input = true},
    Action{.keyword = "modem version", .parse = parseVersionArg, .run = runVersion, .input = true},
    Action{.keyword = "modem api-versions",
           .parse = parseApiVersions,
           .run = runApiVersions,
           .input = true},
    Action{.keyword = "modem signal", .parse = parseSignal, .run = runSignal, .input = true},
    Action{
        .keyword = "modem provision", .parse = parseProvision, .run = runProvision, .input = true},
    Action{.keyword = "modem event", .parse = parseEvent, .run = runEvent, .input = true},
    Action{.keyword = "modem respond", .parse = parseRespond, .run = runRespond, .input = true},
    Action{.keyword = "modem silent", .parse = parseSilent, .run = runSilent, .input = true},
    Action{.keyword = "modem delay", .parse = parseDelay, .run = runDelay, .input = true},
    Action{.keyword = "modem reboot", .parse = parseNoArgs, .run = runReboot, .input = true},
    Action{.keyword = "modem line", .parse = parseLine, .run = runLine, .input = true},
    Action{
        .keyword = "modem duplicate", .parse = parseDuplicate, .run = runDuplicate, .input = true},
    Action{.keyword = "expect-modem",
           .parse = parseExpectModem,
           .run = runExpectModem,
           .input = false},
    Action{.keyword = "modem segment-size",
           .parse = parseSegmentSize,
           .run = runSegmentSize,
           .input = true},
    Action{.keyword = "modem segment-deadline",
           .parse = parseDuration,
           .run = runSegmentDeadline,
           .input = true},
    Action{.keyword = "modem mo-status", .parse = parseMoStatus, .run = runMoStatus, .input = true},
    Action{.keyword = "modem mo-fault", .parse = parseMoFault, .run = runMoFault, .input = true},
    Action{.keyword = "modem mo-id", .parse = parseMoId, .run = runMoId, .input = true},
    Action{.keyword = "mt", .parse = parseMt, .run = runMt, .input = true},
    Action{.keyword = "expect-mo", .parse = parseExpectMo, .run = runExpectMo, .input = false},
    Action{.keyword = "expect-mo-count",
           .parse = parseExpectMoCount,
           .run = runExpectMoCount,
           .input = false},
};

}  // namespace modem
