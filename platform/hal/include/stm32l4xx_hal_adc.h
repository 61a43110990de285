// ADC1 of the HAL stand-in: 12-bit conversions of the channels configured
// with ranks, into memory by DMA or one at a time by polling. The input
// levels come from the board (hal_sim.h); the internal temperature sensor
// channel reads the level matching the board temperature with the
// factory calibration words.
#pragma once

#include "stm32l4xx_hal_def.h"
#include "stm32l4xx_hal_dma.h"

extern "C" {

typedef struct {
  uint32_t ClockPrescaler;
  uint32_t Resolution;
  uint32_t DataAlign;
  uint32_t ScanConvMode;
  uint32_t EOCSelection;
  uint32_t LowPowerAutoWait;
  uint32_t ContinuousConvMode;
  uint32_t NbrOfConversion;
  uint32_t DiscontinuousConvMode;
  uint32_t NbrOfDiscConversion;
  uint32_t ExternalTrigConv;
  uint32_t ExternalTrigConvEdge;
  uint32_t DMAContinuousRequests;
  uint32_t Overrun;
  uint32_t OversamplingMode;
} ADC_InitTypeDef;

typedef struct {
  uint32_t Channel;
  uint32_t Rank;
  uint32_t SamplingTime;
  uint32_t SingleDiff;
  uint32_t OffsetNumber;
  uint32_t Offset;
} ADC_ChannelConfTypeDef;

typedef struct {
  uint32_t Mode;
} ADC_MultiModeTypeDef;

typedef struct __ADC_HandleTypeDef {
  ADC_TypeDef* Instance;
  ADC_InitTypeDef Init;
  DMA_HandleTypeDef* DMA_Handle;
  HAL_LockTypeDef Lock;
  __IO uint32_t State;
  __IO uint32_t ErrorCode;
} ADC_HandleTypeDef;

#define HAL_ADC_STATE_RESET 0x00000000U
#define HAL_ADC_STATE_READY 0x00000001U
#define HAL_ADC_STATE_BUSY 0x00000002U
#define HAL_ADC_ERROR_NONE 0x00U

#define ADC_CLOCK_ASYNC_DIV1 0x00000000U
#define ADC_CLOCK_SYNC_PCLK_DIV4 0x00030000U
#define ADC_RESOLUTION_12B 0x00000000U
#define ADC_DATAALIGN_RIGHT 0x00000000U
#define ADC_SCAN_DISABLE 0x00000000U
#define ADC_SCAN_ENABLE 0x00000001U
#define ADC_EOC_SINGLE_CONV 0x00000004U
#define ADC_EOC_SEQ_CONV 0x00000008U
#define ADC_SOFTWARE_START 0x00000001U
#define ADC_EXTERNALTRIGCONVEDGE_NONE 0x00000000U
#define ADC_OVR_DATA_PRESERVED 0x00000000U
#define ADC_OVR_DATA_OVERWRITTEN 0x00001000U
#define ADC_MODE_INDEPENDENT 0x00000000U

#define ADC_CHANNEL_0 0U
#define ADC_CHANNEL_1 1U
#define ADC_CHANNEL_2 2U
#define ADC_CHANNEL_3 3U
#define ADC_CHANNEL_4 4U
#define ADC_CHANNEL_5 5U
#define ADC_CHANNEL_6 6U
#define ADC_CHANNEL_7 7U
#define ADC_CHANNEL_8 8U
#define ADC_CHANNEL_9 9U
#define ADC_CHANNEL_10 10U
#define ADC_CHANNEL_11 11U
#define ADC_CHANNEL_12 12U
#define ADC_CHANNEL_13 13U
#define ADC_CHANNEL_14 14U
#define ADC_CHANNEL_15 15U
#define ADC_CHANNEL_16 16U
#define ADC_CHANNEL_TEMPSENSOR 17U
#define ADC_CHANNEL_VREFINT 18U
#define ADC_CHANNEL_VBAT 19U

#define ADC_REGULAR_RANK_1 1U
#define ADC_REGULAR_RANK_2 2U
#define ADC_REGULAR_RANK_3 3U
#define ADC_REGULAR_RANK_4 4U
#define ADC_REGULAR_RANK_5 5U
#define ADC_REGULAR_RANK_6 6U
#define ADC_REGULAR_RANK_7 7U
#define ADC_REGULAR_RANK_8 8U

#define ADC_SAMPLETIME_2CYCLES_5 0x00000000U
#define ADC_SAMPLETIME_247CYCLES_5 0x00000006U
#define ADC_SAMPLETIME_640CYCLES_5 0x00000007U
#define ADC_SINGLE_ENDED 0x7F0000U
#define ADC_DIFFERENTIAL_ENDED 0x7F0001U
#define ADC_OFFSET_NONE 0x00000004U

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADC_DeInit(ADC_HandleTypeDef* hadc);
void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc);
void HAL_ADC_MspDeInit(ADC_HandleTypeDef* hadc);
// Rank 1..16 of the regular sequence; HAL_ERROR for a rank or channel out of
// range.
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig);
HAL_StatusTypeDef HAL_ADCEx_Calibration_Start(ADC_HandleTypeDef* hadc, uint32_t SingleDiff);
HAL_StatusTypeDef HAL_ADCEx_MultiModeConfigChannel(ADC_HandleTypeDef* hadc,
                                                   ADC_MultiModeTypeDef* multimode);
HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADC_Stop(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* hadc, uint32_t Timeout);
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef* hadc);
// Converts the sequence into pData (Length conversions); completion calls
// HAL_ADC_ConvCpltCallback from interrupt context (again each sequence in
// continuous mode).
HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef* hadc, uint32_t* pData, uint32_t Length);
HAL_StatusTypeDef HAL_ADC_Stop_DMA(ADC_HandleTypeDef* hadc);
void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef* hadc);
void HAL_ADC_ConvHalfCpltCallback(ADC_HandleTypeDef* hadc);
void HAL_ADC_ErrorCallback(ADC_HandleTypeDef* hadc);
uint32_t HAL_ADC_GetState(ADC_HandleTypeDef* hadc);

}  // extern "C"
