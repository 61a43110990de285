// A small firmware for the BLE board test: it powers the module (D7 low,
// A15 high), gives the host library a UART transport (circular DMA ring in,
// blocking writes out), waits for the boot event, reads the identity
// address, builds one service and advertises, then reports every event.
// Host port lines: "BOOT", "ADDR xx:..", "ADV", "EVT 000600a0", "FAIL name".
#include "probe_firmware.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cmsis_os2.h"
#include "sl_bt_api.h"
#include "stm32l4xx_hal.h"

namespace {

UART_HandleTypeDef host;
UART_HandleTypeDef ble;
// The receive DMA writes here and bleRx copies out. Nothing clears it, so only the bytes from
// taken up to the DMA's write position have meaning.
std::uint8_t ring[1040];
// Index of the next unread byte, kept within 0 to 1039 by bleRx.
std::size_t taken = 0;

void say(const char* text) {
  HAL_UART_Transmit(&host, reinterpret_cast<const std::uint8_t*>(text),
                    static_cast<uint16_t>(std::strlen(text)), 1000);
}

std::size_t available() {
  // The DMA counter falls from 1040 as bytes arrive, so size minus counter is the write position.
  // Adding the size before subtracting keeps the unsigned sum from dropping below zero after a
  // wrap: head 10 with taken 1030 gives 20 bytes. A full lap of unread bytes would count as 0, so
  // the reader must stay less than 1040 bytes behind. ble.hdmarx must be linked before this runs.
  const std::size_t head = sizeof ring - __HAL_DMA_GET_COUNTER(ble.hdmarx);
  return (head + sizeof ring - taken) % sizeof ring;
}

void bleTx(uint32_t len, uint8_t* data) {
  HAL_UART_Transmit(&ble, data, static_cast<uint16_t>(len), 1000);
}
int32_t bleRx(uint32_t len, uint8_t* data) {
  // Waits at most 500 delays of 2 ticks for the whole request. On timeout the loop below still
  // hands over what has arrived, so the caller gets a short count, possibly 0, and must check it.
  for (int i = 0; i < 500 && available() < len; ++i) osDelay(2);
  std::uint32_t n = 0;
  while (n < len && available() > 0) {
    data[n++] = ring[taken];
    taken = (taken + 1) % sizeof ring;
  }
  return static_cast<int32_t>(n);
}
int32_t blePeek() {
  return static_cast<int32_t>(available());
}

bool check(sl_status_t st, const char* what) {
  if (st == SL_STATUS_OK) return true;
  char out[64];
  std::snprintf(out, sizeof out, "FAIL %s %04lx\r\n", what, static_cast<unsigned long>(st));
  say(out);
  return false;
}

void probeTask(void*) {
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOD, GPIO_PIN_7, GPIO_PIN_RESET);
  osDelay(100);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_SET);
  // A new DMA reception writes from ring[0], so the read index has to start there too. The ring
  // must be filling before the library starts to read through bleRx.
  taken = 0;
  HAL_UART_Receive_DMA(&ble, ring, sizeof ring);
  sl_bt_api_initialize_nonblock(bleTx, bleRx, blePeek);
  sl_bt_msg_t e;
  // Up to 50 waits of 100 ticks. Boot has to be the first event popped; a timeout or a different
  // event ends the task.
  for (int i = 0; i < 50 && !sl_bt_event_pending(); ++i) osDelay(100);
  if (sl_bt_pop_event(&e) != SL_STATUS_OK || SL_BT_MSG_ID(e.header) != sl_bt_evt_system_boot_id) {
    say("FAIL boot\r\n");
    return;
  }
  say("BOOT\r\n");
  bd_addr a{};
  if (!check(sl_bt_system_get_identity_address(&a, nullptr), "address")) return;
  char out[64];
  // The address is stored lowest byte first, so it is printed from index 5 down: bytes 01 02 03 04
  // 05 06 come out as 06:05:04:03:02:01.
  std::snprintf(out, sizeof out, "ADDR %02x:%02x:%02x:%02x:%02x:%02x\r\n", a.addr[5], a.addr[4],
                a.addr[3], a.addr[2], a.addr[1], a.addr[0]);
  say(out);
  uint16_t session = 0, service = 0, status = 0;
  const uint8_t uuid[16] = {0,    0,    0x88, 0x88, 0x88, 0x88, 0x88, 0x88,
                            0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0,    0};
  uuid_128 cu{};
  std::memcpy(cu.data, uuid, 16);
  // The characteristic takes the service's UUID with byte 1 changed from 0 to 1, which keeps the
  // two distinct.
  cu.data[1] = 0x01;
  const uint8_t two = 2;
  uint8_t set = 0;
  // The chain stops at the first failure, which check has already reported, so no later call uses
  // a handle that was not filled in. The database is committed before advertising starts, so a
  // client that connects finds the service in place.
  if (!check(sl_bt_gattdb_new_session(&session), "session") ||
      !check(sl_bt_gattdb_add_service(session, sl_bt_gattdb_primary_service,
                                      SL_BT_GATTDB_ADVERTISED_SERVICE, 16, uuid, &service),
             "service") ||
      !check(sl_bt_gattdb_add_uuid128_characteristic(session, service, 0x1A, 0, 0, cu,
                                                     sl_bt_gattdb_fixed_length_value, 1, 1, &two,
                                                     &status),
             "characteristic") ||
      !check(sl_bt_gattdb_start_service(session, service), "start") ||
      !check(sl_bt_gattdb_commit(session), "commit") ||
      !check(sl_bt_advertiser_create_set(&set), "create") ||
      !check(sl_bt_legacy_advertiser_generate_data(set, sl_bt_advertiser_general_discoverable),
             "data") ||
      !check(sl_bt_legacy_advertiser_start(set, sl_bt_legacy_advertiser_connectable), "start"))
    return;
  say("ADV\r\n");
  for (;;) {
    // Drains all waiting events before sleeping, so a burst is not spread over one event per 100
    // ticks.
    while (sl_bt_pop_event(&e) == SL_STATUS_OK) {
      std::snprintf(out, sizeof out, "EVT %08lx\r\n",
                    static_cast<unsigned long>(SL_BT_MSG_ID(e.header)));
      say(out);
    }
    osDelay(100);
  }
}

bool initUart(UART_HandleTypeDef* h, USART_TypeDef* instance) {
  h->Instance = instance;
  h->Init.BaudRate = 115200;
  h->Init.WordLength = UART_WORDLENGTH_8B;
  h->Init.StopBits = UART_STOPBITS_1;
  h->Init.Parity = UART_PARITY_NONE;
  h->Init.Mode = UART_MODE_TX_RX;
  h->Init.HwFlowCtl = UART_HWCONTROL_NONE;
  h->Init.OverSampling = UART_OVERSAMPLING_16;
  return HAL_UART_Init(h) == HAL_OK;
}

}  // namespace

// C linkage keeps the name unmangled, so that it replaces the weak default handler in the vector
// table.
extern "C" void USART1_IRQHandler(void) {
  HAL_UART_IRQHandler(&ble);
}

int bleProbeMain() {
  HAL_Init();
  GPIO_InitTypeDef g{};
  g.Mode = GPIO_MODE_OUTPUT_PP;
  g.Pin = GPIO_PIN_15;
  HAL_GPIO_Init(GPIOA, &g);
  g.Pin = GPIO_PIN_7;
  HAL_GPIO_Init(GPIOD, &g);
  HAL_GPIO_WritePin(GPIOD, GPIO_PIN_7, GPIO_PIN_SET);
  if (!initUart(&host, USART2) || !initUart(&ble, USART1)) return 1;
  osKernelInitialize();
  const osThreadAttr_t attr{.name = "probe",
                            .attr_bits = 0,
                            .cb_mem = nullptr,
                            .cb_size = 0,
                            .stack_mem = nullptr,
                            .stack_size = 8192,
                            .priority = osPriorityNormal,
                            .tz_module = 0,
                            .reserved = 0};
  // The kernel must be initialised before a thread is created, and the task runs only once the
  // kernel starts. Null memory pointers leave the control block and the 8192-byte stack to the
  // RTOS.
  osThreadNew(probeTask, nullptr, &attr);
  osKernelStart();
  // Reached only if the kernel fails to start.
  return 0;
}
