// UART driver of the HAL stand-in (USART1-3, UART4-5, LPUART1).
//
// Bytes take their real time on the line at the configured baud rate: one
// start bit, the word (7, 8 or 9 bits, the parity bit included as on the
// STM32: UART_WORDLENGTH_9B with parity carries 8 data bits), one or two
// stop bits. The far end's line settings travel with each byte, so a baud
// rate, parity or word length mismatch gives framing/parity errors and
// garbage as a real line would.
//
// Interrupts go through the USARTx_IRQHandler/UARTx_IRQHandler vectors
// (weak defaults call HAL_UART_IRQHandler on the handle last initialised for
// the instance; the firmware may define its own, e.g. to look at the
// character-match flag first). HAL_UART_IRQHandler dispatches: reception to
// huart->RxISR (armed by HAL_UART_Receive_IT; firmware may replace it and read
// huart->Instance->RDR itself), errors to huart->ErrorCode and
// HAL_UART_ErrorCallback, transmit completion to HAL_UART_TxCpltCallback.
//
// Driver enable (RS485 style, RTS pin as DE): set by HAL_RS485Ex_Init or by
// writing CR3 DEM/DEP (and CR1 DEAT/DEDT) directly with the UART disabled;
// both work. The DE pin of the UART (from the board table) is asserted from
// the start of the first byte to the end of the last byte of each burst.
#pragma once

#include "stm32l4xx_hal_def.h"
#include "stm32l4xx_hal_dma.h"

extern "C" {

typedef struct {
  uint32_t BaudRate;
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
  uint32_t OneBitSampling;
  uint32_t ClockPrescaler;
} UART_InitTypeDef;

typedef struct {
  uint32_t AdvFeatureInit;
  uint32_t TxPinLevelInvert;
  uint32_t RxPinLevelInvert;
  uint32_t DataInvert;
  uint32_t Swap;
  uint32_t OverrunDisable;
  uint32_t DMADisableonRxError;
  uint32_t AutoBaudRateEnable;
  uint32_t AutoBaudRateMode;
  uint32_t MSBFirst;
} UART_AdvFeatureInitTypeDef;

typedef uint32_t HAL_UART_StateTypeDef;
typedef uint32_t HAL_UART_RxTypeTypeDef;

typedef struct __UART_HandleTypeDef {
  USART_TypeDef* Instance;
  UART_InitTypeDef Init;
  UART_AdvFeatureInitTypeDef AdvancedInit;
  const uint8_t* pTxBuffPtr;
  uint16_t TxXferSize;
  __IO uint16_t TxXferCount;
  uint8_t* pRxBuffPtr;
  uint16_t RxXferSize;
  __IO uint16_t RxXferCount;
  uint16_t Mask;
  uint32_t FifoMode;
  uint16_t NbRxDataToProcess;
  uint16_t NbTxDataToProcess;
  __IO HAL_UART_RxTypeTypeDef ReceptionType;
  void (*RxISR)(struct __UART_HandleTypeDef* huart);
  void (*TxISR)(struct __UART_HandleTypeDef* huart);
  DMA_HandleTypeDef* hdmatx;
  DMA_HandleTypeDef* hdmarx;
  HAL_LockTypeDef Lock;
  __IO HAL_UART_StateTypeDef gState;
  __IO HAL_UART_StateTypeDef RxState;
  __IO uint32_t ErrorCode;
} UART_HandleTypeDef;

// ---- states ----
#define HAL_UART_STATE_RESET 0x00000000U
#define HAL_UART_STATE_READY 0x00000020U
#define HAL_UART_STATE_BUSY 0x00000024U
#define HAL_UART_STATE_BUSY_TX 0x00000021U
#define HAL_UART_STATE_BUSY_RX 0x00000022U
#define HAL_UART_STATE_BUSY_TX_RX 0x00000023U
#define HAL_UART_STATE_TIMEOUT 0x000000A0U
#define HAL_UART_STATE_ERROR 0x000000E0U

#define HAL_UART_RECEPTION_STANDARD 0x00000000U
#define HAL_UART_RECEPTION_TOIDLE 0x00000001U

// ---- error codes (huart->ErrorCode, a bit set) ----
#define HAL_UART_ERROR_NONE 0x00000000U
#define HAL_UART_ERROR_PE 0x00000001U
#define HAL_UART_ERROR_NE 0x00000002U
#define HAL_UART_ERROR_FE 0x00000004U
#define HAL_UART_ERROR_ORE 0x00000008U
#define HAL_UART_ERROR_DMA 0x00000010U
#define HAL_UART_ERROR_RTO 0x00000020U

// ---- init fields ----
#define UART_WORDLENGTH_7B USART_CR1_M1
#define UART_WORDLENGTH_8B 0x00000000U
#define UART_WORDLENGTH_9B USART_CR1_M0
#define UART_STOPBITS_0_5 (1UL << USART_CR2_STOP_Pos)
#define UART_STOPBITS_1 0x00000000U
#define UART_STOPBITS_1_5 (3UL << USART_CR2_STOP_Pos)
#define UART_STOPBITS_2 (2UL << USART_CR2_STOP_Pos)
#define UART_PARITY_NONE 0x00000000U
#define UART_PARITY_EVEN USART_CR1_PCE
#define UART_PARITY_ODD (USART_CR1_PCE | USART_CR1_PS)
#define UART_MODE_RX USART_CR1_RE
#define UART_MODE_TX USART_CR1_TE
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)
#define UART_HWCONTROL_NONE 0x00000000U
#define UART_HWCONTROL_RTS USART_CR3_RTSE
#define UART_HWCONTROL_CTS USART_CR3_CTSE
#define UART_HWCONTROL_RTS_CTS (USART_CR3_RTSE | USART_CR3_CTSE)
#define UART_OVERSAMPLING_16 0x00000000U
#define UART_OVERSAMPLING_8 USART_CR1_OVER8
#define UART_ONE_BIT_SAMPLE_DISABLE 0x00000000U
#define UART_ONE_BIT_SAMPLE_ENABLE USART_CR3_ONEBIT
#define UART_PRESCALER_DIV1 0x00000000U
#define UART_ADVFEATURE_NO_INIT 0x00000000U
#define UART_ADVFEATURE_OVERRUNDISABLE_INIT 0x00000010U
#define UART_ADVFEATURE_OVERRUN_ENABLE 0x00000000U
#define UART_ADVFEATURE_OVERRUN_DISABLE USART_CR3_OVRDIS
#define UART_DE_POLARITY_HIGH 0x00000000U
#define UART_DE_POLARITY_LOW USART_CR3_DEP
#define UART_FIFOMODE_DISABLE 0x00000000U
#define UART_FIFOMODE_ENABLE USART_CR1_FIFOEN
#define UART_TXFIFO_THRESHOLD_1_8 0x00000000U
#define UART_RXFIFO_THRESHOLD_1_8 0x00000000U

// ---- flags (ISR bits) and clear bits (ICR) ----
#define UART_FLAG_PE USART_ISR_PE
#define UART_FLAG_FE USART_ISR_FE
#define UART_FLAG_NE USART_ISR_NE
#define UART_FLAG_ORE USART_ISR_ORE
#define UART_FLAG_IDLE USART_ISR_IDLE
#define UART_FLAG_RXNE USART_ISR_RXNE
#define UART_FLAG_TC USART_ISR_TC
#define UART_FLAG_TXE USART_ISR_TXE
#define UART_FLAG_RTOF USART_ISR_RTOF
#define UART_FLAG_BUSY USART_ISR_BUSY
#define UART_FLAG_CMF USART_ISR_CMF
#define UART_FLAG_TEACK USART_ISR_TEACK
#define UART_FLAG_REACK USART_ISR_REACK

#define UART_CLEAR_PEF USART_ICR_PECF
#define UART_CLEAR_FEF USART_ICR_FECF
#define UART_CLEAR_NEF USART_ICR_NECF
#define UART_CLEAR_OREF USART_ICR_ORECF
#define UART_CLEAR_IDLEF USART_ICR_IDLECF
#define UART_CLEAR_TCF USART_ICR_TCCF
#define UART_CLEAR_RTOF USART_ICR_RTOCF
#define UART_CLEAR_CMF USART_ICR_CMCF

#define UART_RXDATA_FLUSH_REQUEST USART_RQR_RXFRQ
#define UART_TXDATA_FLUSH_REQUEST USART_RQR_TXFRQ
#define UART_SENDBREAK_REQUEST USART_RQR_SBKRQ
#define UART_MUTE_MODE_REQUEST USART_RQR_MMRQ
#define UART_AUTOBAUD_REQUEST USART_RQR_ABRRQ

// Interrupt sources: bits 0-4 bit position in the control register, bits 5-6
// which control register (1 = CR1, 2 = CR2, 3 = CR3).
#define UART_IT_PE (0x0020U | 8U)
#define UART_IT_TXE (0x0020U | 7U)
#define UART_IT_TC (0x0020U | 6U)
#define UART_IT_RXNE (0x0020U | 5U)
#define UART_IT_IDLE (0x0020U | 4U)
#define UART_IT_CM (0x0020U | 14U)
#define UART_IT_RTO (0x0020U | 26U)
#define UART_IT_ERR (0x0060U | 0U)
#define UART_IT_CTS (0x0060U | 10U)

#define UART_SIM_IT_REG(__IT__) (((__IT__) >> 5U) & 0x3U)
#define UART_SIM_IT_MASK(__IT__) (1UL << ((__IT__)&0x1FU))

#define __HAL_UART_ENABLE(__HANDLE__) ((__HANDLE__)->Instance->CR1 |= USART_CR1_UE)
#define __HAL_UART_DISABLE(__HANDLE__) ((__HANDLE__)->Instance->CR1 &= ~USART_CR1_UE)
#define __HAL_UART_GET_FLAG(__HANDLE__, __FLAG__) \
  ((((__HANDLE__)->Instance->ISR) & (__FLAG__)) == (__FLAG__))
#define __HAL_UART_CLEAR_FLAG(__HANDLE__, __FLAG__) ((__HANDLE__)->Instance->ICR = (__FLAG__))
#define __HAL_UART_CLEAR_PEFLAG(__HANDLE__) __HAL_UART_CLEAR_FLAG((__HANDLE__), UART_CLEAR_PEF)
#define __HAL_UART_CLEAR_FEFLAG(__HANDLE__) __HAL_UART_CLEAR_FLAG((__HANDLE__), UART_CLEAR_FEF)
#define __HAL_UART_CLEAR_NEFLAG(__HANDLE__) __HAL_UART_CLEAR_FLAG((__HANDLE__), UART_CLEAR_NEF)
#define __HAL_UART_CLEAR_OREFLAG(__HANDLE__) __HAL_UART_CLEAR_FLAG((__HANDLE__), UART_CLEAR_OREF)
#define __HAL_UART_CLEAR_IDLEFLAG(__HANDLE__) __HAL_UART_CLEAR_FLAG((__HANDLE__), UART_CLEAR_IDLEF)
#define __HAL_UART_ENABLE_IT(__HANDLE__, __INTERRUPT__) \
  UART_SimSetIt((__HANDLE__), (__INTERRUPT__), 1U)
#define __HAL_UART_DISABLE_IT(__HANDLE__, __INTERRUPT__) \
  UART_SimSetIt((__HANDLE__), (__INTERRUPT__), 0U)
#define __HAL_UART_GET_IT_SOURCE(__HANDLE__, __INTERRUPT__) \
  (UART_SimGetIt((__HANDLE__), (__INTERRUPT__)) ? SET : RESET)
#define __HAL_UART_SEND_REQ(__HANDLE__, __REQ__) ((__HANDLE__)->Instance->RQR = (__REQ__))
#define __HAL_UART_RESET_HANDLE_STATE(__HANDLE__) \
  do {                                            \
    (__HANDLE__)->gState = HAL_UART_STATE_RESET;  \
    (__HANDLE__)->RxState = HAL_UART_STATE_RESET; \
  } while (0)

// Sets or clears an interrupt enable bit (the __HAL_UART_ENABLE_IT macros);
// enabling a source whose flag is already up raises the interrupt.
void UART_SimSetIt(UART_HandleTypeDef* huart, uint32_t it, uint32_t on);
uint32_t UART_SimGetIt(UART_HandleTypeDef* huart, uint32_t it);

// Writes Init to the UART and enables it; HAL_ERROR for a zero baud rate or
// an unknown instance. Calls HAL_UART_MspInit (weak) on first init.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
HAL_StatusTypeDef HAL_HalfDuplex_Init(UART_HandleTypeDef* huart);
// Driver-enable mode with polarity and assertion/de-assertion times (in
// sample-time units, 0 to 31).
HAL_StatusTypeDef HAL_RS485Ex_Init(UART_HandleTypeDef* huart, uint32_t Polarity,
                                   uint32_t AssertionTime, uint32_t DeassertionTime);
// Stops the UART: transfers in progress end, bytes not yet on the line are
// dropped, the handle returns to the reset state. Calls HAL_UART_MspDeInit.
HAL_StatusTypeDef HAL_UART_DeInit(UART_HandleTypeDef* huart);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
void HAL_UART_MspDeInit(UART_HandleTypeDef* huart);

// Blocking send: returns once the last byte has left, HAL_TIMEOUT if that
// takes longer than Timeout ms (the bytes that left stay sent).
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout);
// Blocking receive of Size bytes; HAL_TIMEOUT after Timeout ms.
HAL_StatusTypeDef HAL_UART_Receive(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size,
                                   uint32_t Timeout);
// Interrupt-driven send; HAL_UART_TxCpltCallback once the last byte has left.
HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef* huart, const uint8_t* pData,
                                       uint16_t Size);
// Interrupt-driven receive into pData; arms RXNE and sets huart->RxISR.
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size);
// DMA send: the buffer must stay valid until HAL_UART_TxCpltCallback.
HAL_StatusTypeDef HAL_UART_Transmit_DMA(UART_HandleTypeDef* huart, const uint8_t* pData,
                                        uint16_t Size);
// DMA receive; with a circular channel (hdmarx->Init.Mode = DMA_CIRCULAR, or
// no channel linked: the board then links a circular one) the buffer is
// refilled from the start forever and __HAL_DMA_GET_COUNTER(huart->hdmarx)
// tells the remaining count. Half and full callbacks as on the MCU.
HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size);
HAL_StatusTypeDef HAL_UART_DMAStop(UART_HandleTypeDef* huart);
HAL_StatusTypeDef HAL_UART_Abort(UART_HandleTypeDef* huart);
HAL_StatusTypeDef HAL_UART_AbortTransmit(UART_HandleTypeDef* huart);
HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef* huart);
HAL_StatusTypeDef HAL_UART_AbortReceive_IT(UART_HandleTypeDef* huart);

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);

// Weak callbacks the firmware may define.
void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_TxHalfCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart);
void HAL_UART_AbortCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_AbortReceiveCpltCallback(UART_HandleTypeDef* huart);

HAL_UART_StateTypeDef HAL_UART_GetState(UART_HandleTypeDef* huart);
uint32_t HAL_UART_GetError(UART_HandleTypeDef* huart);

// Interrupt vectors; the HAL's weak versions call HAL_UART_IRQHandler.
void USART1_IRQHandler(void);
void USART2_IRQHandler(void);
void USART3_IRQHandler(void);
void UART4_IRQHandler(void);
void UART5_IRQHandler(void);
void LPUART1_IRQHandler(void);

}  // extern "C"
