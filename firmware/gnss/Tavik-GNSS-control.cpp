// Receiver power-up: the supply lines, the UARTs and reception. The STL
// receiver's SCPI set-up and the M10's UBX set-up are not sent; both
// receivers stream their default sentences once powered.
#include "Tavik-GNSS-control.h"

#include "Tavik-GNSS-intake.h"
#include "config/Tavik-cfgUtils.h"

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
  osDelay(kM10StartMs);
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
  if (bGnssEnabled != 0 && bGnssInitalised != 0) return;
  if (gnssPrimaryUart == nullptr) return;
  __HAL_RCC_GPIOB_CLK_ENABLE();
  __HAL_RCC_GPIOD_CLK_ENABLE();
  __HAL_RCC_GPIOE_CLK_ENABLE();
  if (cfgUtilsGetDeviceStlFitted() == 0) {
    outputPin(kRxEnablePort, kRxEnablePin, GPIO_PIN_SET);
    osDelay(kSettleMs);
    powerM10(gnssPrimaryUart);
  } else {
    osDelay(kSettleMs);
    if (gnssSecondaryUart != nullptr) {
      outputPin(kRxEnablePort, kRxEnablePin, GPIO_PIN_SET);
      powerM10(gnssSecondaryUart);
    }
    outputPin(kStlPowerPort, kStlPowerPin, GPIO_PIN_SET);
    osDelay(kSupplyMs);
    initUart(gnssPrimaryUart, USART3, kStlBaud);
  }
  gnssRxStartDMAHandler();
  bGnssEnabled = 1;
  bGnssInitalised = 1;
}
