// Handlers of the management requests (signature CdmHandler) and the status
// fillers they share with the start-up event.
#pragma once

#include <cstdint>

#include "Tallow.pb.h"

// Each handler selects its response member, fills it and returns 1.
std::uint8_t cdmHandleRebootRequest(const meridia_tallow_tallow_message_t* request,
                                    meridia_tallow_tallow_message_t* response,
                                    std::uint8_t transport);
std::uint8_t cdmHandleIndicateRequest(const meridia_tallow_tallow_message_t* request,
                                      meridia_tallow_tallow_message_t* response,
                                      std::uint8_t transport);
// The LAN and firewall sections are not supported: always refused.
std::uint8_t cdmHandleLanRequest(const meridia_tallow_tallow_message_t* request,
                                 meridia_tallow_tallow_message_t* response, std::uint8_t transport);
std::uint8_t cdmHandleUpdateLanRequest(const meridia_tallow_tallow_message_t* request,
                                       meridia_tallow_tallow_message_t* response,
                                       std::uint8_t transport);
std::uint8_t cdmHandleFirewallRequest(const meridia_tallow_tallow_message_t* request,
                                      meridia_tallow_tallow_message_t* response,
                                      std::uint8_t transport);
std::uint8_t cdmHandleUpdateFirewallRequest(const meridia_tallow_tallow_message_t* request,
                                            meridia_tallow_tallow_message_t* response,
                                            std::uint8_t transport);

// System information as the status response and the start-up event carry it.
void cdmPopulateSystemInfo(meridia_tallow_tallow_system_info_t* info);
// The satellite modem's identity, signal and provisioning.
void cdmPopulateIridiumInfo(meridia_tallow_tallow_iridium_modem_info_t* info);
