#include "Tavik-CDM-handlers.h"

#include <cmath>
#include <cstdio>

#include "Tavik-CDM.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "gnss/Tavik-GNSS.h"
#include "io/Brio-integIO.h"
#include "io/Tavik-I2C-Sensors.h"
#include "modem/Tavik-Iridium-9770.h"

namespace {

#define PB(x) meridia_tallow_tallow_##x
#define TAG(member) meridia_tallow_tallow_message_t_##member##_tag

using Msg = meridia_tallow_tallow_message_t;

// Selects the response member `tag` and refuses with one error code.
template <typename Response, typename Error>
std::uint8_t refuse(Msg* response, pb_size_t tag, Response& member, Error code) {
  response->which_payload = tag;
  member.success = false;
  member.errors_count = 1;
  member.errors[0] = code;
  return 1;
}

// A reading in whole degrees, carried as its two's-complement bit pattern;
// a reading that is not a number or beyond 32 bits leaves 0.
std::uint32_t wholeDegrees(float celsius) {
  if (!std::isfinite(celsius) || celsius <= -2147483648.0f || celsius >= 2147483648.0f) return 0;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(celsius));
}

PB(model_t) modelCode() {
  const bool stl = cfgUtilsGetDeviceStlFitted() != 0;
  if (cfgUtilsIsOem() != 0) return stl ? PB(model_t_MODEL_OEM_APNT) : PB(model_t_MODEL_OEM);
  if (!stl) return PB(model_t_MODEL_STANDARD);
  if (cfgUtilsIs2000() != 0) return PB(model_t_MODEL_APNT_2000);
  if (cfgUtilsIs0183() != 0) return PB(model_t_MODEL_APNT_0183);
  return PB(model_t_MODEL_APNT);
}

void firmware(PB(firmware_info_t) & f, PB(firmware_kind_t) kind, bool updatable, const char* fmt,
              long a, long b, long c) {
  f.kind = kind;
  f.updatable = updatable;
  // A version beyond the field is cut to it.
  if (std::snprintf(f.version, sizeof f.version, fmt, a, b, c) < 0) f.version[0] = '\0';
}

template <std::size_t N>
void copyText(char (&dst)[N], const char* src) {
  std::snprintf(dst, N, "%s", src != nullptr ? src : "");
}

}  // namespace

std::uint8_t cdmHandleRebootRequest(const Msg*, Msg* response, std::uint8_t transport) {
  response->which_payload = TAG(reboot_response);
  response->payload.reboot_response.success = true;
  pendingReboot = transport == kCdmTransportBle ? 2 : 3;
  return 1;
}

std::uint8_t cdmHandleIndicateRequest(const Msg*, Msg* response, std::uint8_t) {
  response->which_payload = TAG(indicate_response);
  response->payload.indicate_response.success = true;
  return 1;
}

std::uint8_t cdmHandleLanRequest(const Msg*, Msg* response, std::uint8_t) {
  return refuse(response, TAG(lan_response), response->payload.lan_response,
                PB(section_error_t_SECTION_ERROR_NOT_SUPPORTED));
}

std::uint8_t cdmHandleUpdateLanRequest(const Msg*, Msg* response, std::uint8_t) {
  return refuse(response, TAG(update_lan_response), response->payload.update_lan_response,
                PB(update_lan_error_t_UPDATE_LAN_ERROR_NOT_SUPPORTED));
}

std::uint8_t cdmHandleFirewallRequest(const Msg*, Msg* response, std::uint8_t) {
  return refuse(response, TAG(firewall_response), response->payload.firewall_response,
                PB(section_error_t_SECTION_ERROR_NOT_SUPPORTED));
}

std::uint8_t cdmHandleUpdateFirewallRequest(const Msg*, Msg* response, std::uint8_t) {
  return refuse(response, TAG(update_firewall_response), response->payload.update_firewall_response,
                PB(update_firewall_error_t_UPDATE_FIREWALL_ERROR_NOT_SUPPORTED));
}

void cdmPopulateSystemInfo(PB(system_info_t) * info) {
  const char* words[3];
  for (int i = 0; i < 3; ++i) {
    words[i] = cfgUtilsGetDeviceString("Tern3Names", i);
    if (words[i] == nullptr) words[i] = "-";
  }
  std::snprintf(info->serial_number, sizeof info->serial_number, "%s.%s.%s", words[0], words[1],
                words[2]);

  info->has_application = info->has_modem_firmware = info->has_ble_firmware = true;
  info->has_bootloader = info->has_gnss_firmware = true;
  firmware(info->application, PB(firmware_kind_t_FIRMWARE_KIND_APPLICATION), true,
           "%02li.%02li.%02li", tavDefaultGetAppVer(0), tavDefaultGetAppVer(1),
           tavDefaultGetAppVer(2));
  firmware(info->modem_firmware, PB(firmware_kind_t_FIRMWARE_KIND_MODEM), true, "%ld.%ld.%ld",
           iridGetFwVersion(0), iridGetFwVersion(1), iridGetFwVersion(2));
  firmware(info->bootloader, PB(firmware_kind_t_FIRMWARE_KIND_BOOTLOADER), true,
           "%02ld.%02ld.%02ld", blGetFwVersion(0), blGetFwVersion(1), blGetFwVersion(2));
  // The BLE module's and the GNSS receiver's version readers come with their
  // drivers; until then their entries carry no version text.
  info->ble_firmware.kind = PB(firmware_kind_t_FIRMWARE_KIND_BLE);
  info->ble_firmware.updatable = true;
  info->gnss_firmware.kind = PB(firmware_kind_t_FIRMWARE_KIND_GNSS);

  info->uptime = static_cast<std::uint32_t>(upTimeSecs);
  info->utc_time = gnssRtcGetUtc();
  info->free_heap = currFreeHeap;
  info->mcu_temperature = wholeDegrees(brioIo_getMcuTemp());
  info->pcb_temperature = wholeDegrees(i2cSensorsGetTemperature());
  info->reset_cause = resetCause < 7 ? static_cast<PB(reset_cause_t)>(resetCause)
                                     : PB(reset_cause_t_RESET_CAUSE_UNKNOWN);
  info->model = modelCode();
}

void cdmPopulateIridiumInfo(PB(iridium_modem_info_t) * info) {
  copyText(info->imei, iridGetImei());
  copyText(info->iccid, iridGetIccId());
  copyText(info->serial_number, iridGetSerial());
  copyText(info->model, "9704");
  info->signal_bars = static_cast<std::uint32_t>(iridGetSignalBars());
  info->signal_level = iridGetSignalLevel();
  info->messaging_provisioned = iridGetProvisioningStatus().messaging != 0;
}
