/*
 * Runs a command console on USART2 under CMSIS-RTOS2 and echoes lines received on UART4 back to
 * it. The receive interrupt gathers bytes into a line and hands a copy over through a flag and a
 * semaphore; mainTask then passes it to command. Replies from both tasks share one DMA buffer
 * guarded by txSem, which the transmit-complete callback gives back. UART4 bytes land in a
 * circular DMA ring that uart4Task drains. Peripherals are set up before the kernel starts, and
 * mainTask creates each semaphore before the reception that gives it.
 */
#include "test_firmware.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "cmsis_os2.h"
#include "stm32l4xx_hal.h"

namespace {

UART_HandleTypeDef huart;
UART_HandleTypeDef huart4;
DMA_HandleTypeDef hdma4rx;
IWDG_HandleTypeDef hiwdg;
RTC_HandleTypeDef hrtc;

// Lines long enough for a modem segment and its answer.
constexpr std::size_t kLine = 4400;

// The top byte of RCC->CSR, where the STM32L4 keeps its reset-cause flags.
std::uint32_t bootFlags;
osSemaphoreId_t lineSem;
// Taken before txBuf is filled and given back when the transfer completes, so the buffer stays
// unchanged while the DMA reads it.
osSemaphoreId_t txSem;
char rxLine[kLine];
unsigned rxLen = 0;
char lineCopy[kLine];
// Set by the interrupt when lineCopy holds a command, cleared by mainTask once it has its own
// copy. A line that ends in between is dropped.
bool lineReady = false;
std::uint8_t rxByte;
// Nothing clears it, so after STARVE the watchdog runs out and resets the board.
bool starve = false;
// HAL error bits ORed together until ERR reports and clears them, so one number may carry several
// kinds.
std::uint32_t errorsSeen = 0;
std::uint32_t errors4Seen = 0;  // UART4's
unsigned linesSinceBoot = 0;    // a static: zero again after every reset
char txBuf[kLine + 16];

void rxHandler(UART_HandleTypeDef* h) {
  // As the terminal's handler does: an error is cleared and the byte taken
  // when the interrupt comes again.
  if (h->ErrorCode != HAL_UART_ERROR_NONE) {
    errorsSeen |= h->ErrorCode;
    h->ErrorCode = HAL_UART_ERROR_NONE;
    return;
  }
  // Reading RDR also clears the receive flag; without the read the interrupt would come again for
  // the same byte.
  const char c = static_cast<char>(h->Instance->RDR & 0xFF);
  if (c == '\r') {
    if (!lineReady) {
      std::memcpy(lineCopy, rxLine, rxLen);
      lineCopy[rxLen] = 0;
      lineReady = true;
      osSemaphoreRelease(lineSem);
    }
    // Restarts even when the line was dropped, so the next one does not begin with its leftovers.
    rxLen = 0;
  } else if (c != '\n' && rxLen < sizeof rxLine - 1) {
    // One place stays free for the zero added in lineCopy: at most 4399 characters are kept, and
    // the rest up to the CR is ignored.
    rxLine[rxLen++] = c;
  }
}

void armReceive() {
  // This call installs the HAL's own byte handler, so rxHandler must be set after it. As rxHandler
  // does not count down the one byte asked for, reception stays open without a new request.
  HAL_UART_Receive_IT(&huart, &rxByte, 1);
  huart.RxISR = rxHandler;
}

// Copies the text, so the caller may reuse its buffer at once, and returns while the DMA is still
// sending. Blocks while an earlier transfer is leaving; text beyond txBuf is cut.
void reply(const char* text) {
  osSemaphoreAcquire(txSem, osWaitForever);
  const std::size_t n = std::min(std::strlen(text), sizeof txBuf);
  std::memcpy(txBuf, text, n);
  if (HAL_UART_Transmit_DMA(&huart, reinterpret_cast<std::uint8_t*>(txBuf),
                            static_cast<uint16_t>(n)) != HAL_OK) {
    // With no transfer started there is no completion callback, and the next reply would wait for
    // ever.
    osSemaphoreRelease(txSem);
  }
}

// UART4, as the modem link does: circular DMA reception with a match on
// CR; the task takes what the DMA counter says has arrived.
// Room for a few long lines while the host port is busy echoing.
constexpr std::size_t kRing4 = 8192;
std::uint8_t ring4[kRing4];
osSemaphoreId_t sem4;
std::uint8_t tx4[kLine];

std::size_t taken4 = 0;

// As the modem link does at every start and after a line error (which ends
// DMA reception): from an empty ring, with the match on CR.
void startRx4() {
  taken4 = 0;
  HAL_UART_Receive_DMA(&huart4, ring4, kRing4);
  // The match character may be written only while the receiver or the whole UART is off, hence the
  // switch off and on around it.
  __HAL_UART_DISABLE(&huart4);
  MODIFY_REG(huart4.Instance->CR2, USART_CR2_ADD, static_cast<uint32_t>('\r') << USART_CR2_ADD_Pos);
  // A match flag left from before would raise the interrupt as soon as it is enabled.
  __HAL_UART_CLEAR_FLAG(&huart4, UART_CLEAR_CMF);
  __HAL_UART_ENABLE_IT(&huart4, UART_IT_CM);
  __HAL_UART_ENABLE(&huart4);
}

char line4[kLine];
char out4[kLine + 8];

// Wakes on a CR match or when the DMA has filled half or all of the ring. An unfinished line stays
// in line4 with its length, so it may span several wake-ups.
void uart4Task(void*) {
  std::size_t& taken = taken4;
  char* const line = line4;
  const std::size_t lineSize = sizeof line4;
  std::size_t len = 0;
  for (;;) {
    osSemaphoreAcquire(sem4, osWaitForever);
    // The counter holds the bytes left before the wrap, so the difference is the next write
    // position. With 8180 left, head is 12; if taken is 8190, the loop reads 8190, 8191, then 0 to
    // 11.
    const std::size_t head = kRing4 - __HAL_DMA_GET_COUNTER(huart4.hdmarx);
    while (taken != head) {
      const char c = static_cast<char>(ring4[taken]);
      taken = (taken + 1) % kRing4;
      if (c == '\r') {
        line[len] = 0;
        // The longest line, 4399 characters, takes 4404 bytes with prefix, CR and zero, within the
        // 4408 of out4.
        std::snprintf(out4, sizeof out4, "M4 %s\r", line);
        reply(out4);
        len = 0;
      } else if (len < lineSize - 1) {
        line[len++] = c;
      }
    }
  }
}

// "B4", "F12" or "E6 1": the port and pin the name begins with.
std::optional<std::pair<GPIO_TypeDef*, std::uint16_t>> pinOf(const char* name) {
  GPIO_TypeDef* const ports[] = {GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOF};
  if (name[0] < 'A' || name[0] > 'F') return std::nullopt;
  char* end = nullptr;
  const unsigned long pin = std::strtoul(name + 1, &end, 10);
  // Refuses a name without digits, a number above 15 or text glued to the number. A space may
  // follow, as OUT puts its level there: "E6 1" gives GPIOE and 1 << 6 = 0x40.
  if (end == name + 1 || pin > 15 || (*end != 0 && *end != ' ')) return std::nullopt;
  return std::pair{ports[name[0] - 'A'], static_cast<std::uint16_t>(1U << pin)};
}

// Runs on mainTask, which also feeds the watchdog, so a command that does not return ends in a
// reset. IN or OUT with a bad pin matches no branch and gets "?".
void command(const char* cmd) {
  char out[160];
  // Counted before matching, so COUNT includes itself and unknown lines.
  ++linesSinceBoot;
  if (std::strcmp(cmd, "PING") == 0) {
    reply("PONG\r");
  } else if (std::strcmp(cmd, "FLAGS") == 0) {
    std::snprintf(out, sizeof out, "FLAGS %08lX\r", static_cast<unsigned long>(bootFlags));
    reply(out);
  } else if (std::strcmp(cmd, "STARVE") == 0) {
    starve = true;
    reply("STARVING\r");
  } else if (std::strcmp(cmd, "RESET") == 0) {
    NVIC_SystemReset();
  } else if (std::strcmp(cmd, "LED ON") == 0) {
    HAL_GPIO_WritePin(GPIOE, GPIO_PIN_3, GPIO_PIN_RESET);
    reply("OK\r");
  } else if (std::strcmp(cmd, "LED OFF") == 0) {
    HAL_GPIO_WritePin(GPIOE, GPIO_PIN_3, GPIO_PIN_SET);
    reply("OK\r");
  } else if (std::strncmp(cmd, "IN ", 3) == 0 && pinOf(cmd + 3)) {
    const auto [port, pin] = *pinOf(cmd + 3);
    std::snprintf(out, sizeof out, "%.8s=%d\r", cmd + 3,
                  HAL_GPIO_ReadPin(port, pin) == GPIO_PIN_SET ? 1 : 0);
    reply(out);
  } else if (std::strncmp(cmd, "OUT ", 4) == 0 && pinOf(cmd + 4)) {
    const auto [port, pin] = *pinOf(cmd + 4);
    GPIO_InitTypeDef g{};
    g.Pin = pin;
    g.Mode = GPIO_MODE_OUTPUT_PP;
    HAL_GPIO_Init(port, &g);
    HAL_GPIO_WritePin(port, pin, std::strstr(cmd, " 1") ? GPIO_PIN_SET : GPIO_PIN_RESET);
    reply("OK\r");
  } else if (std::strncmp(cmd, "FLASH W ", 8) == 0) {
    const unsigned long long v = std::strtoull(cmd + 8, nullptr, 16);
    HAL_FLASH_Unlock();
    // Programming needs erased flash, so the whole first page of bank 2 is lost for the sake of
    // one double word.
    FLASH_EraseInitTypeDef e{FLASH_TYPEERASE_PAGES, FLASH_BANK_2, 0, 1};
    uint32_t pageError = 0;
    HAL_StatusTypeDef st = HAL_FLASHEx_Erase(&e, &pageError);
    if (st == HAL_OK) st = HAL_FLASH_Program(FLASH_TYPEPROGRAM_DOUBLEWORD, 0x08100000U, v);
    HAL_FLASH_Lock();
    reply(st == HAL_OK ? "OK\r" : "FAIL\r");
  } else if (std::strcmp(cmd, "FLASH R") == 0) {
    const auto v = *reinterpret_cast<const volatile std::uint64_t*>(0x08100000U);
    std::snprintf(out, sizeof out, "FLASH %016llX\r", static_cast<unsigned long long>(v));
    reply(out);
  } else if (std::strcmp(cmd, "VER") == 0) {
    const auto* app = reinterpret_cast<const volatile std::uint32_t*>(0x08020000U);
    const auto* bl = reinterpret_cast<const volatile std::uint32_t*>(0x0801FFF0U);
    std::snprintf(out, sizeof out, "VER %lu.%lu.%lu BL %lu.%lu.%lu\r",
                  static_cast<unsigned long>(app[6]), static_cast<unsigned long>(app[7]),
                  static_cast<unsigned long>(app[8]), static_cast<unsigned long>(bl[0]),
                  static_cast<unsigned long>(bl[1]), static_cast<unsigned long>(bl[2]));
    reply(out);
  } else if (std::strncmp(cmd, "TIME ", 5) == 0) {
    RTC_TimeTypeDef t{};
    // Fields that sscanf cannot read stay 0: "TIME 12:30" sets 12:30:00.
    unsigned h = 0, m = 0, s = 0;
    std::sscanf(cmd + 5, "%u:%u:%u", &h, &m, &s);
    t.Hours = static_cast<uint8_t>(h);
    t.Minutes = static_cast<uint8_t>(m);
    t.Seconds = static_cast<uint8_t>(s);
    reply(HAL_RTC_SetTime(&hrtc, &t, RTC_FORMAT_BIN) == HAL_OK ? "OK\r" : "FAIL\r");
  } else if (std::strcmp(cmd, "TIME") == 0) {
    RTC_TimeTypeDef t{};
    RTC_DateTypeDef d{};
    HAL_RTC_GetTime(&hrtc, &t, RTC_FORMAT_BIN);
    // Needed although the date is unused: reading the time locks the calendar's shadow registers
    // until the date is read.
    HAL_RTC_GetDate(&hrtc, &d, RTC_FORMAT_BIN);
    std::snprintf(out, sizeof out, "TIME %02u:%02u:%02u\r", t.Hours, t.Minutes, t.Seconds);
    reply(out);
  } else if (std::strcmp(cmd, "SLEEP") == 0) {
    reply("SLEEPING\r");
    osSemaphoreAcquire(txSem, osWaitForever);  // let the reply leave first
    osSemaphoreRelease(txSem);
    // The HAL tick is held so that its interrupt does not end the wait.
    HAL_SuspendTick();
    HAL_PWREx_EnterSTOP2Mode(PWR_STOPENTRY_WFI);
    HAL_ResumeTick();
    reply("WOKE\r");
  } else if (std::strcmp(cmd, "ERR") == 0) {
    std::snprintf(out, sizeof out, "ERR %lu\r", static_cast<unsigned long>(errorsSeen));
    errorsSeen = 0;
    reply(out);
  } else if (std::strcmp(cmd, "ERR4") == 0) {
    std::snprintf(out, sizeof out, "ERR4 %lu\r", static_cast<unsigned long>(errors4Seen));
    errors4Seen = 0;
    reply(out);
  } else if (std::strcmp(cmd, "SPIN") == 0) {
    for (;;) {
      // The empty asm keeps the compiler from removing the loop.
      asm volatile("" ::: "memory");
    }
  } else if (std::strcmp(cmd, "COUNT") == 0) {
    std::snprintf(out, sizeof out, "COUNT %u\r", linesSinceBoot);
    reply(out);
  } else if (std::strncmp(cmd, "BURST ", 6) == 0) {
    unsigned n = static_cast<unsigned>(std::strtoul(cmd + 6, nullptr, 10));
    // Capped at the 4416 bytes of txBuf. BURST 28 sends A to Z, then A and B.
    if (n > sizeof txBuf) n = sizeof txBuf;
    osSemaphoreAcquire(txSem, osWaitForever);
    for (unsigned i = 0; i < n; ++i) txBuf[i] = static_cast<char>('A' + i % 26);
    if (HAL_UART_Transmit_DMA(&huart, reinterpret_cast<std::uint8_t*>(txBuf),
                              static_cast<uint16_t>(n)) != HAL_OK) {
      // Also reached for a count of 0, which the HAL refuses.
      osSemaphoreRelease(txSem);
    }
  } else if (std::strncmp(cmd, "TO4 ", 4) == 0) {
    // A command has at most 4399 characters, so at most 4395 follow the prefix and fit tx4 with
    // the CR.
    const std::size_t n = std::strlen(cmd + 4);
    std::memcpy(tx4, cmd + 4, n);
    tx4[n] = '\r';
    reply(HAL_UART_Transmit_DMA(&huart4, tx4, static_cast<uint16_t>(n + 1)) == HAL_OK ? "SENT\r"
                                                                                      : "BUSY\r");
  } else {
    reply("?\r");
  }
}

void mainTask(void*) {
  lineSem = osSemaphoreNew(1, 0, nullptr);
  txSem = osSemaphoreNew(1, 1, nullptr);
  armReceive();
  sem4 = osSemaphoreNew(1, 0, nullptr);
  startRx4();
  const osThreadAttr_t a4{.name = "uart4",
                          .attr_bits = 0,
                          .cb_mem = nullptr,
                          .cb_size = 0,
                          .stack_mem = nullptr,
                          .stack_size = 2048,
                          .priority = osPriorityNormal,
                          .tz_module = 0,
                          .reserved = 0};
  osThreadNew(uart4Task, nullptr, &a4);
  char banner[64];
  std::snprintf(banner, sizeof banner, "TEST FW UP %08lX\r", static_cast<unsigned long>(bootFlags));
  reply(banner);
  for (;;) {
    // The timeout lets the loop feed the watchdog while the host is silent.
    if (osSemaphoreAcquire(lineSem, 100) == osOK) {
      // Static because its 4400 bytes would not fit this task's 4096-byte stack.
      static char cmd[kLine];
      std::strcpy(cmd, lineCopy);
      // Cleared only after the copy, as the interrupt may overwrite lineCopy from here on.
      lineReady = false;
      command(cmd);
    }
    if (!starve) HAL_IWDG_Refresh(&hiwdg);
  }
}

}  // namespace

extern "C" void UART4_IRQHandler(void) {
  // The match is handled here, ahead of the HAL: left set, the flag would raise the interrupt
  // again at once.
  if (__HAL_UART_GET_FLAG(&huart4, UART_FLAG_CMF)) {
    __HAL_UART_CLEAR_FLAG(&huart4, UART_CLEAR_CMF);
    osSemaphoreRelease(sem4);
  }
  HAL_UART_IRQHandler(&huart4);
}

// A long line on UART4 is taken in halves of the ring, as it fills.
extern "C" void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef* h) {
  if (h == &huart4) osSemaphoreRelease(sem4);
}
extern "C" void HAL_UART_RxCpltCallback(UART_HandleTypeDef* h) {
  if (h == &huart4) osSemaphoreRelease(sem4);
}

extern "C" void HAL_UART_TxCpltCallback(UART_HandleTypeDef* h) {
  // UART4 is left out because a TO4 transfer does not hold txSem.
  if (h == &huart) osSemaphoreRelease(txSem);
}

extern "C" void HAL_UART_ErrorCallback(UART_HandleTypeDef* h) {
  if (h == &huart4) {
    errors4Seen |= h->ErrorCode;
    startRx4();
    return;
  }
  if (h != &huart) return;
  errorsSeen |= h->ErrorCode;
  // When the HAL ends a reception it drops the handler too, so both are set up again.
  armReceive();
}

// Brings up pins, UARTs, RTC and watchdog, then hands control to the scheduler. Returns 1 if a
// UART cannot be initialised.
int testFirmwareMain() {
  bootFlags = RCC->CSR & 0xFF000000U;
  HAL_Init();
  GPIO_InitTypeDef g{};
  g.Pin = GPIO_PIN_3;
  g.Mode = GPIO_MODE_OUTPUT_PP;
  // The level is set before the pin becomes an output, so the LED does not flash at start.
  HAL_GPIO_WritePin(GPIOE, GPIO_PIN_3, GPIO_PIN_SET);
  HAL_GPIO_Init(GPIOE, &g);
  g.Pin = GPIO_PIN_12;
  g.Mode = GPIO_MODE_INPUT;
  HAL_GPIO_Init(GPIOF, &g);
  g.Pin = GPIO_PIN_4;  // the modem's BOOTED line
  HAL_GPIO_Init(GPIOB, &g);

  huart.Instance = USART2;
  huart.Init.BaudRate = 115200;
  huart.Init.WordLength = UART_WORDLENGTH_8B;
  huart.Init.StopBits = UART_STOPBITS_1;
  huart.Init.Parity = UART_PARITY_NONE;
  huart.Init.Mode = UART_MODE_TX_RX;
  huart.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart.Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(&huart) != HAL_OK) return 1;

  huart4 = huart;
  huart4.Instance = UART4;
  huart4.Init.BaudRate = 230400;
  if (HAL_UART_Init(&huart4) != HAL_OK) return 1;
  hdma4rx.Instance = DMA1_Channel3;
  hdma4rx.Init.Request = DMA_REQUEST_UART4_RX;
  hdma4rx.Init.Direction = DMA_PERIPH_TO_MEMORY;
  hdma4rx.Init.MemInc = DMA_MINC_ENABLE;
  hdma4rx.Init.Mode = DMA_CIRCULAR;
  HAL_DMA_Init(&hdma4rx);
  // startRx4 and the counter read in uart4Task both reach the DMA channel through this link.
  __HAL_LINKDMA(&huart4, hdmarx, hdma4rx);

  hrtc.Instance = RTC;
  hrtc.Init.HourFormat = RTC_HOURFORMAT_24;
  // (127 + 1) * (255 + 1) = 32768, which gives one step a second from a 32.768 kHz clock.
  hrtc.Init.AsynchPrediv = 127;
  hrtc.Init.SynchPrediv = 255;
  HAL_RTC_Init(&hrtc);

  hiwdg.Instance = IWDG;
  hiwdg.Init.Prescaler = IWDG_PRESCALER_128;
  // At the nominal 32 kHz of the LSI, 1001 * 128 cycles last about 4 seconds. The count starts in
  // HAL_IWDG_Init, before the kernel runs.
  hiwdg.Init.Reload = 1000;
  hiwdg.Init.Window = IWDG_WINDOW_DISABLE;
  HAL_IWDG_Init(&hiwdg);

  osKernelInitialize();
  const osThreadAttr_t attr{.name = "testMain",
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
