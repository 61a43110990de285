// Receiver power-up: the supply lines, the UARTs, reception, the M10's
// antenna supervision and the STL receiver's SCPI set-up and settings.
#include "Tavik-GNSS-control.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "Tavik-GNSS-intake.h"
#include "Tavik-GNSS-stl.h"
#include "Tavik-GNSS-ubx.h"
#include "config/Tavik-cfgUtils.h"
#include "marine/nmea2000.h"
#include "storage/fileUtil.h"

volatile uint8_t bGnssEnabled = 0;
volatile uint8_t bGnssInitalised = 0;
UART_HandleTypeDef* gnssPrimaryUart = nullptr;
UART_HandleTypeDef* gnssSecondaryUart = nullptr;

namespace {

// Board lines: the GNSS supply (the M10), the STL receiver's supply, and
// the receivers' shared enable on port E.
GPIO_TypeDef* const kGnssPowerPort = GPIOD;
constexpr uint16_t kGnssPowerPin = GPIO_PIN_1;
GPIO_TypeDef* const kStlPowerPort = GPIOB;
constexpr uint16_t kStlPowerPin = GPIO_PIN_14;
GPIO_TypeDef* const kRxEnablePort = GPIOE;
constexpr uint16_t kRxEnablePin = GPIO_PIN_6;

// The receivers' power-up times.
constexpr uint32_t kSettleMs = 25000;
constexpr uint32_t kSupplyMs = 500;
constexpr uint32_t kM10StartMs = 1000;

constexpr uint32_t kStlBaud = 115200;
constexpr uint32_t kM10Baud = 9600;

// The STL receiver's banner comes 1.5 s after power; a unit silent for
// 10 s is taken as started all the same, and the set-up goes on (its
// queries then answer "Pending").
constexpr uint32_t kStlFirstTextMs = 10000;
constexpr uint32_t kStlFirstTextPollMs = 10;
constexpr uint32_t kStlSettleMs = 10000;
constexpr uint32_t kM10SetupPauseMs = 1000;
constexpr uint32_t kM10TimeoutMs = 50;

// CFG-VALSET frames of the M10's antenna supervision, in the order they go
// (u-blox M10 interface description, CFG-HW keys).
using UbxFrame = std::array<uint8_t, 17>;
constexpr std::array<UbxFrame, 5> kAntennaSupervision{{
    {0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x01, 0x01, 0x00, 0x00, 0x38, 0x00, 0xA3, 0x20, 0x03,
     0x99, 0x7E},  // ANT_SUP_OPEN_PIN
    {0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x01, 0x01, 0x00, 0x00, 0x37, 0x00, 0xA3, 0x20, 0x02,
     0x97, 0x78},  // ANT_SUP_SSHORT_PIN
    {0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x01, 0x01, 0x00, 0x00, 0x2F, 0x00, 0xA3, 0x10, 0x01,
     0x7E, 0x2F},  // ANT_CFG_SHORTDET
    {0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x01, 0x01, 0x00, 0x00, 0x30, 0x00, 0xA3, 0x10, 0x01,
     0x7F, 0x34},  // ANT_CFG_SHORTDET_POL
    {0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x01, 0x01, 0x00, 0x00, 0x2E, 0x00, 0xA3, 0x10, 0x01,
     0x7D, 0x2A},  // ANT_CFG_VOLTCTRL
}};

constexpr bool ubxChecksumsHold() {
  for (const UbxFrame& f : kAntennaSupervision)
    if (!ubxChecksumHolds(f)) return false;
  return true;
}
static_assert(ubxChecksumsHold(), "antenna supervision frame with a wrong checksum");

// Sent by DMA: the bytes must outlive the call.
constexpr char kPollPosition[] = "$PUBX,00*33\r\n";

void outputPin(GPIO_TypeDef* port, uint16_t pin, GPIO_PinState level) {
  HAL_GPIO_WritePin(port, pin, level);
  GPIO_InitTypeDef init{};
  init.Pin = pin;
  init.Mode = GPIO_MODE_OUTPUT_PP;
  init.Pull = GPIO_NOPULL;
  init.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(port, &init);
}

void initUart(UART_HandleTypeDef* huart, USART_TypeDef* instance, uint32_t baud) {
  huart->Instance = instance;
  huart->Init.BaudRate = baud;
  huart->Init.WordLength = UART_WORDLENGTH_8B;
  huart->Init.StopBits = UART_STOPBITS_1;
  huart->Init.Parity = UART_PARITY_NONE;
  huart->Init.Mode = UART_MODE_TX_RX;
  huart->Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart->Init.OverSampling = UART_OVERSAMPLING_16;
  (void)HAL_UART_Init(huart);
}

void powerM10(UART_HandleTypeDef* huart) {
  outputPin(kGnssPowerPort, kGnssPowerPin, GPIO_PIN_SET);
  osDelay(kSupplyMs);
  initUart(huart, UART5, kM10Baud);
  for (const UbxFrame& f : kAntennaSupervision)
    (void)HAL_UART_Transmit(huart, f.data(), static_cast<uint16_t>(f.size()), kM10TimeoutMs);
  osDelay(kM10StartMs);
}

void pollM10Position(UART_HandleTypeDef* huart) {
  (void)HAL_UART_Transmit_DMA(huart, reinterpret_cast<const uint8_t*>(kPollPosition),
                              static_cast<uint16_t>(sizeof kPollPosition - 1));
}

void log(const char* text) {
  (void)fileUtilAppLog(text, std::strlen(text));
}

// The receiver's first text (its banner, or anything else) tells that it
// runs; a bounded wait, so a dead receiver cannot hold the task for good.
void awaitStlText() {
  for (uint32_t waited = 0; bStlInitialised == 0; waited += kStlFirstTextPollMs) {
    if (waited >= kStlFirstTextMs) {
      log("APNT receiver sent no text within 10 s of power-up");
      return;
    }
    osDelay(kStlFirstTextPollMs);
  }
}

void powerUp() {
  __HAL_RCC_GPIOB_CLK_ENABLE();
  __HAL_RCC_GPIOD_CLK_ENABLE();
  __HAL_RCC_GPIOE_CLK_ENABLE();
  if (cfgUtilsGetDeviceStlFitted() == 0) {
    outputPin(kRxEnablePort, kRxEnablePin, GPIO_PIN_SET);
    osDelay(kSettleMs);
    powerM10(gnssPrimaryUart);
    gnssRxStartDMAHandler();
    pollM10Position(gnssPrimaryUart);
    return;
  }
  osDelay(kSettleMs);
  if (gnssSecondaryUart != nullptr) {
    outputPin(kRxEnablePort, kRxEnablePin, GPIO_PIN_SET);
    powerM10(gnssSecondaryUart);
  }
  outputPin(kStlPowerPort, kStlPowerPin, GPIO_PIN_SET);
  osDelay(kSupplyMs);
  initUart(gnssPrimaryUart, USART3, kStlBaud);
  gnssRxStartDMAHandler();
  configLoadInProgressFlag = 1;
  awaitStlText();
  osDelay(kStlSettleMs);
  gnssSetupStlUnit(gnssPrimaryUart);
  if (gnssGetStlKey() != 0) gnssSendStlFileKey();
  configLoadInProgressFlag = 0;
  if (gnssSecondaryUart != nullptr) pollM10Position(gnssSecondaryUart);
}

// The configured settings, again at every load.
void applyStlSettings() {
  configLoadInProgressFlag = 1;
  gnssSetStlPower(gnssPrimaryUart);
  gnssSetStlMode(gnssPrimaryUart);
  gnssSetStlKalmanFilter(gnssPrimaryUart);
  gnssSetStlSensitivity(gnssPrimaryUart);
  gnssSetStlOutputsAndShow();
  configLoadInProgressFlag = 0;
}

}  // namespace

void gnssPowerOff() {
  __HAL_RCC_GPIOD_CLK_ENABLE();
  outputPin(kGnssPowerPort, kGnssPowerPin, GPIO_PIN_RESET);
}

void gnssLoadConfiguration() {
  if (cfgutilsIsGnssEnabled() == 0) {
    if (bGnssEnabled != 0 || bGnssInitalised == 0) {
      gnssRxStopPrimary();
      gnssPowerOff();
      bGnssEnabled = 0;
      bGnssInitalised = 1;
    }
    return;
  }
  if (gnssPrimaryUart == nullptr) return;
  if (bGnssEnabled == 0 || bGnssInitalised == 0) {
    powerUp();
    bGnssEnabled = 1;
    bGnssInitalised = 1;
  }
  gnssUbxRxInit();
  if (cfgUtilsGetDeviceStlFitted() != 0) {
    applyStlSettings();
    if (cfgUtilsGetNmeaFwdEnabled() != 0 && cfgUtilsGetDeviceCanFitted() != 0)
      gnssNmea2000Init();
  }
  osDelay(kM10SetupPauseMs);
  gnssUbxM10Setup(gnssSecondaryUart);
}
