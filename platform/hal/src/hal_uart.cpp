// UART driver of the HAL stand-in and the line model behind it.
//
// Transmission: every character is queued on the UART's transmitter and
// leaves when its last stop bit ends; an interrupt-context event at that time
// hands it to the board (which tells the world) and ends the grant early, so
// the far end can react at the exact time. DMA transfers read the buffer as
// each character is loaded, as the DMA does.
//
// Reception: the far end's characters arrive with its line settings and are
// decoded with the UART's own (decodeCharacter); the received word lands in
// RDR with RXNE and the error flags, or goes straight to the buffer of a
// running receive DMA; then the UART interrupt is raised for whatever sources
// are enabled.
#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>

#include "hal_internal.h"

// Runs the UARTs over simulated time. HAL transmit calls and writes to TDR end in enqueue, which
// schedules one event per character; txEvent passes it to the board hook, sets TC when the queue
// runs dry and arms the completion interrupt after a transfer's last character. Incoming
// characters go through uartReceive, decodeCharacter and deliverWord into RDR or a running DMA
// buffer. Both paths end in raise, which pends the interrupt that HAL_UART_IRQHandler serves.
// State is split between hal_usart_regs and uarts under one index, and an init call has to
// register the handle before interrupts or DMA can find it.
USART_TypeDef hal_usart_regs[6];

namespace hal_impl {
namespace {

// The position is the shared index: hal_usart_regs, uarts and the vector calls use the same order,
// so LPUART1 is index 5 here and UART number 6 in the hal_sim calls.
constexpr std::array<IRQn_Type, 6> kUartIrq = {USART1_IRQn, USART2_IRQn, USART3_IRQn,
                                               UART4_IRQn,  UART5_IRQn,  LPUART1_IRQn};
constexpr std::uint32_t kErrorFlags = USART_ISR_PE | USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE;

// One character on its way out. Start and end are kept in nanoseconds so that rounding does not
// add up along a burst; end is the microsecond at which the event fires. With src set, txEvent
// reads the byte from the caller's buffer, otherwise value was copied when the character was
// queued.
struct TxItem {
  std::uint64_t startNs = 0;
  std::uint64_t endNs = 0;
  Time end = 0;
  const std::uint8_t* src = nullptr;  // read when loaded (DMA / interrupt transfers)
  std::uint16_t value = 0;
  bool lastOfTransfer = false;
  hal_sim::LineSettings line;
  rtos_sim::EventId id = 0;
};

// Holds what the registers do not. handle is null until configure and again after HAL_UART_DeInit.
// deAsserted is the logical state before polarity is applied, and a negative dePort means that no
// pin is wired.
struct Uart {
  UART_HandleTypeDef* handle = nullptr;
  std::uint32_t baud = 0;
  std::deque<TxItem> txq;
  // The time at which the last queued character leaves the line; the next one cannot start
  // earlier.
  std::uint64_t txFreeNs = 0;
  bool transferIsDma = false;
  int dePort = -1;
  int dePin = -1;
  bool deAsserted = false;
  // Test control: transfers end without their transmit-complete interrupt.
  bool txCompleteLost = false;
  // Receive DMA target.
  std::uint8_t* rxBuf = nullptr;
  std::uint16_t rxSize = 0;
  // Channels the board links when the firmware did not link its own.
  DMA_Channel_TypeDef rxChannel{};
  DMA_Channel_TypeDef txChannel{};
  DMA_HandleTypeDef rxDma{};
  DMA_HandleTypeDef txDma{};
};
std::array<Uart, hal_sim::kUartCount> uarts;

// Callers test for -1 to reject a handle whose register block is not one of these UARTs.
int uartIndex(const USART_TypeDef* regs) {
  std::ptrdiff_t i = regs - hal_usart_regs;
  return (i >= 0 && i < hal_sim::kUartCount) ? static_cast<int>(i) : -1;
}
int handleIndex(const UART_HandleTypeDef* h) {
  return h ? uartIndex(h->Instance) : -1;
}

// Builds the frame format from the live registers. The word length includes the parity bit, so an
// 8-bit word with PCE leaves 7 data bits and a 9-bit word leaves 8. The baud rate is the one of
// the last init, not BRR, and 115200 before any init.
hal_sim::LineSettings lineOf(int i) {
  const USART_TypeDef& r = hal_usart_regs[i];
  hal_sim::LineSettings l;
  l.baud = uarts[i].baud ? uarts[i].baud : 115200;
  unsigned word = (r.CR1 & USART_CR1_M1) ? 7U : (r.CR1 & USART_CR1_M0) ? 9U : 8U;
  const bool parity = (r.CR1 & USART_CR1_PCE) != 0;
  l.parity = parity ? ((r.CR1 & USART_CR1_PS) ? 'O' : 'E') : 'N';
  l.dataBits = static_cast<std::uint8_t>(parity ? word - 1 : word);
  const std::uint32_t stop = (r.CR2 & USART_CR2_STOP) >> USART_CR2_STOP_Pos;
  l.stopBits = (stop == 2U || stop == 3U) ? 2 : 1;
  return l;
}

// True only with DMAR set, a channel linked and its state active. deliverWord relies on this when
// it uses handle and hdmarx without checking them again.
bool dmaRxRunning(int i) {
  const Uart& u = uarts[i];
  const USART_TypeDef& r = hal_usart_regs[i];
  if (!(r.CR3 & USART_CR3_DMAR) || u.handle == nullptr || u.handle->hdmarx == nullptr) return false;
  return dmaState(u.handle->hdmarx->Instance).active;
}

// The interrupt line as a level: high while a flag and its enable bit are both set. ORE counts
// under EIE or RXNEIE, so interrupt reception notices an overrun even with EIE off.
bool irqLevelOf(int i) {
  const USART_TypeDef& r = hal_usart_regs[i];
  const std::uint32_t isr = r.ISR, cr1 = r.CR1, cr3 = r.CR3;
  if ((isr & USART_ISR_RXNE) && (cr1 & USART_CR1_RXNEIE)) return true;
  if ((isr & USART_ISR_TC) && (cr1 & USART_CR1_TCIE)) return true;
  if ((isr & USART_ISR_CMF) && (cr1 & USART_CR1_CMIE)) return true;
  if ((isr & USART_ISR_IDLE) && (cr1 & USART_CR1_IDLEIE)) return true;
  if ((isr & USART_ISR_PE) && (cr1 & USART_CR1_PEIE)) return true;
  if ((isr & (USART_ISR_FE | USART_ISR_NE)) && (cr3 & USART_CR3_EIE)) return true;
  if ((isr & USART_ISR_ORE) && ((cr3 & USART_CR3_EIE) || (cr1 & USART_CR1_RXNEIE))) return true;
  return false;
}

bool levelOfIrq(IRQn_Type irq) {
  for (int i = 0; i < hal_sim::kUartCount; ++i) {
    if (kUartIrq[i] == irq) return irqLevelOf(i);
  }
  return false;
}

// Checks the level itself, so it may be called after any change of flags or enable bits.
void raise(int i) {
  if (irqLevelOf(i)) pendIrq(kUartIrq[i]);
}

// Drives the pin only on a change of state. The level is asserted != activeLow, so with DEP set an
// asserted DE is low.
void setDe(int i, bool asserted, Time t) {
  Uart& u = uarts[i];
  if (u.deAsserted == asserted) return;
  u.deAsserted = asserted;
  const bool activeLow = (hal_usart_regs[i].CR3 & USART_CR3_DEP) != 0;
  if (u.dePort >= 0) driveSpecialPin(u.dePort, u.dePin, asserted != activeLow, t);
}

// Each UART's characters, received and sent, come in time order.
unsigned rxLane(int i) {
  return static_cast<unsigned>(2 * i);
}
unsigned txLane(int i) {
  return static_cast<unsigned>(2 * i + 1);
}
// The UART with index 5 uses lanes 10 and 11, so there must be two lanes for each UART.
static_assert(2 * hal_sim::kUartCount <= rtos_sim::kIsrLanes);

// 10 bits at 115200 baud take 10 * 1000000000 / 115200 = 86805 ns. The max keeps a baud rate of 0
// from dividing by zero.
std::uint64_t frameNs(const hal_sim::LineSettings& l) {
  return static_cast<std::uint64_t>(hal_sim::frameBits(l)) * 1000000000ULL /
         std::max<std::uint32_t>(l.baud, 1);
}

void transferDone(int i);

// Runs when the front character's last stop bit ends. The board hook sees the character first; TC,
// DE and the end of the transfer follow. A transfer's byte is read from the buffer here, so the
// caller has to keep the buffer valid and unchanged until its last character is out.
void txEvent(int i) {
  Uart& u = uarts[i];
  if (u.txq.empty()) return;
  TxItem item = u.txq.front();
  u.txq.pop_front();
  const std::uint16_t value = item.src ? *item.src : item.value;
  if (u.handle && u.transferIsDma && u.handle->hdmatx) {
    DmaState& d = dmaState(u.handle->hdmatx->Instance);
    if (d.remaining) --d.remaining;
  }
  // Characters written to TDR have no src and do not count towards the transfer.
  if (u.handle && !u.transferIsDma && u.handle->TxXferCount && item.src) --u.handle->TxXferCount;
  if (hooks().uartTx) hooks().uartTx(i + 1, item.end, value, item.line);
  outputDone();
  if (u.txq.empty()) {
    hal_usart_regs[i].ISR |= USART_ISR_TC;
    setDe(i, false, item.end);
  }
  // Has to come before raise: it sets TCIE, without which the TC flag set above would not pend the
  // interrupt.
  if (item.lastOfTransfer) transferDone(i);
  // TC is a level source: whichever character empties the transmitter (the
  // transfer's last or one written to TDR behind it) raises it.
  raise(i);
}

// Queues one character; returns its end time.
Time enqueue(int i, const std::uint8_t* src, std::uint16_t value, bool lastOfTransfer) {
  Uart& u = uarts[i];
  USART_TypeDef& r = hal_usart_regs[i];
  TxItem item;
  item.line = lineOf(i);
  const std::uint64_t nowNs = now() * 1000ULL;
  item.startNs = std::max(nowNs, u.txFreeNs);
  item.endNs = item.startNs + frameNs(item.line);
  // Rounds up, so the event does not fire before the stop bit is over. Ten characters of 86805 ns
  // end at 868050 ns, hence at 869 us; adding ten rounded times of 87 us would give 870.
  item.end = (item.endNs + 999ULL) / 1000ULL;
  item.src = src;
  item.value = value;
  item.lastOfTransfer = lastOfTransfer;
  // DE goes active with the first character of a burst and stays so until txEvent or dropPending
  // finds the queue empty.
  if (u.txq.empty() && (r.CR3 & USART_CR3_DEM)) setDe(i, true, item.startNs / 1000ULL);
  u.txFreeNs = item.endNs;
  r.ISR &= ~USART_ISR_TC;
  // txEvent takes the front item without looking at its id, so events and items have to stay
  // paired: same order, and cancelled together.
  item.id = rtos_sim::scheduleIsr(item.end, [i] { txEvent(i); }, txLane(i));
  u.txq.push_back(item);
  return item.end;
}

// Drops the characters that have not started yet (or all of them).
void dropPending(int i, bool all) {
  Uart& u = uarts[i];
  const std::uint64_t nowNs = now() * 1000ULL;
  // Works from the back, where the latest start times are. Without all, the character already on
  // the line stays and finishes.
  while (!u.txq.empty() && (all || u.txq.back().startNs > nowNs)) {
    rtos_sim::cancelIsr(u.txq.back().id);
    u.txq.pop_back();
  }
  // The line is free after the character that stays, or now if none does. Without this the dropped
  // characters would still delay the next start.
  u.txFreeNs = u.txq.empty() ? std::min(u.txFreeNs, nowNs) : u.txq.back().endNs;
  if (u.txq.empty()) {
    hal_usart_regs[i].ISR |= USART_ISR_TC;
    setDe(i, false, now());
  } else {
    // The transfer was cut short, so the character that stays must not report its completion
    // through transferDone.
    u.txq.back().lastOfTransfer = false;
  }
}

// Arms TCIE only once the last character is out, so an earlier TC cannot end the transfer too
// soon. With txCompleteLost the interrupt stays off and gState remains BUSY_TX, which
// HAL_UART_AbortTransmit can end.
void transferDone(int i) {
  USART_TypeDef& r = hal_usart_regs[i];
  Uart& u = uarts[i];
  if (u.handle && u.transferIsDma && u.handle->hdmatx)
    dmaState(u.handle->hdmatx->Instance).active = false;
  r.CR3 &= ~USART_CR3_DMAT;
  // The transmit-complete interrupt ends the transfer (HAL_UART_IRQHandler).
  if (!u.txCompleteLost) r.CR1 |= USART_CR1_TCIE;
}

// Completion and error paths call this before the firmware's callback, so that RxState is READY
// and the callback can start the next reception.
void endRxTransfer(UART_HandleTypeDef* h) {
  h->Instance->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
  h->Instance->CR3 &= ~USART_CR3_EIE;
  h->RxState = HAL_UART_STATE_READY;
  h->ReceptionType = HAL_UART_RECEPTION_STANDARD;
  h->RxISR = nullptr;
}

void stopRxDma(int i) {
  Uart& u = uarts[i];
  hal_usart_regs[i].CR3 &= ~USART_CR3_DMAR;
  if (u.handle && u.handle->hdmarx) {
    dmaState(u.handle->hdmarx->Instance).active = false;
    u.handle->hdmarx->State = HAL_DMA_STATE_READY;
  }
}

// With DMA, the half and complete callbacks run directly from here and not from
// HAL_UART_IRQHandler; error and match flags still reach that handler through raise.
void deliverWord(int i, std::uint16_t word, bool fe, bool pe, bool ne) {
  USART_TypeDef& r = hal_usart_regs[i];
  Uart& u = uarts[i];
  const bool viaDma = dmaRxRunning(i);
  if ((r.ISR & USART_ISR_RXNE) && !viaDma) {
    // RDR still unread: this character is lost.
    if (!(r.CR3 & USART_CR3_OVRDIS)) r.ISR |= USART_ISR_ORE;
    raise(i);
    return;
  }
  r.RDR.raw = word;
  r.ISR |= USART_ISR_RXNE;
  if (fe) r.ISR |= USART_ISR_FE;
  if (pe) r.ISR |= USART_ISR_PE;
  if (ne) r.ISR |= USART_ISR_NE;
  const hal_sim::LineSettings l = lineOf(i);
  const std::uint16_t dataMask = static_cast<std::uint16_t>((1U << l.dataBits) - 1U);
  // Compares at most 8 data bits with ADD, leaving out parity. ADD is 0 after uartReset, so a
  // received 0x00 then sets CMF.
  if ((word & dataMask & 0xFFU) == ((r.CR2 & USART_CR2_ADD) >> USART_CR2_ADD_Pos))
    r.ISR |= USART_ISR_CMF;
  if (viaDma) {
    DmaState& d = dmaState(u.handle->hdmarx->Instance);
    r.ISR &= ~USART_ISR_RXNE;
    // remaining counts down, so size - remaining is the next index: with size 8, remaining 8
    // writes index 0 and remaining 1 writes index 7. Parity is not masked off here, so a frame of
    // 7 data bits and parity leaves the parity bit in bit 7.
    if (u.rxBuf && d.size) u.rxBuf[d.size - d.remaining] = static_cast<std::uint8_t>(word);
    --d.remaining;
    UART_HandleTypeDef* h = u.handle;
    // Size 8 gets here after 4 characters, size 5 after 3, when remaining reaches 5 / 2 = 2.
    if (d.remaining == d.size / 2) HAL_UART_RxHalfCpltCallback(h);
    if (d.remaining == 0) {
      if (d.circular) {
        d.remaining = d.size;
      } else {
        stopRxDma(i);
        r.CR1 &= ~USART_CR1_PEIE;
        r.CR3 &= ~USART_CR3_EIE;
        h->RxState = HAL_UART_STATE_READY;
      }
      HAL_UART_RxCpltCallback(h);
    }
  }
  raise(i);
}

void rxIsr8(UART_HandleTypeDef* h) {
  // Reading RDR clears RXNE, so it comes before the checks: an unwanted character must not keep
  // the interrupt level high.
  const std::uint16_t v = static_cast<std::uint16_t>(h->Instance->RDR);
  if (h->RxState != HAL_UART_STATE_BUSY_RX || h->RxXferCount == 0 || h->pRxBuffPtr == nullptr)
    return;
  *h->pRxBuffPtr++ = static_cast<std::uint8_t>(v & h->Mask);
  if (--h->RxXferCount == 0) {
    endRxTransfer(h);
    HAL_UART_RxCpltCallback(h);
  }
}

// RxXferCount counts words, and each takes two bytes, low byte first: 0x134 is stored as 0x34,
// 0x01.
void rxIsr16(UART_HandleTypeDef* h) {
  const std::uint16_t v = static_cast<std::uint16_t>(h->Instance->RDR);
  if (h->RxState != HAL_UART_STATE_BUSY_RX || h->RxXferCount == 0 || h->pRxBuffPtr == nullptr)
    return;
  const std::uint16_t w = static_cast<std::uint16_t>(v & h->Mask);
  h->pRxBuffPtr[0] = static_cast<std::uint8_t>(w);
  h->pRxBuffPtr[1] = static_cast<std::uint8_t>(w >> 8);
  h->pRxBuffPtr += 2;
  if (--h->RxXferCount == 0) {
    endRxTransfer(h);
    HAL_UART_RxCpltCallback(h);
  }
}

bool nineBitData(const UART_HandleTypeDef* h) {
  return h->Init.WordLength == UART_WORDLENGTH_9B && h->Init.Parity == UART_PARITY_NONE;
}

// Parity takes one bit of the word length: 9 bits with parity keep 0xFF, 8 bits with parity 0x7F.
// Applied to RDR, the mask strips the parity bit.
std::uint16_t maskOf(const UART_HandleTypeDef* h) {
  const bool parity = h->Init.Parity != UART_PARITY_NONE;
  if (h->Init.WordLength == UART_WORDLENGTH_9B) return parity ? 0xFF : 0x1FF;
  if (h->Init.WordLength == UART_WORDLENGTH_7B) return parity ? 0x3F : 0x7F;
  return parity ? 0x7F : 0xFF;
}

void vector(int i) {
  if (uarts[i].handle) HAL_UART_IRQHandler(uarts[i].handle);
}

// The baud-rate divider as the HAL computes it (rounded); the UART can run
// only dividers from 16 to 0xFFFF (RM0432 USART_BRR).
bool baudRateFits(int i, const UART_HandleTypeDef* h) {
  const std::uint64_t baud = h->Init.BaudRate;
  if (baud == 0) return false;
  const std::uint64_t pclk = (i == 0) ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();
  const std::uint64_t clock = h->Init.OverSampling == UART_OVERSAMPLING_8 ? 2 * pclk : pclk;
  // At a PCLK of 4 MHz, 460800 baud gives (4000000 + 230400) / 460800 = 9 and is refused.
  // Oversampling by 8 doubles the clock and gives 17, which fits.
  const std::uint64_t div = (clock + baud / 2) / baud;
  return div >= 16 && div <= 0xFFFF;
}

// First half of an init; finishInit is the second. It rejects a bad handle or baud rate before
// changing anything, then leaves UE off and gState BUSY, so that the caller can add its mode bits
// before the UART is enabled.
HAL_StatusTypeDef configure(UART_HandleTypeDef* h) {
  const int i = handleIndex(h);
  if (i < 0 || !baudRateFits(i, h)) return HAL_ERROR;
  if (h->gState == HAL_UART_STATE_RESET) {
    h->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(h);
  }
  h->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef& r = hal_usart_regs[i];
  r.CR1 &= ~USART_CR1_UE;
  r.CR1 = (r.CR1 & ~(USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE |
                     USART_CR1_OVER8)) |
          h->Init.WordLength | h->Init.Parity | h->Init.Mode | h->Init.OverSampling;
  r.CR2 = (r.CR2 & ~USART_CR2_STOP) | h->Init.StopBits;
  r.CR3 = (r.CR3 & ~(USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT)) | h->Init.HwFlowCtl |
          h->Init.OneBitSampling;
  if (h->AdvancedInit.AdvFeatureInit & UART_ADVFEATURE_OVERRUNDISABLE_INIT) {
    r.CR3 = (r.CR3 & ~USART_CR3_OVRDIS) | h->AdvancedInit.OverrunDisable;
  }
  const std::uint32_t pclk = (i == 0) ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();
  r.BRR = pclk / h->Init.BaudRate;
  // From here on lineOf uses this rate; the handle stored next is what interrupts and DMA work
  // with.
  uarts[i].baud = h->Init.BaudRate;
  uarts[i].handle = h;
  r.ISR |= USART_ISR_TXE | (uarts[i].txq.empty() ? USART_ISR_TC : 0U);
  return HAL_OK;
}

HAL_StatusTypeDef finishInit(UART_HandleTypeDef* h) {
  USART_TypeDef& r = *h->Instance;
  r.CR1 |= USART_CR1_UE;
  r.ISR |= ((r.CR1 & USART_CR1_TE) ? USART_ISR_TEACK : 0U) |
           ((r.CR1 & USART_CR1_RE) ? USART_ISR_REACK : 0U);
  h->ErrorCode = HAL_UART_ERROR_NONE;
  h->gState = HAL_UART_STATE_READY;
  h->RxState = HAL_UART_STATE_READY;
  h->ReceptionType = HAL_UART_RECEPTION_STANDARD;
  h->RxISR = nullptr;
  h->TxISR = nullptr;
  return HAL_OK;
}

// Queues the whole buffer at once. Progress is counted in DmaState for DMA and in TxXferCount for
// interrupt transfers. The last character alone is marked, which makes txEvent call transferDone.
// gState stays BUSY_TX until the TC interrupt is served or the transfer is stopped.
HAL_StatusTypeDef startAsyncTx(UART_HandleTypeDef* h, const uint8_t* data, uint16_t size,
                               bool dma) {
  const int i = handleIndex(h);
  if (i < 0) return HAL_ERROR;
  if (h->gState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (data == nullptr || size == 0) return HAL_ERROR;
  Uart& u = uarts[i];
  USART_TypeDef& r = hal_usart_regs[i];
  if (!(r.CR1 & USART_CR1_UE) || !(r.CR1 & USART_CR1_TE)) return HAL_ERROR;
  h->pTxBuffPtr = data;
  h->TxXferSize = size;
  h->TxXferCount = dma ? 0 : size;
  h->ErrorCode = HAL_UART_ERROR_NONE;
  h->gState = HAL_UART_STATE_BUSY_TX;
  u.transferIsDma = dma;
  if (dma) {
    // Without a channel from the firmware the UART's own is linked. HAL_UART_DeInit recognises it
    // by its address and unlinks it.
    if (h->hdmatx == nullptr) {
      u.txDma.Instance = &u.txChannel;
      u.txDma.Init.Mode = DMA_NORMAL;
      u.txDma.Parent = h;
      h->hdmatx = &u.txDma;
    }
    DmaState& d = dmaState(h->hdmatx->Instance);
    d = DmaState{true, false, size, size};
    h->hdmatx->State = HAL_DMA_STATE_BUSY;
    r.CR3 |= USART_CR3_DMAT;
  }
  r.ICR = USART_ICR_TCCF;
  for (uint16_t k = 0; k < size; ++k) enqueue(i, data + k, 0, k + 1 == size);
  return HAL_OK;
}

}  // namespace

// The events have to be cancelled before the queues are thrown away, or they would fire later and
// take characters queued after the reset. The DE pin assignment survives, while txCompleteLost
// goes back to false.
void uartReset() {
  for (int i = 0; i < hal_sim::kUartCount; ++i) {
    for (auto& item : uarts[i].txq) rtos_sim::cancelIsr(item.id);
    const int port = uarts[i].dePort, pin = uarts[i].dePin;
    uarts[i] = Uart{};
    uarts[i].dePort = port;
    uarts[i].dePin = pin;
    USART_TypeDef& r = hal_usart_regs[i];
    r.CR1 = r.CR2 = r.CR3 = r.BRR = r.GTPR = r.RTOR = r.PRESC = 0;
    r.RQR.raw = r.ICR.raw = r.RDR.raw = r.TDR.raw = 0;
    r.ISR = USART_ISR_TXE | USART_ISR_TC;
    setIrqLevel(kUartIrq[i], levelOfIrq);
  }
}

}  // namespace hal_impl

using namespace hal_impl;

// ---- register objects ----
namespace hal_reg {

// Each write queues a character of its own, even behind others still waiting. The register block
// is found by subtracting the offset of TDR from this, which works only for a register inside a
// USART_TypeDef. With UE or TE off the value is stored but not sent.
template <>
WriteReg<kUsartTdr>& WriteReg<kUsartTdr>::operator=(uint32_t v) {
  auto* r = reinterpret_cast<USART_TypeDef*>(reinterpret_cast<char*>(this) -
                                             offsetof(USART_TypeDef, TDR));
  raw = v & 0x1FFU;
  const int i = uartIndex(r);
  if (i >= 0 && (r->CR1 & USART_CR1_UE) && (r->CR1 & USART_CR1_TE)) {
    enqueue(i, nullptr, static_cast<std::uint16_t>(raw), false);
  }
  return *this;
}

// A 1 in v clears the matching ISR flag and a 0 leaves it alone. Nothing is kept in ICR itself.
template <>
WriteReg<kUsartIcr>& WriteReg<kUsartIcr>::operator=(uint32_t v) {
  auto* r = reinterpret_cast<USART_TypeDef*>(reinterpret_cast<char*>(this) -
                                             offsetof(USART_TypeDef, ICR));
  raw = 0;
  std::uint32_t clear = 0;
  if (v & USART_ICR_PECF) clear |= USART_ISR_PE;
  if (v & USART_ICR_FECF) clear |= USART_ISR_FE;
  if (v & USART_ICR_NECF) clear |= USART_ISR_NE;
  if (v & USART_ICR_ORECF) clear |= USART_ISR_ORE;
  if (v & USART_ICR_IDLECF) clear |= USART_ISR_IDLE;
  if (v & USART_ICR_TCCF) clear |= USART_ISR_TC;
  if (v & USART_ICR_RTOCF) clear |= USART_ISR_RTOF;
  if (v & USART_ICR_CMCF) clear |= USART_ISR_CMF;
  r->ISR &= ~clear;
  return *this;
}

template <>
WriteReg<kUsartRqr>& WriteReg<kUsartRqr>::operator=(uint32_t v) {
  auto* r = reinterpret_cast<USART_TypeDef*>(reinterpret_cast<char*>(this) -
                                             offsetof(USART_TypeDef, RQR));
  raw = 0;
  // Giving up the unread word makes room, so the next character is not an overrun.
  if (v & USART_RQR_RXFRQ) r->ISR &= ~USART_ISR_RXNE;
  return *this;
}

// Reading has a side effect: it clears RXNE, which makes room for the next character. Any
// conversion counts, even one for a log; raw can be read without it.
template <>
ReadReg<kUsartRdr>::operator uint32_t() {
  auto* r = reinterpret_cast<USART_TypeDef*>(reinterpret_cast<char*>(this) -
                                             offsetof(USART_TypeDef, RDR));
  r->ISR &= ~USART_ISR_RXNE;
  return raw;
}

template <>
ReadReg<kUsartRdr>& ReadReg<kUsartRdr>::operator=(uint32_t) {
  return *this;  // read-only
}

}  // namespace hal_reg

extern "C" {

// The value in it packs a register number and a bit mask. Enabling calls raise, because a flag
// that is already set has to interrupt now and not at the next event.
void UART_SimSetIt(UART_HandleTypeDef* huart, uint32_t it, uint32_t on) {
  if (huart == nullptr || huart->Instance == nullptr) return;
  uint32_t* reg = nullptr;
  switch (UART_SIM_IT_REG(it)) {
    case 1:
      reg = &huart->Instance->CR1;
      break;
    case 2:
      reg = &huart->Instance->CR2;
      break;
    case 3:
      reg = &huart->Instance->CR3;
      break;
    default:
      return;
  }
  if (on) {
    *reg |= UART_SIM_IT_MASK(it);
    const int i = handleIndex(huart);
    if (i >= 0) raise(i);
  } else {
    *reg &= ~UART_SIM_IT_MASK(it);
  }
}

uint32_t UART_SimGetIt(UART_HandleTypeDef* huart, uint32_t it) {
  switch (UART_SIM_IT_REG(it)) {
    case 1:
      return huart->Instance->CR1 & UART_SIM_IT_MASK(it);
    case 2:
      return huart->Instance->CR2 & UART_SIM_IT_MASK(it);
    case 3:
      return huart->Instance->CR3 & UART_SIM_IT_MASK(it);
    default:
      return 0;
  }
}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr) return HAL_ERROR;
  if (configure(huart) != HAL_OK) return HAL_ERROR;
  return finishInit(huart);
}

HAL_StatusTypeDef HAL_HalfDuplex_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr || configure(huart) != HAL_OK) return HAL_ERROR;
  huart->Instance->CR3 |= USART_CR3_HDSEL;
  return finishInit(huart);
}

HAL_StatusTypeDef HAL_RS485Ex_Init(UART_HandleTypeDef* huart, uint32_t Polarity,
                                   uint32_t AssertionTime, uint32_t DeassertionTime) {
  if (huart == nullptr || AssertionTime > 31U || DeassertionTime > 31U) return HAL_ERROR;
  if (configure(huart) != HAL_OK) return HAL_ERROR;
  USART_TypeDef& r = *huart->Instance;
  // DEM makes enqueue switch the DE pin on. DEP sets its polarity and has to be in place before
  // the first character.
  r.CR3 = (r.CR3 & ~USART_CR3_DEP) | USART_CR3_DEM | (Polarity & USART_CR3_DEP);
  r.CR1 = (r.CR1 & ~(USART_CR1_DEAT | USART_CR1_DEDT)) | (AssertionTime << USART_CR1_DEAT_Pos) |
          (DeassertionTime << USART_CR1_DEDT_Pos);
  return finishInit(huart);
}

HAL_StatusTypeDef HAL_UART_DeInit(UART_HandleTypeDef* huart) {
  const int i = handleIndex(huart);
  if (i < 0) return HAL_ERROR;
  huart->gState = HAL_UART_STATE_BUSY;
  // Has to come before CR3 is cleared, because setDe reads DEP from it to release the pin at the
  // right level. The character on the line is dropped as well.
  dropPending(i, true);
  stopRxDma(i);
  if (huart->hdmatx) dmaState(huart->hdmatx->Instance).active = false;
  USART_TypeDef& r = hal_usart_regs[i];
  r.CR1 = r.CR2 = r.CR3 = 0;
  r.ISR = USART_ISR_TXE | USART_ISR_TC;
  HAL_UART_MspDeInit(huart);
  if (huart->hdmarx == &uarts[i].rxDma) huart->hdmarx = nullptr;
  if (huart->hdmatx == &uarts[i].txDma) huart->hdmatx = nullptr;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_RESET;
  huart->RxState = HAL_UART_STATE_RESET;
  huart->ReceptionType = HAL_UART_RECEPTION_STANDARD;
  huart->RxISR = nullptr;
  huart->TxISR = nullptr;
  huart->Lock = HAL_UNLOCKED;
  uarts[i].handle = nullptr;
  uarts[i].rxBuf = nullptr;
  return HAL_OK;
}

__weak void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  (void)huart;
}
__weak void HAL_UART_MspDeInit(UART_HandleTypeDef* huart) {
  (void)huart;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
  const int i = handleIndex(huart);
  if (i < 0) return HAL_ERROR;
  if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0) return HAL_ERROR;
  USART_TypeDef& r = hal_usart_regs[i];
  if (!(r.CR1 & USART_CR1_UE) || !(r.CR1 & USART_CR1_TE)) return HAL_ERROR;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  const uint32_t start = HAL_GetTick();
  const bool nine = nineBitData(huart);
  Time last = 0;
  const std::uint16_t count = nine ? static_cast<std::uint16_t>(Size) : Size;
  for (std::uint16_t k = 0; k < count; ++k) {
    std::uint16_t v =
        nine ? static_cast<std::uint16_t>(pData[2 * k] | (pData[2 * k + 1] << 8)) & 0x1FFU
             : pData[k];
    // The value is copied, so the caller may reuse the buffer on return even if characters are
    // still queued.
    last = enqueue(i, nullptr, v, false);
  }
  // In interrupt context the call does not wait: it returns HAL_OK with the characters queued and
  // gState READY.
  if (!rtos_sim::inIsr()) {
    while (now() < last) {
      // The unsigned difference stays right when the tick counter wraps. On a timeout the
      // character on the line still finishes.
      if (Timeout != HAL_MAX_DELAY && HAL_GetTick() - start > Timeout) {
        dropPending(i, false);
        huart->gState = HAL_UART_STATE_READY;
        return HAL_TIMEOUT;
      }
      rtos_sim::pollPoint();
    }
  }
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size,
                                   uint32_t Timeout) {
  const int i = handleIndex(huart);
  if (i < 0) return HAL_ERROR;
  if (huart->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0) return HAL_ERROR;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  huart->Mask = maskOf(huart);
  const bool nine = nineBitData(huart);
  const uint32_t start = HAL_GetTick();
  USART_TypeDef& r = hal_usart_regs[i];
  for (uint16_t k = 0; k < Size;) {
    if (r.ISR & USART_ISR_RXNE) {
      const std::uint16_t v =
          static_cast<std::uint16_t>(static_cast<uint32_t>(r.RDR) & huart->Mask);
      if (nine) {
        pData[2 * k] = static_cast<uint8_t>(v);
        pData[2 * k + 1] = static_cast<uint8_t>(v >> 8);
      } else {
        pData[k] = static_cast<uint8_t>(v);
      }
      ++k;
      continue;
    }
    if (Timeout != HAL_MAX_DELAY && HAL_GetTick() - start > Timeout) {
      huart->RxState = HAL_UART_STATE_READY;
      return HAL_TIMEOUT;
    }
    // In interrupt context only what has already arrived is taken. The rest counts as a timeout,
    // with the characters read so far left in pData.
    if (rtos_sim::inIsr()) {
      huart->RxState = HAL_UART_STATE_READY;
      return HAL_TIMEOUT;
    }
    rtos_sim::pollPoint();
  }
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef* huart, const uint8_t* pData,
                                       uint16_t Size) {
  return startAsyncTx(huart, pData, Size, false);
}

HAL_StatusTypeDef HAL_UART_Transmit_DMA(UART_HandleTypeDef* huart, const uint8_t* pData,
                                        uint16_t Size) {
  return startAsyncTx(huart, pData, Size, true);
}

HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size) {
  const int i = handleIndex(huart);
  if (i < 0) return HAL_ERROR;
  if (huart->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0) return HAL_ERROR;
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxXferCount = Size;
  huart->Mask = maskOf(huart);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  huart->ReceptionType = HAL_UART_RECEPTION_STANDARD;
  huart->RxISR = nineBitData(huart) ? rxIsr16 : rxIsr8;
  USART_TypeDef& r = hal_usart_regs[i];
  r.CR3 |= USART_CR3_EIE;
  if (huart->Init.Parity != UART_PARITY_NONE) r.CR1 |= USART_CR1_PEIE;
  r.CR1 |= USART_CR1_RXNEIE;
  // RXNE may be set from before the call, and this gives that waiting character its interrupt.
  raise(i);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size) {
  const int i = handleIndex(huart);
  if (i < 0) return HAL_ERROR;
  if (huart->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0) return HAL_ERROR;
  Uart& u = uarts[i];
  // The UART's own channel is circular, so reception goes on past Size until it is stopped. A
  // channel linked by the firmware keeps its own mode.
  if (huart->hdmarx == nullptr) {
    u.rxDma.Instance = &u.rxChannel;
    u.rxDma.Init.Mode = DMA_CIRCULAR;
    u.rxDma.Parent = huart;
    huart->hdmarx = &u.rxDma;
  }
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  huart->ReceptionType = HAL_UART_RECEPTION_STANDARD;
  u.rxBuf = pData;
  u.rxSize = Size;
  DmaState& d = dmaState(huart->hdmarx->Instance);
  d = DmaState{true, huart->hdmarx->Init.Mode == DMA_CIRCULAR, Size, Size};
  huart->hdmarx->State = HAL_DMA_STATE_BUSY;
  USART_TypeDef& r = hal_usart_regs[i];
  // An old ORE would otherwise reach the handler once EIE is on and end the new reception.
  r.ICR = USART_ICR_ORECF;
  if (huart->Init.Parity != UART_PARITY_NONE) r.CR1 |= USART_CR1_PEIE;
  r.CR3 |= USART_CR3_EIE | USART_CR3_DMAR;
  return HAL_OK;
}

// Stops each direction only if its DMA request bit is set and its state is busy. dropPending
// removes the end mark and TCIE goes off, so no transmit-complete callback follows.
HAL_StatusTypeDef HAL_UART_DMAStop(UART_HandleTypeDef* huart) {
  const int i = handleIndex(huart);
  if (i < 0) return HAL_ERROR;
  USART_TypeDef& r = hal_usart_regs[i];
  if ((r.CR3 & USART_CR3_DMAT) && huart->gState == HAL_UART_STATE_BUSY_TX) {
    r.CR3 &= ~USART_CR3_DMAT;
    dropPending(i, false);
    if (huart->hdmatx) dmaState(huart->hdmatx->Instance).active = false;
    r.CR1 &= ~(USART_CR1_TXEIE | USART_CR1_TCIE);
    huart->gState = HAL_UART_STATE_READY;
  }
  if ((r.CR3 & USART_CR3_DMAR) && huart->RxState == HAL_UART_STATE_BUSY_RX) {
    stopRxDma(i);
    endRxTransfer(huart);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_AbortTransmit(UART_HandleTypeDef* huart) {
  const int i = handleIndex(huart);
  if (i < 0) return HAL_ERROR;
  USART_TypeDef& r = hal_usart_regs[i];
  r.CR1 &= ~(USART_CR1_TXEIE | USART_CR1_TCIE);
  r.CR3 &= ~USART_CR3_DMAT;
  // Characters written to TDR outside a transfer stay queued, as gState is not BUSY_TX then.
  if (huart->gState == HAL_UART_STATE_BUSY_TX) dropPending(i, false);
  if (huart->hdmatx) dmaState(huart->hdmatx->Instance).active = false;
  huart->TxXferCount = 0;
  huart->TxISR = nullptr;
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef* huart) {
  const int i = handleIndex(huart);
  if (i < 0) return HAL_ERROR;
  stopRxDma(i);
  huart->RxXferCount = 0;
  hal_usart_regs[i].ICR = UART_CLEAR_OREF | UART_CLEAR_NEF | UART_CLEAR_PEF | UART_CLEAR_FEF;
  endRxTransfer(huart);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_AbortReceive_IT(UART_HandleTypeDef* huart) {
  HAL_StatusTypeDef st = HAL_UART_AbortReceive(huart);
  if (st == HAL_OK) HAL_UART_AbortReceiveCpltCallback(huart);
  return st;
}

HAL_StatusTypeDef HAL_UART_Abort(UART_HandleTypeDef* huart) {
  // Fails only for a bad handle, so the receive half below cannot fail any more.
  if (HAL_UART_AbortTransmit(huart) != HAL_OK) return HAL_ERROR;
  HAL_UART_AbortReceive(huart);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  return HAL_OK;
}

// Works on flags and enable bits read once at entry. Without errors a received word goes to RxISR;
// with errors their flags are cleared, the word that came with them is stored, and the error
// callback runs. Both paths return early, and a TC set at the same time stays in ISR for a later
// call.
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  const int i = handleIndex(huart);
  if (i < 0) return;
  USART_TypeDef& r = hal_usart_regs[i];
  const uint32_t isr = r.ISR, cr1 = r.CR1, cr3 = r.CR3;
  const uint32_t errors = isr & kErrorFlags;
  if (errors == 0U) {
    if ((isr & USART_ISR_RXNE) && (cr1 & USART_CR1_RXNEIE) && huart->RxISR) {
      huart->RxISR(huart);
      return;
    }
  } else if ((cr3 & USART_CR3_EIE) || (cr1 & (USART_CR1_RXNEIE | USART_CR1_PEIE))) {
    if ((isr & USART_ISR_PE) && (cr1 & USART_CR1_PEIE)) {
      r.ICR = USART_ICR_PECF;
      huart->ErrorCode |= HAL_UART_ERROR_PE;
    }
    if ((isr & USART_ISR_FE) && (cr3 & USART_CR3_EIE)) {
      r.ICR = USART_ICR_FECF;
      huart->ErrorCode |= HAL_UART_ERROR_FE;
    }
    if ((isr & USART_ISR_NE) && (cr3 & USART_CR3_EIE)) {
      r.ICR = USART_ICR_NECF;
      huart->ErrorCode |= HAL_UART_ERROR_NE;
    }
    if ((isr & USART_ISR_ORE) && ((cr1 & USART_CR1_RXNEIE) || (cr3 & USART_CR3_EIE))) {
      r.ICR = USART_ICR_ORECF;
      huart->ErrorCode |= HAL_UART_ERROR_ORE;
    }
    if (huart->ErrorCode != HAL_UART_ERROR_NONE) {
      if ((r.ISR & USART_ISR_RXNE) && (r.CR1 & USART_CR1_RXNEIE) && huart->RxISR)
        huart->RxISR(huart);
      const uint32_t code = huart->ErrorCode;
      // Other errors in interrupt mode let reception go on, and ErrorCode is cleared after the
      // callback. Here it stays readable.
      if ((r.CR3 & USART_CR3_DMAR) || (code & HAL_UART_ERROR_ORE)) {
        // Blocking error: reception ends; the firmware restarts it.
        endRxTransfer(huart);
        if (r.CR3 & USART_CR3_DMAR) stopRxDma(i);
        HAL_UART_ErrorCallback(huart);
      } else {
        HAL_UART_ErrorCallback(huart);
        huart->ErrorCode = HAL_UART_ERROR_NONE;
      }
    }
    return;
  }
  if ((isr & USART_ISR_TC) && (cr1 & USART_CR1_TCIE)) {
    // TC stays set after the transfer, so TCIE has to go off or the interrupt level would stay
    // high. gState is READY before the callback, which may therefore start the next transfer.
    r.CR1 &= ~USART_CR1_TCIE;
    huart->gState = HAL_UART_STATE_READY;
    huart->TxISR = nullptr;
    if (huart->hdmatx) huart->hdmatx->State = HAL_DMA_STATE_READY;
    HAL_UART_TxCpltCallback(huart);
  }
}

__weak void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart) {
  (void)huart;
}
__weak void HAL_UART_TxHalfCpltCallback(UART_HandleTypeDef* huart) {
  (void)huart;
}
__weak void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart) {
  (void)huart;
}
__weak void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef* huart) {
  (void)huart;
}
__weak void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart) {
  (void)huart;
}
__weak void HAL_UART_AbortCpltCallback(UART_HandleTypeDef* huart) {
  (void)huart;
}
__weak void HAL_UART_AbortReceiveCpltCallback(UART_HandleTypeDef* huart) {
  (void)huart;
}

HAL_UART_StateTypeDef HAL_UART_GetState(UART_HandleTypeDef* huart) {
  return huart->gState | huart->RxState;
}
uint32_t HAL_UART_GetError(UART_HandleTypeDef* huart) {
  return huart->ErrorCode;
}

// This and the handlers below are weak, so a firmware definition of the same name replaces them at
// link time.
__weak void USART1_IRQHandler(void) {
  vector(0);
}
__weak void USART2_IRQHandler(void) {
  vector(1);
}
__weak void USART3_IRQHandler(void) {
  vector(2);
}
__weak void UART4_IRQHandler(void) {
  vector(3);
}
__weak void UART5_IRQHandler(void) {
  vector(4);
}
__weak void LPUART1_IRQHandler(void) {
  vector(5);
}

}  // extern "C"

// ---- board controls ----
namespace hal_sim {

unsigned frameBits(const LineSettings& l) {
  return 1U + l.dataBits + (l.parity != 'N' ? 1U : 0U) + (l.stopBits >= 2 ? 2U : 1U);
}

// Rounds up to whole microseconds: 10 bits at 9600 baud take 1041.67 us and give 1042.
Time frameTime(const LineSettings& l) {
  const std::uint64_t bits = frameBits(l);
  const std::uint64_t baud = std::max<std::uint32_t>(l.baud, 1);
  return (bits * 1000000ULL + baud - 1) / baud;
}

// Works out what a receiver set to r makes of a character sent with s. If the settings differ, it
// samples the sender's line in the middle of each of its own bits, so wrong data, parity and
// framing errors follow from the mismatch itself.
Received decodeCharacter(const LineSettings& s, const LineSettings& r, std::uint16_t value) {
  if (s == r) {
    // Matching settings sample every bit where it was sent: the word as
    // sent, with its own parity bit, and no error.
    const std::uint16_t data = static_cast<std::uint16_t>(value & ((1U << s.dataBits) - 1U));
    Received same;
    same.word = data;
    if (s.parity != 'N') {
      const unsigned odd = static_cast<unsigned>(__builtin_popcount(data)) & 1U;
      // Even parity makes the number of ones even: 0x43 has three, so the bit is 1, and with 8
      // data bits the word is 0x143.
      const unsigned pbit = s.parity == 'E' ? odd : odd ^ 1U;
      same.word = static_cast<std::uint16_t>(data | (pbit << s.dataBits));
    }
    return same;
  }
  const unsigned sData = s.dataBits;
  const bool sParity = s.parity != 'N';
  const unsigned ones = static_cast<unsigned>(__builtin_popcount(value & ((1U << sData) - 1U)));
  const unsigned sParityBit = s.parity == 'E' ? (ones & 1U) : ((ones & 1U) ^ 1U);
  // Level of the sender's line at bit index k of its frame (idle high after).
  auto senderBit = [&](std::uint64_t k) -> unsigned {
    if (k == 0) return 0;
    if (k <= sData) return (value >> (k - 1)) & 1U;
    if (sParity && k == sData + 1) return sParityBit;
    return 1;
  };
  // Receiver samples the middle of its bit j: sender bit index at that time.
  auto sample = [&](unsigned j) -> unsigned {
    // With a sender at 9600 and a receiver at 19200, j = 1 gives 3 * 9600 / 38400 = 0, still the
    // start bit, and j = 9 gives 19 * 9600 / 38400 = 4, so the stop bit is read from the sender's
    // fourth data bit.
    const std::uint64_t k =
        (2ULL * j + 1ULL) * s.baud / (2ULL * std::max<std::uint32_t>(r.baud, 1));
    return senderBit(k);
  };
  Received out;
  const unsigned rData = r.dataBits;
  const bool rParity = r.parity != 'N';
  std::uint16_t data = 0;
  for (unsigned j = 1; j <= rData; ++j) data |= static_cast<std::uint16_t>(sample(j) << (j - 1));
  unsigned next = rData + 1;
  std::uint16_t word = data;
  if (rParity) {
    const unsigned pbit = sample(next++);
    const unsigned rOnes = static_cast<unsigned>(__builtin_popcount(data)) + pbit;
    out.parityError = (r.parity == 'E') ? (rOnes & 1U) != 0 : (rOnes & 1U) == 0;
    word = static_cast<std::uint16_t>(word | (pbit << rData));
  }
  // The first stop bit must read 1 and the start bit 0. A sender twice as fast is already in its
  // first data bit when the start bit is sampled, so a 1 there is an error too.
  out.framingError = sample(next) == 0 || sample(0) != 0;
  out.word = word;
  return out;
}

// Board calls count UARTs from 1. A number out of range gives default settings and enabled false;
// otherwise enabled tells whether the receiver is on.
LineSettings uartLine(int uart, bool* enabled) {
  const int i = uart - 1;
  if (i < 0 || i >= kUartCount) {
    if (enabled) *enabled = false;
    return LineSettings{};
  }
  if (enabled) {
    const std::uint32_t cr1 = hal_usart_regs[i].CR1;
    *enabled = (cr1 & USART_CR1_UE) && (cr1 & USART_CR1_RE);
  }
  return lineOf(i);
}

// The receiver's state and settings are read at time t and not at the call, so an init or deinit
// in between counts.
void uartReceive(int uart, Time t, std::uint8_t byte, const LineSettings& far) {
  const int i = uart - 1;
  if (i < 0 || i >= kUartCount) return;
  rtos_sim::scheduleIsr(
      t,
      [i, byte, far] {
        const std::uint32_t cr1 = hal_usart_regs[i].CR1;
        if (!(cr1 & USART_CR1_UE) || !(cr1 & USART_CR1_RE)) return;  // nobody listening
        const Received rc = decodeCharacter(far, lineOf(i), byte);
        deliverWord(i, rc.word, rc.framingError, rc.parityError, false);
      },
      rxLane(i));
}

// Scheduled for the present time, so that deliverWord and the callbacks it runs are in interrupt
// context as with normal reception.
void uartInjectError(int uart, UartError error) {
  const int i = uart - 1;
  if (i < 0 || i >= kUartCount) return;
  rtos_sim::scheduleIsr(now(), [i, error] {
    USART_TypeDef& r = hal_usart_regs[i];
    if (!(r.CR1 & USART_CR1_UE) || !(r.CR1 & USART_CR1_RE)) return;
    switch (error) {
      case UartError::Framing:
        deliverWord(i, 0x00, true, false, false);
        break;
      case UartError::Noise:
        deliverWord(i, 0xFF, false, false, true);
        break;
      case UartError::Parity:
        // Only a UART that checks parity can see a parity error.
        deliverWord(i, 0x00, false, (r.CR1 & USART_CR1_PCE) != 0, false);
        break;
      case UartError::Overrun:
        if (!(r.CR3 & USART_CR3_OVRDIS)) r.ISR |= USART_ISR_ORE;
        raise(i);
        break;
    }
  });
}

// Looked at when a transfer's last character ends, so it also affects one already under way.
void setUartTxCompleteLost(int uart, bool lost) {
  const int i = uart - 1;
  if (i >= 0 && i < kUartCount) uarts[i].txCompleteLost = lost;
}

// Records the pin without driving it; its level follows at the next change of DE.
void setUartDePin(int uart, int port, int pin) {
  const int i = uart - 1;
  if (i < 0 || i >= kUartCount) return;
  uarts[i].dePort = port;
  uarts[i].dePin = pin;
}

}  // namespace hal_sim
