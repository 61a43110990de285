// CRC unit of the HAL stand-in: computes the configured CRC for real
// (polynomial of 7, 8, 16 or 32 bits, initial value, input and output bit
// reversal, byte/half-word/word input), as the STM32L4 CRC peripheral does.
#pragma once

#include "stm32l4xx_hal_def.h"

extern "C" {

typedef struct {
  uint8_t DefaultPolynomialUse;
  uint8_t DefaultInitValueUse;
  uint32_t GeneratingPolynomial;
  uint32_t CRCLength;
  uint32_t InitValue;
  uint32_t InputDataInversionMode;
  uint32_t OutputDataInversionMode;
} CRC_InitTypeDef;

typedef enum {
  HAL_CRC_STATE_RESET = 0x00U,
  HAL_CRC_STATE_READY = 0x01U,
  HAL_CRC_STATE_BUSY = 0x02U,
  HAL_CRC_STATE_TIMEOUT = 0x03U,
  HAL_CRC_STATE_ERROR = 0x04U
} HAL_CRC_StateTypeDef;

typedef struct {
  CRC_TypeDef* Instance;
  CRC_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  __IO HAL_CRC_StateTypeDef State;
  uint32_t InputDataFormat;
} CRC_HandleTypeDef;

#define DEFAULT_POLYNOMIAL_ENABLE ((uint8_t)0x00U)
#define DEFAULT_POLYNOMIAL_DISABLE ((uint8_t)0x01U)
#define DEFAULT_INIT_VALUE_ENABLE ((uint8_t)0x00U)
#define DEFAULT_INIT_VALUE_DISABLE ((uint8_t)0x01U)
#define DEFAULT_CRC32_POLY 0x04C11DB7U
#define DEFAULT_CRC_INITVALUE 0xFFFFFFFFU
#define CRC_POLYLENGTH_32B 0x00000000U
#define CRC_POLYLENGTH_16B 0x00000008U
#define CRC_POLYLENGTH_8B 0x00000010U
#define CRC_POLYLENGTH_7B 0x00000018U
#define CRC_INPUTDATA_INVERSION_NONE 0x00000000U
#define CRC_INPUTDATA_INVERSION_BYTE 0x00000020U
#define CRC_INPUTDATA_INVERSION_HALFWORD 0x00000040U
#define CRC_INPUTDATA_INVERSION_WORD 0x00000060U
#define CRC_OUTPUTDATA_INVERSION_DISABLE 0x00000000U
#define CRC_OUTPUTDATA_INVERSION_ENABLE 0x00000080U
#define CRC_INPUTDATA_FORMAT_UNDEFINED 0x00000000U
#define CRC_INPUTDATA_FORMAT_BYTES 0x00000001U
#define CRC_INPUTDATA_FORMAT_HALFWORDS 0x00000002U
#define CRC_INPUTDATA_FORMAT_WORDS 0x00000003U

// HAL_ERROR for an undefined input format, a polynomial length not listed or
// an even polynomial (the unit requires an odd one).
HAL_StatusTypeDef HAL_CRC_Init(CRC_HandleTypeDef* hcrc);
HAL_StatusTypeDef HAL_CRC_DeInit(CRC_HandleTypeDef* hcrc);
void HAL_CRC_MspInit(CRC_HandleTypeDef* hcrc);
void HAL_CRC_MspDeInit(CRC_HandleTypeDef* hcrc);
// CRC of BufferLength items (bytes, half-words or words per InputDataFormat;
// pBuffer is read as that type) starting from the initial value.
uint32_t HAL_CRC_Calculate(CRC_HandleTypeDef* hcrc, uint32_t pBuffer[], uint32_t BufferLength);
// Continues from the previous result.
uint32_t HAL_CRC_Accumulate(CRC_HandleTypeDef* hcrc, uint32_t pBuffer[], uint32_t BufferLength);
HAL_CRC_StateTypeDef HAL_CRC_GetState(CRC_HandleTypeDef* hcrc);

#define __HAL_CRC_DR_RESET(__HANDLE__) ((__HANDLE__)->Instance->CR |= 1U)

}  // extern "C"
