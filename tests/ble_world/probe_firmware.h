// The BLE board test's firmware (probe_firmware.cpp): it powers the module,
// speaks to it through the host library stand-in over USART1 and reports
// on the host port.
#pragma once

int bleProbeMain();
