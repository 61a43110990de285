// Handlers of the management requests (signature CdmHandler) and the status
// fillers they share with the start-up event.
#pragma once

#include <cstdint>

#include "Tallow.pb.h"

using CdmMsg = meridia_tallow_tallow_message_t;

// Each handler selects its response member, fills it and returns 1.
std::uint8_t cdmHandleRebootRequest(const meridia_tallow_tallow_message_t* request,
                                    meridia_tallow_tallow_message_t* response,
                                    std::uint8_t transport);
// Takes the same parameter types in the same order as every handler here. CdmMsg is only an alias
// of meridia_tallow_tallow_message_t, so both spellings declare one function type and a new
// handler may use either.
std::uint8_t cdmHandleIndicateRequest(const meridia_tallow_tallow_message_t* request,
                                      meridia_tallow_tallow_message_t* response,
                                      std::uint8_t transport);
// The LAN and firewall sections are not supported: always refused.
std::uint8_t cdmHandleLanRequest(const meridia_tallow_tallow_message_t* request,
                                 meridia_tallow_tallow_message_t* response, std::uint8_t transport);
// The refusal travels inside the response. The return value is 1 here too, just as for a handler
// that did its work, so a caller must not read 1 as a sign that a change was made.
std::uint8_t cdmHandleUpdateLanRequest(const meridia_tallow_tallow_message_t* request,
                                       meridia_tallow_tallow_message_t* response,
                                       std::uint8_t transport);
std::uint8_t cdmHandleFirewallRequest(const meridia_tallow_tallow_message_t* request,
                                      meridia_tallow_tallow_message_t* response,
                                      std::uint8_t transport);
// Refused whatever the request holds, which is why no validator for a firewall or LAN section is
// declared further down.
std::uint8_t cdmHandleUpdateFirewallRequest(const meridia_tallow_tallow_message_t* request,
                                            meridia_tallow_tallow_message_t* response,
                                            std::uint8_t transport);

// Reading a section answers it as stored (absent when it is); updating one
// validates it and stores it only without errors; an update without its
// section changes nothing and is answered as accepted. The buzzer and USB
// sections are read only.
// The location handler also serves the location report (request null), the
// I/O value handler the I/O value report (request null: the channels
// already marked for reporting).
std::uint8_t cdmHandleConfigRequest(const CdmMsg* request, CdmMsg* response,
                                    std::uint8_t transport);
// A section missing from the answer means that none is stored. The return value is 1 in that case
// as well, so only the response tells the two apart.
std::uint8_t cdmHandleSerialRequest(const CdmMsg* request, CdmMsg* response,
                                    std::uint8_t transport);
// The update is all or nothing: a single error keeps the whole section out of storage, so valid
// fields sent along with a bad one are dropped too.
std::uint8_t cdmHandleUpdateSerialRequest(const CdmMsg* request, CdmMsg* response,
                                          std::uint8_t transport);
std::uint8_t cdmHandleBleRequest(const CdmMsg* request, CdmMsg* response, std::uint8_t transport);
// An accepted answer does not prove that something was written, because a request without the
// section is accepted as well. A sender that needs certainty can read the section back with
// cdmHandleBleRequest.
std::uint8_t cdmHandleUpdateBleRequest(const CdmMsg* request, CdmMsg* response,
                                       std::uint8_t transport);
std::uint8_t cdmHandleGnssRequest(const CdmMsg* request, CdmMsg* response, std::uint8_t transport);
std::uint8_t cdmHandleUpdateGnssRequest(const CdmMsg* request, CdmMsg* response,
                                        std::uint8_t transport);
std::uint8_t cdmHandleSensorsRequest(const CdmMsg* request, CdmMsg* response,
                                     std::uint8_t transport);
std::uint8_t cdmHandleUpdateSensorsRequest(const CdmMsg* request, CdmMsg* response,
                                           std::uint8_t transport);
std::uint8_t cdmHandleIoRequest(const CdmMsg* request, CdmMsg* response, std::uint8_t transport);
std::uint8_t cdmHandleUpdateIoRequest(const CdmMsg* request, CdmMsg* response,
                                      std::uint8_t transport);
std::uint8_t cdmHandleImtRequest(const CdmMsg* request, CdmMsg* response, std::uint8_t transport);
std::uint8_t cdmHandleUpdateImtRequest(const CdmMsg* request, CdmMsg* response,
                                       std::uint8_t transport);
std::uint8_t cdmHandleSleepRequest(const CdmMsg* request, CdmMsg* response, std::uint8_t transport);
std::uint8_t cdmHandleUpdateSleepRequest(const CdmMsg* request, CdmMsg* response,
                                         std::uint8_t transport);
std::uint8_t cdmHandleLedsRequest(const CdmMsg* request, CdmMsg* response, std::uint8_t transport);
std::uint8_t cdmHandleUpdateLedsRequest(const CdmMsg* request, CdmMsg* response,
                                        std::uint8_t transport);
std::uint8_t cdmHandleBuzzerRequest(const CdmMsg* request, CdmMsg* response,
                                    std::uint8_t transport);
// Never stores, since the section is read only, but the request still gets its own response member
// and a return of 1.
std::uint8_t cdmHandleUpdateBuzzerRequest(const CdmMsg* request, CdmMsg* response,
                                          std::uint8_t transport);
std::uint8_t cdmHandleUsbRequest(const CdmMsg* request, CdmMsg* response, std::uint8_t transport);
std::uint8_t cdmHandleUpdateUsbRequest(const CdmMsg* request, CdmMsg* response,
                                       std::uint8_t transport);
std::uint8_t cdmHandleSviRequest(const CdmMsg* request, CdmMsg* response, std::uint8_t transport);
std::uint8_t cdmHandleUpdateSviRequest(const CdmMsg* request, CdmMsg* response,
                                       std::uint8_t transport);
std::uint8_t cdmHandleChartRequest(const CdmMsg* request, CdmMsg* response, std::uint8_t transport);
std::uint8_t cdmHandleUpdateChartRequest(const CdmMsg* request, CdmMsg* response,
                                         std::uint8_t transport);
// Shares its system information with the start-up event through cdmPopulateSystemInfo, so a change
// to that filler shows up in both messages.
std::uint8_t cdmHandleStatusRequest(const CdmMsg* request, CdmMsg* response,
                                    std::uint8_t transport);
std::uint8_t cdmHandleGnssFixRequest(const CdmMsg* request, CdmMsg* response,
                                     std::uint8_t transport);
// The request must be tested for null before it is read, as the location report passes none. The
// response is needed in both uses, because the answer or report is built there.
std::uint8_t cdmHandleLocationRequest(const CdmMsg* request, CdmMsg* response,
                                      std::uint8_t transport);
std::uint8_t cdmHandleStlInfoRequest(const CdmMsg* request, CdmMsg* response,
                                     std::uint8_t transport);
std::uint8_t cdmHandleUpdateStlKeyRequest(const CdmMsg* request, CdmMsg* response,
                                          std::uint8_t transport);
std::uint8_t cdmHandleResetStlKeyRequest(const CdmMsg* request, CdmMsg* response,
                                         std::uint8_t transport);
std::uint8_t cdmHandleGnssSpoofRequest(const CdmMsg* request, CdmMsg* response,
                                       std::uint8_t transport);
// With a null request the choice of channels comes from the marks, so they have to be set before
// the call; a channel marked later is not part of that report.
std::uint8_t cdmHandleIoValueRequest(const CdmMsg* request, CdmMsg* response,
                                     std::uint8_t transport);
std::uint8_t cdmHandleUpdateIoValueRequest(const CdmMsg* request, CdmMsg* response,
                                           std::uint8_t transport);

// Validators: the errors of a section or of a test's properties, at most
// `capacity` of them, in the order of the tests; returns how many.
#define PB_(x) meridia_tallow_tallow_##x
// PB_ pastes its argument onto the schema prefix, so PB_(serial_t) becomes
// meridia_tallow_tallow_serial_t. It is undefined again after the last validator to keep so short
// a name out of the files that include this header.
std::uint32_t cdmValidateSerial(const PB_(serial_t) * s, PB_(update_serial_error_t) * errors,
                                std::uint32_t capacity);
// With a capacity of 2 and three failing tests, the first two errors are written, 2 is returned
// and the third is lost. A result equal to the capacity therefore means at least that many errors,
// and reordering the tests changes which ones are reported.
std::uint32_t cdmValidateBle(const PB_(ble_t) * s, PB_(update_ble_error_t) * errors,
                             std::uint32_t capacity);
// A result of 0 means a valid section only if the capacity is at least 1, since with a capacity of
// 0 nothing can be counted.
std::uint32_t cdmValidateGnss(const PB_(gnss_t) * s, PB_(no_error_t) * errors,
                              std::uint32_t capacity);
std::uint32_t cdmValidateSensors(const PB_(sensors_t) * s, PB_(no_error_t) * errors,
                                 std::uint32_t capacity);
// The array must have room for as many elements as the capacity says; only the entries below the
// returned count hold results.
std::uint32_t cdmValidateIo(const PB_(io_t) * s, PB_(update_io_error_t) * errors,
                            std::uint32_t capacity);
std::uint32_t cdmValidateImt(const PB_(imt_t) * s, PB_(update_imt_error_t) * errors,
                             std::uint32_t capacity);
std::uint32_t cdmValidateSleep(const PB_(sleep_t) * s, PB_(update_sleep_error_t) * errors,
                               std::uint32_t capacity);
std::uint32_t cdmValidateLeds(const PB_(leds_t) * s, PB_(no_error_t) * errors,
                              std::uint32_t capacity);
// Uses the same error type as cdmValidateUsb, the other read-only section, whereas serial, BLE,
// I/O, IMT and sleep each have their own.
std::uint32_t cdmValidateBuzzer(const PB_(buzzer_t) * s, PB_(section_error_t) * errors,
                                std::uint32_t capacity);
std::uint32_t cdmValidateUsb(const PB_(usb_t) * s, PB_(section_error_t) * errors,
                             std::uint32_t capacity);
std::uint32_t cdmValidateSvi(const PB_(svi_t) * s, PB_(no_error_t) * errors,
                             std::uint32_t capacity);
std::uint32_t cdmValidateChart(const PB_(chart_t) * s, PB_(no_error_t) * errors,
                               std::uint32_t capacity);
// The message types say apnt where the functions here say Stl, so a search for the key's fields or
// errors has to use the schema's spelling.
std::uint32_t cdmValidateStlKey(const PB_(apnt_key_t) * key, PB_(update_apnt_key_error_t) * errors,
                                std::uint32_t capacity);
// Shares its error type with the next two validators, so one array can serve all three. To collect
// from two of them, pass the second the rest of the array: after 1 error in an array of 4, that is
// errors + 1 with a capacity of 3.
std::uint32_t cdmValidateGnssSpoof(const PB_(gnss_spoof_properties_t) * p,
                                   PB_(gnss_spoof_error_t) * errors, std::uint32_t capacity);
std::uint32_t cdmValidateTimeSpoof(const PB_(time_spoof_properties_t) * p,
                                   PB_(gnss_spoof_error_t) * errors, std::uint32_t capacity);
std::uint32_t cdmValidateGnssJam(const PB_(gnss_jam_properties_t) * p,
                                 PB_(gnss_spoof_error_t) * errors, std::uint32_t capacity);
#undef PB_

// System information as the status response and the start-up event carry it.
void cdmPopulateSystemInfo(meridia_tallow_tallow_system_info_t* info);
// The satellite modem's identity, signal and provisioning.
void cdmPopulateIridiumInfo(meridia_tallow_tallow_iridium_modem_info_t* info);
