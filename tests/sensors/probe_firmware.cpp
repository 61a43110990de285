/*
 * Reads the sensors on two I2C buses and five ADC1 inputs in one RTOS task and sends each round as
 * a text line on USART2, while a second task blinks an LED. The entry point sets up pins, UART,
 * buses and ADC before it creates the tasks, because the probe task uses the shared handles
 * without checking them. After that only the probe task uses the handles, so they need no lock. A
 * failed read becomes text in its own field, and the rest of the line still goes out.
 */
#include "probe_firmware.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cmsis_os2.h"
#include "stm32l4xx_hal.h"

namespace {

UART_HandleTypeDef host;
I2C_HandleTypeDef i2c2, i2c3;
ADC_HandleTypeDef adc;

// The HAL takes the 7-bit address shifted left by one, so 0x48 goes in as 0x90.
constexpr std::uint16_t kTemp = 0x48 << 1, kPower = 0x40 << 1, kAccel = 0x4C << 1;

// Call it straight after the failed transfer, before another one changes ErrorCode. An error other
// than a time-out reads as NACK.
const char* failure(I2C_HandleTypeDef* bus) {
  return bus->ErrorCode == HAL_I2C_ERROR_TIMEOUT ? "TMO" : "NACK";
}

// Register `reg` of `n` bytes (1 or 2) as hex into `out`, or the failure.
void readHex(I2C_HandleTypeDef* bus, std::uint16_t addr, std::uint8_t reg, int n, char* out) {
  std::uint8_t b[2] = {0, 0};
  // The register pointer goes out in a transfer of its own. If that fails, the read is skipped and
  // the text tells of the first failure.
  if (HAL_I2C_Master_Transmit(bus, addr, &reg, 1, 1000) != HAL_OK ||
      HAL_I2C_Master_Receive(bus, addr, b, static_cast<uint16_t>(n), 1000) != HAL_OK) {
    std::strcpy(out, failure(bus));
    return;
  }
  if (n == 1) {
    std::snprintf(out, 8, "%02X", b[0]);
  } else {
    std::snprintf(out, 8, "%02X%02X", b[0], b[1]);
  }
}

void writeBytes(I2C_HandleTypeDef* bus, std::uint16_t addr, std::uint8_t a, std::uint8_t b,
                std::uint8_t c, int n) {
  std::uint8_t d[3] = {a, b, c};
  HAL_I2C_Master_Transmit(bus, addr, d, static_cast<uint16_t>(n), 1000);
}

void probeTask(void*) {
  for (;;) {
    char t[8], bus[8], cur[8], pow[8], acc[8];
    // Written again on each round, so sensors that fell back to their reset values are set up
    // before they are read.
    writeBytes(&i2c2, kTemp, 0x01, 0x60, 0, 2);  // 12-bit resolution
    readHex(&i2c2, kTemp, 0x00, 2, t);
    writeBytes(&i2c3, kPower, 0x05, 0x04, 0x41, 3);
    writeBytes(&i2c3, kPower, 0x00, 0x47, 0xBF, 3);
    readHex(&i2c3, kPower, 0x02, 2, bus);
    readHex(&i2c3, kPower, 0x04, 2, cur);
    readHex(&i2c3, kPower, 0x03, 2, pow);
    readHex(&i2c2, kAccel, 0x18, 1, acc);
    std::uint32_t counts[5] = {};
    HAL_ADC_Start(&adc);
    // One start runs the whole scan and each poll waits for the next conversion. A poll that fails
    // leaves its count at 0.
    for (auto& c : counts) {
      if (HAL_ADC_PollForConversion(&adc, 10) == HAL_OK) c = HAL_ADC_GetValue(&adc);
    }
    HAL_ADC_Stop(&adc);
    char line[160];
    const int n =
        std::snprintf(line, sizeof line, "T=%s P=%s,%s,%s A=%s IO=%lu,%lu,%lu,%lu M=%lu\r\n", t,
                      bus, cur, pow, acc, static_cast<unsigned long>(counts[0]),
                      static_cast<unsigned long>(counts[1]), static_cast<unsigned long>(counts[2]),
                      static_cast<unsigned long>(counts[3]), static_cast<unsigned long>(counts[4]));
    HAL_UART_Transmit(&host, reinterpret_cast<const std::uint8_t*>(line), static_cast<uint16_t>(n),
                      1000);
    osDelay(100);
  }
}

// The red LED blinks 250 ms on, 250 ms off; the blue one stays lit.
void blinkTask(void*) {
  HAL_GPIO_WritePin(GPIOE, GPIO_PIN_4, GPIO_PIN_RESET);
  for (;;) {
    HAL_GPIO_TogglePin(GPIOE, GPIO_PIN_2);
    osDelay(250);
  }
}

}  // namespace

int probeFirmwareMain() {
  HAL_Init();
  GPIO_InitTypeDef g{};
  g.Mode = GPIO_MODE_OUTPUT_PP;
  g.Pin = GPIO_PIN_15 | GPIO_PIN_2 | GPIO_PIN_4;
  HAL_GPIO_WritePin(GPIOE, GPIO_PIN_15, GPIO_PIN_RESET);  // sensors on
  // Levels are written before the pins become outputs, so the LEDs, which light on a low pin,
  // start dark.
  HAL_GPIO_WritePin(GPIOE, GPIO_PIN_2 | GPIO_PIN_4, GPIO_PIN_SET);
  HAL_GPIO_Init(GPIOE, &g);
  host.Instance = USART2;
  host.Init.BaudRate = 115200;
  host.Init.WordLength = UART_WORDLENGTH_8B;
  host.Init.StopBits = UART_STOPBITS_1;
  host.Init.Parity = UART_PARITY_NONE;
  host.Init.Mode = UART_MODE_TX_RX;
  host.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  host.Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(&host) != HAL_OK) return 1;
  i2c2.Instance = I2C2;
  i2c3.Instance = I2C3;
  if (HAL_I2C_Init(&i2c2) != HAL_OK || HAL_I2C_Init(&i2c3) != HAL_OK) return 1;
  adc.Instance = ADC1;
  adc.Init.ScanConvMode = ADC_SCAN_ENABLE;
  adc.Init.NbrOfConversion = 5;
  if (HAL_ADC_Init(&adc) != HAL_OK) return 1;
  constexpr std::uint32_t kChannels[5] = {ADC_CHANNEL_12, ADC_CHANNEL_13, ADC_CHANNEL_14,
                                          ADC_CHANNEL_15, ADC_CHANNEL_TEMPSENSOR};
  // Ranks count from 1, and their order is the order of the counts in the report.
  for (std::uint32_t rank = 1; rank <= 5; ++rank) {
    ADC_ChannelConfTypeDef ch{};
    ch.Channel = kChannels[rank - 1];
    ch.Rank = rank;
    ch.SamplingTime = ADC_SAMPLETIME_247CYCLES_5;
    if (HAL_ADC_ConfigChannel(&adc, &ch) != HAL_OK) return 1;
  }
  osKernelInitialize();
  const osThreadAttr_t attr{.name = "probe",
                            .attr_bits = 0,
                            .cb_mem = nullptr,
                            .cb_size = 0,
                            .stack_mem = nullptr,
                            .stack_size = 4096,
                            .priority = osPriorityNormal,
                            .tz_module = 0,
                            .reserved = 0};
  osThreadNew(probeTask, nullptr, &attr);
  osThreadNew(blinkTask, nullptr, &attr);
  osKernelStart();
  return 0;
}
