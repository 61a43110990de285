// A small firmware for the receiver models' board tests: it switches the
// receivers' supply lines and relays what they send, a line at a time, to
// the host port. Commands on the host port, each ended by CR:
//   PIN B14 1|0      drive an output (B14, D1, E6)
//   TX3 TEXT         TEXT and CR LF out on USART3 (to the STL receiver)
//   TX5 TEXT         ... on UART5 (to the M10)
//   ERR              line errors seen on USART3 and UART5 since the last ERR
// Each line received on USART3 or UART5 comes back as "3:" or "5:" and the
// line with its CR LF.
#include "relay_firmware.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cmsis_os2.h"
#include "stm32l4xx_hal.h"

namespace {

UART_HandleTypeDef host;
UART_HandleTypeDef uart3;
UART_HandleTypeDef uart5;
IWDG_HandleTypeDef hiwdg;

osMutexId_t hostMutex;
osSemaphoreId_t lineSem;
char rxLine[160];
unsigned rxLen = 0;
char lineCopy[160];
volatile bool lineReady = false;
std::uint8_t rxByte;
std::uint32_t errors3 = 0, errors5 = 0;  // only the interrupt writes them

void hostSend(const char* text, std::size_t n) {
  osMutexAcquire(hostMutex, osWaitForever);
  HAL_UART_Transmit(&host, reinterpret_cast<const std::uint8_t*>(text), static_cast<uint16_t>(n),
                    1000);
  osMutexRelease(hostMutex);
}

void hostRx(UART_HandleTypeDef* h) {
  if (h->ErrorCode != HAL_UART_ERROR_NONE) {
    h->ErrorCode = HAL_UART_ERROR_NONE;
    return;
  }
  const char c = static_cast<char>(h->Instance->RDR & 0xFF);
  if (c == '\r') {
    if (!lineReady) {
      std::memcpy(lineCopy, rxLine, rxLen);
      lineCopy[rxLen] = 0;
      lineReady = true;
      osSemaphoreRelease(lineSem);
    }
    rxLen = 0;
  } else if (c != '\n' && rxLen < sizeof rxLine - 1) {
    rxLine[rxLen++] = c;
  }
}

// One receiver's port: circular DMA into a ring, cut into lines.
struct Port {
  UART_HandleTypeDef* uart;
  char tag;
  std::uint8_t ring[2048];
  std::size_t taken = 0;
  char line[600];
  std::size_t len = 0;
};
Port port3{&uart3, '3', {}, 0, {}, 0};
Port port5{&uart5, '5', {}, 0, {}, 0};

void startReceive(Port& p) {
  p.taken = 0;
  HAL_UART_Receive_DMA(p.uart, p.ring, sizeof p.ring);
}

void drain(Port& p) {
  if (p.uart->hdmarx == nullptr) return;
  const std::size_t head = sizeof p.ring - __HAL_DMA_GET_COUNTER(p.uart->hdmarx);
  while (p.taken != head) {
    const char c = static_cast<char>(p.ring[p.taken]);
    p.taken = (p.taken + 1) % sizeof p.ring;
    if (p.len < sizeof p.line) p.line[p.len++] = c;
    if (c == '\n' || p.len == sizeof p.line) {
      char out[sizeof p.line + 2];
      out[0] = p.tag;
      out[1] = ':';
      std::memcpy(out + 2, p.line, p.len);
      hostSend(out, p.len + 2);
      p.len = 0;
    }
  }
}

void relayTask(void*) {
  for (;;) {
    osDelay(10);
    drain(port3);
    drain(port5);
    HAL_IWDG_Refresh(&hiwdg);
  }
}

void reply(const char* text) {
  hostSend(text, std::strlen(text));
}

void command(const char* cmd) {
  char out[200];
  if (std::strncmp(cmd, "PIN ", 4) == 0 && std::strlen(cmd) >= 8) {
    GPIO_TypeDef* port = cmd[4] == 'B' ? GPIOB : cmd[4] == 'D' ? GPIOD : GPIOE;
    unsigned pin = 0;
    char level = 0;
    std::sscanf(cmd + 5, "%u %c", &pin, &level);
    HAL_GPIO_WritePin(port, static_cast<uint16_t>(1u << pin),
                      level == '1' ? GPIO_PIN_SET : GPIO_PIN_RESET);
    reply("OK\r\n");
  } else if (std::strncmp(cmd, "TX", 2) == 0 && (cmd[2] == '3' || cmd[2] == '5') && cmd[3] == ' ') {
    static std::uint8_t tx[200];
    const std::size_t n = std::strlen(cmd + 4);
    std::memcpy(tx, cmd + 4, n);
    tx[n] = '\r';
    tx[n + 1] = '\n';
    HAL_UART_Transmit(cmd[2] == '3' ? &uart3 : &uart5, tx, static_cast<uint16_t>(n + 2), 1000);
    reply("SENT\r\n");
  } else if (std::strcmp(cmd, "ERR") == 0) {
    std::snprintf(out, sizeof out, "ERR %lu %lu\r\n", static_cast<unsigned long>(errors3),
                  static_cast<unsigned long>(errors5));
    errors3 = errors5 = 0;
    reply(out);
  } else {
    reply("?\r\n");
  }
}

void mainTask(void*) {
  hostMutex = osMutexNew(nullptr);
  lineSem = osSemaphoreNew(1, 0, nullptr);
  HAL_UART_Receive_IT(&host, &rxByte, 1);
  host.RxISR = hostRx;
  startReceive(port3);
  startReceive(port5);
  const osThreadAttr_t attr{.name = "relay",
                            .attr_bits = 0,
                            .cb_mem = nullptr,
                            .cb_size = 0,
                            .stack_mem = nullptr,
                            .stack_size = 4096,
                            .priority = osPriorityNormal,
                            .tz_module = 0,
                            .reserved = 0};
  osThreadNew(relayTask, nullptr, &attr);
  reply("RELAY UP\r\n");
  for (;;) {
    if (osSemaphoreAcquire(lineSem, 100) == osOK) {
      char cmd[160];
      std::strcpy(cmd, lineCopy);
      lineReady = false;
      command(cmd);
    }
  }
}

bool initUart(UART_HandleTypeDef* h, USART_TypeDef* instance, std::uint32_t baud) {
  h->Instance = instance;
  h->Init.BaudRate = baud;
  h->Init.WordLength = UART_WORDLENGTH_8B;
  h->Init.StopBits = UART_STOPBITS_1;
  h->Init.Parity = UART_PARITY_NONE;
  h->Init.Mode = UART_MODE_TX_RX;
  h->Init.HwFlowCtl = UART_HWCONTROL_NONE;
  h->Init.OverSampling = UART_OVERSAMPLING_16;
  return HAL_UART_Init(h) == HAL_OK;
}

}  // namespace

extern "C" void USART3_IRQHandler(void) {
  HAL_UART_IRQHandler(&uart3);
}

extern "C" void UART5_IRQHandler(void) {
  HAL_UART_IRQHandler(&uart5);
}

extern "C" void HAL_UART_ErrorCallback(UART_HandleTypeDef* h) {
  if (h == &uart3 || h == &uart5) {
    (h == &uart3 ? errors3 : errors5) += 1;
    // Reception starts again from the top of the ring.
    HAL_UART_DMAStop(h);
    Port& p = h == &uart3 ? port3 : port5;
    p.len = 0;
    startReceive(p);
  }
}

int relayFirmwareMain() {
  HAL_Init();
  GPIO_InitTypeDef g{};
  g.Mode = GPIO_MODE_OUTPUT_PP;
  g.Pin = GPIO_PIN_14;
  HAL_GPIO_Init(GPIOB, &g);
  g.Pin = GPIO_PIN_1;
  HAL_GPIO_Init(GPIOD, &g);
  g.Pin = GPIO_PIN_6;
  HAL_GPIO_Init(GPIOE, &g);
  if (!initUart(&host, USART2, 115200) || !initUart(&uart3, USART3, 115200) ||
      !initUart(&uart5, UART5, 9600))
    return 1;
  hiwdg.Instance = IWDG;
  hiwdg.Init.Prescaler = IWDG_PRESCALER_128;
  hiwdg.Init.Reload = 1000;
  hiwdg.Init.Window = IWDG_WINDOW_DISABLE;
  HAL_IWDG_Init(&hiwdg);
  osKernelInitialize();
  const osThreadAttr_t attr{.name = "main",
                            .attr_bits = 0,
                            .cb_mem = nullptr,
                            .cb_size = 0,
                            .stack_mem = nullptr,
                            .stack_size = 4096,
                            .priority = osPriorityNormal,
                            .tz_module = 0,
                            .reserved = 0};
  osThreadNew(mainTask, nullptr, &attr);
  osKernelStart();
  return 0;
}
