// The STL (APNT) receiver on USART3: its SCPI commands, the set-up and
// command file, identity and subscription reads, the service key, the
// mode, Kalman, sensitivity and power settings, the error estimate, and
// the texts other modules show.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string_view>

#include "stm32l4xx_hal.h"

// SCPI command texts, exact bytes.
inline constexpr std::string_view SCPI_STL_SCPI_OFF = "SYST:COMM:SCPI:PRO OFF;\r\n";
inline constexpr std::string_view SCPI_NMEA_STL_TRACE_OFF = "SERV:TRACE 0\r\n";
inline constexpr std::string_view SCPI_COMM_ECHO_OFF = "SYST:COMM:SER:ECHO OFF;PRO OFF\r\n";
inline constexpr std::string_view SCPI_NMEA_OFF = "RECE:NMEA:OUT OFF\r\n";
inline constexpr std::string_view SCPI_STL_PTIME = "PTIM:OUT:SCPI OFF;\r\n";
inline constexpr std::string_view SCPI_STL_FIRMWARE_VERSION = "*IDN?;\r\n";
inline constexpr std::string_view SCPI_STL_SERIAL_NUMBER = "RECE:STL:AUTHSN?;\r\n";
inline constexpr std::string_view SCPI_STL_SUBSCRIPTION_START = "RECE:STL:SUBS:START?;\r\n";
inline constexpr std::string_view SCPI_STL_SUBSCRIPTION_END = "RECE:STL:SUBS:END?;\r\n";
inline constexpr std::string_view SCPI_STL_SUBSCRIPTION_VALID = "RECE:STL:SUBS:VALID?;\r\n";
inline constexpr std::string_view SCPI_STL_SUBSCRIPTION_STATUS = "RECE:STL:SUBS:STAT?;\r\n";
inline constexpr std::string_view SCPI_STL_SUBSCRIPTION_FEATURE = "RECE:STL:SUBS:FEAT?;\r\n";
inline constexpr std::string_view SCPI_STL_SEND_KEY = "RECE:STL:AUTHKEY ";
inline constexpr std::string_view SCPI_STL_ENTER_KEY = SCPI_STL_SEND_KEY;
inline constexpr std::string_view SCPI_STL_RESET_KEY = "RECE:STL:AUTHKEY:RES ONCE;\r\n";
inline constexpr std::string_view SCPI_STL_OP_MODE_STAT = "RECE:STL:GEOLOC STATIC;\r\n";
inline constexpr std::string_view SCPI_STL_OP_MODE_DYN = "RECE:STL:GEOLOC DYNAMIC;\r\n";
inline constexpr std::string_view SCPI_STL_OP_MODE_AUTO = "RECE:STL:GEOLOC AUTO;\r\n";
inline constexpr const char* SCPI_STL_KALMAN_FORMAT = "RECE:STL:DYNAMIC %.2f, %.2f, %.2f, %.2f;\r\n";
inline constexpr std::string_view SCPI_STL_SENSITIVITY_LOW = "RECE:STL:SENS LOW;\r\n";
inline constexpr std::string_view SCPI_STL_SENSITIVITY_MEDIUM = "RECE:STL:SENS MEDIUM;\r\n";
inline constexpr std::string_view SCPI_STL_SENSITIVITY_HIGH = "RECE:STL:SENS HIGH;\r\n";
inline constexpr std::string_view SCPI_STL_AGC = "RECE:STL:AGC 1800;\r\n";
inline constexpr std::string_view SCPI_STL_POWER_OFF = "SYST:PWRSAV:MODE OFF;\r\n";
inline constexpr std::string_view SCPI_STL_POWER_ALL =
    "SYST:PWRSAV:MODE DUTY-CYCLE;SYST:PWRSAV:MODE RF-RECEIVER;SYST:PWRSAV:MODE SECOND-MCU;\r\n";
inline constexpr std::string_view SCPI_NMEA_STL_GGA_RMC_ON =
    "RECE:GPGGA 1;RECE:GPRMC 1;RECE:GPZDA 1;RECE:PJLTSTAT 1;RECE:PJLTPOS 1;RECE:PJLTVEL 1\r\n";
inline constexpr std::string_view SCPI_NMEA_GNSS_GGA_ON = "RECE:NMEA:SCPI:GNGGA ON\r\n";
inline constexpr std::string_view SCPI_NMEA_GNSS_RMC_ON = "RECE:NMEA:SCPI:GNRMC ON\r\n";
inline constexpr std::string_view SCPI_NMEA_GNSS_GGA_RMC_OFF =
    "RECE:SCPI:GNGGA OFF;RECE:SCPI:GNRMC OFF\r\n";
inline constexpr std::string_view SCPI_NMEA_STL_SVI_ON = "RECE:PJLTSVI ON\r\n";
inline constexpr std::string_view SCPI_STL_SYST_SHOW = "SYST:SHOW?;\r\n";
inline constexpr std::string_view SCPI_STL_SYSTEM_SHOW = SCPI_STL_SYST_SHOW;

// Files on volume A, each deleted once read: the command lines that
// replace the default set-up, and the service key.
inline constexpr const char* kStlCommandFile = "APNT-Com.txt";
inline constexpr const char* kStlKeyFile = "/APNT-Key.txt";
inline constexpr uint32_t kStlCommandFileMax = 5000;

// 1 when an STL receiver is fitted and its serial number begins "JL".
extern volatile uint8_t bStlOk;

// Creates the STL transaction lock (once). Called by gnssInit.
void gnssStlCreate();

// Sends `len` bytes to the STL receiver after the 500 ms pause between
// commands, under the transaction lock. Returns 1 when they went out.
uint8_t gnssStlSendCommand(const uint8_t* bytes, uint32_t len);
uint8_t gnssStlSendCommand(std::string_view text);

// Sends the query and waits for its reply: up to attempts - 1 polls 1 ms
// apart for a complete reply, then a partial one ending in CR LF. The reply
// (closing line ends removed, cut to size - 1, NUL-terminated) goes to
// `reply`; *replied becomes 1 when one was taken. Send and wait hold the
// transaction lock, so no other task's command or reply comes between.
void gnssStlGetInfo(const char* command, uint32_t length, char* reply, uint32_t size,
                    uint8_t* replied, uint32_t attempts);
// Takes a reply now: the complete one, or with `partial` the one being
// collected when it ends in CR LF. 1 when one was taken.
uint8_t gnssStlReceive(char* reply, uint32_t size, uint8_t partial);

// Command file and defaults, then the identity and subscription queries.
void gnssSetupStlUnit(UART_HandleTypeDef* uart);
// Sends the lines of "APNT-Com.txt" and deletes it. 1 when at least one
// line was sent; 0 when the file is absent, empty, over 5000 bytes or holds
// no line (the defaults are then sent instead).
uint8_t gnssSendStlCommandList();

// Reads and deletes the key file: 1 with a key in stlKeyData.
uint8_t gnssGetStlKey();
// Sends the key read from the key file.
void gnssSendStlFileKey();
// Sends "RECE:STL:AUTHKEY " + key + "\r\n" as a fixed frame of
// frameSize - 1 bytes, the command followed by NUL bytes (frameSize at
// most 70). 0 when the command does not fit or did not go out.
uint8_t gnssStlSendKeyFrame(const char* key, uint32_t frameSize);

// A key handed over by management: the receiver's serial number (up to 30
// characters) and the key (up to 28).
struct StlKeyRecord {
  char serialNumber[31];
  char key[29];
};
// Sends the key command with the record's key. 1 when it went out.
uint8_t gnssSetStlKey(const StlKeyRecord& record);
// Sends the key-reset command. 1 when it went out.
uint8_t gnssResetStlKey();

// The configured settings: each recognised value records its name and
// sends its command; any other value sends nothing.
void gnssSetStlMode(UART_HandleTypeDef* uart);
void gnssSetStlKalmanFilter(UART_HandleTypeDef* uart);
void gnssSetStlSensitivity(UART_HandleTypeDef* uart);
// Power saving: 0 FAST, 1 ECO.
void gnssSetStlPower(UART_HandleTypeDef* uart);
// The NMEA output switches, then SYST:SHOW into the application log.
void gnssSetStlOutputsAndShow();

// Texts: "Pending" without an STL receiver or before the reply arrived.
const char* gnssGetStlSerial();
const char* gnssGetStlFwVersion();
const char* gnssGetStlSubStart();
const char* gnssGetStlSubEnd();
const char* gnssGetStlSubValid();
const char* gnssGetStlSubStatus();
const char* gnssGetStlSubFeature();
const char* gnssGetStlPower();
const char* gnssGetStlGeoloc();
const char* gnssGetStlKalmanFilter();
const char* gnssGetStlSensitivity();
// Kalman values, 0.0 without an STL receiver or before a filter was set.
double gnssGetStlVtc();
double gnssGetStlHtc();
double gnssGetStlVss();
double gnssGetStlHss();

// Metres of estimated position error for a PFOM of 1..9, else 0.
uint32_t gnssPfomToEpe(int32_t pfom);
// The estimate of the last PJLTPOS as text: "<75m", ">5000m" for PFOM 9
// unscaled, "" without one; scaled by epeScale with `scaled` 1.
const char* gnssGetStlEpe(uint8_t scaled);
// PFOM of the last PJLTPOS.
int32_t gnssGetStlPfom();
