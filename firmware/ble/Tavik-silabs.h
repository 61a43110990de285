// The terminal's side of the BLE module's stack: the GATT database it builds
// at every module boot (the management service, Generic Access, Device
// Information), the module's identity and version, advertising, the one
// connection to a phone, the phone's reads and writes of the management
// characteristics and the chunked transfer with its status handshake.
// Everything runs in the BLE task through silabsEventHandler, except
// silabsMoWrite, which the BLE message pump calls.
#pragma once

#include <cstdint>

#include "sl_bt_api.h"

// Hands the UART transport to the host library and creates the MO chunk
// semaphore (one token, free). Returns 1, or 0 when the library refused.
std::uint8_t silabsInitaliseApi(sl_bt_tx_fn tx, sl_bt_rx_fn rx, sl_bt_peek_fn peek);

using SilabsConnectCb = void (*)(const std::uint8_t* address, std::uint8_t length);
using SilabsVoidCb = void (*)();
using SilabsMtWriteCb = void (*)(const std::uint8_t* data, std::uint16_t length);
// Stores each callback that is not null; a null one keeps the previous.
void silabsRegisterCallbacks(SilabsConnectCb connect, SilabsVoidCb disconnect, SilabsVoidCb reset,
                             SilabsMtWriteCb mtWrite, SilabsVoidCb moWrite);

// The device name from the three serial-number words, once, while no name
// is set and all three are present.
void silabsSetBleDeviceName(const char* w1, const char* w2, const char* w3);

// Serves the module once: one event, or one idle duty (a status
// notification due, the idle time-out). Returns non-zero when it handled an
// event from the module. BLE task only.
std::uint8_t silabsEventHandler();

// Offers one MO chunk (at most 100 bytes) to the phone. Returns 1 when it
// was placed in MO data 1 to 5, 0 when refused (too long, or the previous
// chunk not yet taken after 10 ms). BLE message pump.
std::uint8_t silabsMoWrite(const std::uint8_t* data, std::uint16_t length);

// The module application's version; 0 (outputs untouched) while unknown.
std::uint8_t silabsGetFwVersion(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* patch);
const char* silabsGetBleDeviceName();
const char* silabsGetBoardName();
// Identity address byte i (0-5, most significant first), System ID byte i
// (0-7); 0 for any other index.
std::uint8_t silabsGetMac(int i);
std::uint8_t silabsGetSystemIdentity(int i);
// Whether a phone's connection is being served.
std::uint8_t silabsIsConnected();
