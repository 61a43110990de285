// The BLE module's and the phone's scenario actions, the rows the module's
// entry in the world device table points to:
//   phone connect [mtu N]             the phone connects to the advertising
//                                     module (MTU exchange when N is given)
//                                     and discovers its database
//   phone disconnect
//   phone read CHAR [by-type|offset N]  CHAR: mo-status, mt-status,
//   phone write CHAR VALUE            mo-data1-5, mt-data1-5, device-name,
//   phone subscribe CHAR              appearance, manufacturer, system-id,
//                                     or 0xHHHH (VALUE: hex:0A1B... or text)
//   phone message PAYLOAD             the management client sends PAYLOAD
//                                     (an encoded envelope) with its CRC,
//                                     framed and in chunks
//   phone mgmt TEXT                   the same for an envelope in text format
//                                     ('id: 7 reboot_request {}')
//   phone stop-reading | resume-reading  it stops taking the terminal's chunks
//   expect-phone TEXT within DURATION the phone's log since the previous match
//   expect-phone-none TEXT within DURATION  the phone's log gains no TEXT
//   expect-phone-mgmt TEXT within DURATION  a whole message the phone took,
//                                     decoded, in one-line text format
//   ble silent on|off                 the module answers nothing, sends nothing
//   ble garbage [N]                   N bytes of noise on the line now (16)
//   ble truncated [N]                 the next N packets it sends cut short (1)
//   ble unknown-event                 an event the host has no name for
//   ble command-error NAME|any [CODE] the next such command fails (0x0002)
//   ble drop-response NAME|any        the next such command gets no response
//   ble cts-held on|off               it takes no bytes from the MCU
//   expect-ble TEXT within DURATION   the module's log (commands taken, events
//                                     sent) since the previous match
#pragma once

#include <array>
#include <memory>

#include "scenario.h"
#include "world.h"

namespace sim::ble {

std::unique_ptr<world::UartDevice> makeModule();

bool parsePhone(std::string_view args, scenario::Step* st, std::string* error);
bool runPhone(scenario::Runner& r, const scenario::Step& st);
bool parseBle(std::string_view args, scenario::Step* st, std::string* error);
bool runBle(scenario::Runner& r, const scenario::Step& st);
bool parseExpect(std::string_view args, scenario::Step* st, std::string* error);
bool runExpectPhone(scenario::Runner& r, const scenario::Step& st);
bool runExpectBle(scenario::Runner& r, const scenario::Step& st);
bool runExpectPhoneMgmt(scenario::Runner& r, const scenario::Step& st);
bool runExpectPhoneNone(scenario::Runner& r, const scenario::Step& st);

using scenario::Action;
inline constexpr std::array kActions = {
    Action{.keyword = "phone", .parse = parsePhone, .run = runPhone, .input = true},
    Action{.keyword = "ble", .parse = parseBle, .run = runBle, .input = true},
    Action{.keyword = "expect-phone", .parse = parseExpect, .run = runExpectPhone, .input = false},
    Action{.keyword = "expect-phone-none",
           .parse = parseExpect,
           .run = runExpectPhoneNone,
           .input = false},
    Action{.keyword = "expect-phone-mgmt",
           .parse = parseExpect,
           .run = runExpectPhoneMgmt,
           .input = false},
    Action{.keyword = "expect-ble", .parse = parseExpect, .run = runExpectBle, .input = false},
};

}  // namespace sim::ble
