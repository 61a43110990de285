// The receiver tests' firmware (relay_firmware.cpp): it drives the
// receivers' supply lines on command and relays their lines to the host.
#pragma once

int relayFirmwareMain();
