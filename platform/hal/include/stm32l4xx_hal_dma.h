// DMA driver of the HAL stand-in. The UART driver runs its own transfers on
// the channel linked to the UART handle (__HAL_LINKDMA); the remaining count
// of a running transfer is read with __HAL_DMA_GET_COUNTER, a poll point.
#pragma once

#include "stm32l4xx_hal_def.h"

extern "C" {

// Settings are chosen from the DMA_ values below; Request takes a DMAMUX request line.
typedef struct {
  uint32_t Request;
  uint32_t Direction;
  uint32_t PeriphInc;
  uint32_t MemInc;
  uint32_t PeriphDataAlignment;
  uint32_t MemDataAlignment;
  uint32_t Mode;
  uint32_t Priority;
} DMA_InitTypeDef;

// RESET is zero, so a zero-initialised handle reads as not yet initialised.
typedef enum {
  HAL_DMA_STATE_RESET = 0x00U,
  HAL_DMA_STATE_READY = 0x01U,
  HAL_DMA_STATE_BUSY = 0x02U,
  HAL_DMA_STATE_TIMEOUT = 0x03U
} HAL_DMA_StateTypeDef;

typedef enum {
  HAL_DMA_FULL_TRANSFER = 0x00U,
  HAL_DMA_HALF_TRANSFER = 0x01U
} HAL_DMA_LevelCompleteTypeDef;

// The struct carries a tag because its callback members take a pointer to it before the typedef
// name exists.
typedef struct __DMA_HandleTypeDef {
  DMA_Channel_TypeDef* Instance;
  DMA_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  __IO HAL_DMA_StateTypeDef State;
  // Untyped, so one DMA handle type can serve different peripherals; set by __HAL_LINKDMA. A
  // callback receives only the DMA handle and must cast this back to the exact handle type that
  // was linked.
  void* Parent;
  void (*XferCpltCallback)(struct __DMA_HandleTypeDef* hdma);
  void (*XferHalfCpltCallback)(struct __DMA_HandleTypeDef* hdma);
  void (*XferErrorCallback)(struct __DMA_HandleTypeDef* hdma);
  void (*XferAbortCallback)(struct __DMA_HandleTypeDef* hdma);
  __IO uint32_t ErrorCode;
  DMA_TypeDef* DmaBaseAddress;
  uint32_t ChannelIndex;
} DMA_HandleTypeDef;

// Direction, increment, alignment, mode and priority values use separate bits, so they combine
// with OR without clashing: DMA_MEMORY_TO_PERIPH, DMA_MINC_ENABLE and DMA_CIRCULAR give 0x10 |
// 0x80 | 0x20 = 0xB0.
#define DMA_PERIPH_TO_MEMORY 0x00000000U
#define DMA_MEMORY_TO_PERIPH 0x00000010U
#define DMA_MEMORY_TO_MEMORY 0x00004000U
#define DMA_PINC_ENABLE 0x00000040U
#define DMA_PINC_DISABLE 0x00000000U
#define DMA_MINC_ENABLE 0x00000080U
#define DMA_MINC_DISABLE 0x00000000U
#define DMA_PDATAALIGN_BYTE 0x00000000U
#define DMA_PDATAALIGN_HALFWORD 0x00000100U
#define DMA_PDATAALIGN_WORD 0x00000200U
// Memory widths sit two bits above the peripheral ones (0x400 against 0x100 for a half-word), so
// the two sets are not interchangeable.
#define DMA_MDATAALIGN_BYTE 0x00000000U
#define DMA_MDATAALIGN_HALFWORD 0x00000400U
#define DMA_MDATAALIGN_WORD 0x00000800U
#define DMA_NORMAL 0x00000000U
#define DMA_CIRCULAR 0x00000020U
#define DMA_PRIORITY_LOW 0x00000000U
#define DMA_PRIORITY_MEDIUM 0x00001000U
#define DMA_PRIORITY_HIGH 0x00002000U
#define DMA_PRIORITY_VERY_HIGH 0x00003000U

// These are the CCR enable bits themselves, which is why __HAL_DMA_ENABLE_IT can OR them straight
// into the register.
#define DMA_IT_TC DMA_CCR_TCIE
#define DMA_IT_HT DMA_CCR_HTIE
#define DMA_IT_TE DMA_CCR_TEIE

#define HAL_DMA_ERROR_NONE 0x00000000U
// Each error is a distinct bit, so test ErrorCode with a mask rather than for equality if several
// may be set.
#define HAL_DMA_ERROR_TE 0x00000001U
#define HAL_DMA_ERROR_NO_XFER 0x00000004U
#define HAL_DMA_ERROR_TIMEOUT 0x00000020U
#define HAL_DMA_ERROR_NOT_SUPPORTED 0x00000100U

// DMAMUX request lines.
#define DMA_REQUEST_MEM2MEM 0U
// Receive and transmit of a peripheral have different request numbers, so each direction needs its
// own Request setting.
#define DMA_REQUEST_ADC1 5U
#define DMA_REQUEST_I2C1_RX 16U
#define DMA_REQUEST_I2C1_TX 17U
#define DMA_REQUEST_I2C2_RX 18U
#define DMA_REQUEST_I2C2_TX 19U
#define DMA_REQUEST_I2C3_RX 20U
#define DMA_REQUEST_I2C3_TX 21U
#define DMA_REQUEST_USART1_RX 24U
#define DMA_REQUEST_USART1_TX 25U
#define DMA_REQUEST_USART2_RX 26U
#define DMA_REQUEST_USART2_TX 27U
#define DMA_REQUEST_USART3_RX 28U
#define DMA_REQUEST_USART3_TX 29U
#define DMA_REQUEST_UART4_RX 30U
#define DMA_REQUEST_UART4_TX 31U
#define DMA_REQUEST_UART5_RX 32U
#define DMA_REQUEST_UART5_TX 33U
#define DMA_REQUEST_LPUART1_RX 34U
#define DMA_REQUEST_LPUART1_TX 35U
#define DMA_REQUEST_OCTOSPI1 40U

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma);
HAL_StatusTypeDef HAL_DMA_DeInit(DMA_HandleTypeDef* hdma);
// Memory-to-memory transfers are copied at once; peripheral transfers are
// started by the peripheral drivers.
HAL_StatusTypeDef HAL_DMA_Start(DMA_HandleTypeDef* hdma, uint32_t SrcAddress, uint32_t DstAddress,
                                uint32_t DataLength);
// Addresses travel as 32-bit integers, so a buffer's address must fit in 32 bits.
HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, uint32_t SrcAddress,
                                   uint32_t DstAddress, uint32_t DataLength);
HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef* hdma);
HAL_StatusTypeDef HAL_DMA_Abort_IT(DMA_HandleTypeDef* hdma);
HAL_StatusTypeDef HAL_DMA_PollForTransfer(DMA_HandleTypeDef* hdma,
                                          HAL_DMA_LevelCompleteTypeDef CompleteLevel,
                                          uint32_t Timeout);
// Nothing to do on the virtual board: completion is signalled by the
// peripheral driver that owns the transfer.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma);
HAL_DMA_StateTypeDef HAL_DMA_GetState(DMA_HandleTypeDef* hdma);
uint32_t HAL_DMA_GetError(DMA_HandleTypeDef* hdma);

// Changes only the enable bit and keeps the rest of the channel's configuration.
#define __HAL_DMA_ENABLE(__HANDLE__) ((__HANDLE__)->Instance->CCR |= DMA_CCR_EN)
#define __HAL_DMA_DISABLE(__HANDLE__) ((__HANDLE__)->Instance->CCR &= ~DMA_CCR_EN)
#define __HAL_DMA_ENABLE_IT(__HANDLE__, __INTERRUPT__) \
  ((__HANDLE__)->Instance->CCR |= (__INTERRUPT__))
// Several sources can be ORed into one call; CCR bits outside the mask stay as they were.
#define __HAL_DMA_DISABLE_IT(__HANDLE__, __INTERRUPT__) \
  ((__HANDLE__)->Instance->CCR &= ~(__INTERRUPT__))
// Remaining items of the running transfer (samples the transfer: a poll point).
#define __HAL_DMA_GET_COUNTER(__HANDLE__) ((uint32_t)((__HANDLE__)->Instance->CNDTR))
// Counts items, not bytes. With a count of 64 set at the start, a later reading of 20 means 44
// items have moved. On the MCU the counter is writable only while the channel is disabled, so
// disable it first.
#define __HAL_DMA_SET_COUNTER(__HANDLE__, __COUNTER__) \
  ((__HANDLE__)->Instance->CNDTR = (__COUNTER__))

}  // extern "C"
