// Device header of the virtual STM32L4R5: peripheral register blocks, their
// instances, interrupt numbers, the register bits the HAL macros use, the
// memory map and the Cortex-M4 intrinsics.
//
// The register blocks are objects of the board's HAL stand-in, not memory at
// the real peripheral addresses. Registers whose access has a side effect on
// the hardware (writing a UART's TDR sends a byte, reading its RDR clears
// RXNE, writing ICR clears flags, writing GPIO ODR/BSRR/BRR moves a pin,
// reading IDR samples the pins, reading a DMA channel's CNDTR samples the
// transfer, writing the watchdog's KR refreshes it, writing RCC CSR with RMVF
// clears the reset flags) are small register objects that behave as the
// register does; the others are plain words.
//
// Internal flash (0x08000000, 2 MiB, read-only: program it through the HAL)
// and the system memory page with the unique id and the factory calibration
// words (0x1FFF7000) are mapped at their real addresses in the board process,
// so firmware reads of fixed addresses work as on the MCU.
#pragma once

#ifndef __cplusplus
#error "the HAL stand-in is C++ (firmware is built as C++20)"
#endif

#include <stddef.h>
#include <stdint.h>

// Register and handle fields are plain words: the board's peripherals change
// them only at the poll points and kernel calls where the firmware lets
// interrupts in (and C++20 deprecates compound assignment to volatile, which
// every |= on a register would be).
#define __IO
#define __I
#define __O

// ---- register objects with side effects ----
namespace hal_reg {

// Write-only register whose write acts (USART TDR/ICR/RQR, GPIO BSRR/BRR,
// IWDG KR); reads return the last value written (0 for ICR/RQR semantics).
template <int Kind>
struct WriteReg {
  uint32_t raw;
  WriteReg& operator=(uint32_t v);
  WriteReg& operator|=(uint32_t v) { return *this = (raw | v); }
  WriteReg& operator&=(uint32_t v) { return *this = (raw & v); }
  operator uint32_t() const { return raw; }
};

// Read register whose read acts (USART RDR, GPIO IDR, DMA CNDTR).
template <int Kind>
struct ReadReg {
  uint32_t raw;
  operator uint32_t();
  ReadReg& operator=(uint32_t v);
};

// Read/write register whose write acts (GPIO ODR, RCC CSR).
template <int Kind>
struct RwReg {
  uint32_t raw;
  RwReg& operator=(uint32_t v);
  RwReg& operator|=(uint32_t v) { return *this = (raw | v); }
  RwReg& operator&=(uint32_t v) { return *this = (raw & v); }
  RwReg& operator^=(uint32_t v) { return *this = (raw ^ v); }
  operator uint32_t() const { return raw; }
};

enum : int {
  kUsartTdr = 1,
  kUsartIcr,
  kUsartRqr,
  kUsartRdr,
  kGpioBsrr,
  kGpioBrr,
  kGpioIdr,
  kGpioOdr,
  kDmaCndtr,
  kIwdgKr,
  kRccCsr,
};

// The actions, defined by the HAL stand-in.
template <>
WriteReg<kUsartTdr>& WriteReg<kUsartTdr>::operator=(uint32_t v);
template <>
WriteReg<kUsartIcr>& WriteReg<kUsartIcr>::operator=(uint32_t v);
template <>
WriteReg<kUsartRqr>& WriteReg<kUsartRqr>::operator=(uint32_t v);
template <>
ReadReg<kUsartRdr>::operator uint32_t();
template <>
ReadReg<kUsartRdr>& ReadReg<kUsartRdr>::operator=(uint32_t v);
template <>
WriteReg<kGpioBsrr>& WriteReg<kGpioBsrr>::operator=(uint32_t v);
template <>
WriteReg<kGpioBrr>& WriteReg<kGpioBrr>::operator=(uint32_t v);
template <>
ReadReg<kGpioIdr>::operator uint32_t();
template <>
ReadReg<kGpioIdr>& ReadReg<kGpioIdr>::operator=(uint32_t v);
template <>
RwReg<kGpioOdr>& RwReg<kGpioOdr>::operator=(uint32_t v);
template <>
ReadReg<kDmaCndtr>::operator uint32_t();
template <>
ReadReg<kDmaCndtr>& ReadReg<kDmaCndtr>::operator=(uint32_t v);
template <>
WriteReg<kIwdgKr>& WriteReg<kIwdgKr>::operator=(uint32_t v);
template <>
RwReg<kRccCsr>& RwReg<kRccCsr>::operator=(uint32_t v);

}  // namespace hal_reg

extern "C" {

typedef enum { RESET = 0U, SET = !RESET } FlagStatus, ITStatus;
typedef enum { DISABLE = 0U, ENABLE = !DISABLE } FunctionalState;
typedef enum { SUCCESS = 0U, ERROR = !SUCCESS } ErrorStatus;

// ---- interrupt numbers (STM32L4R5 vector positions) ----
typedef enum {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WWDG_IRQn = 0,
  PVD_PVM_IRQn = 1,
  TAMP_STAMP_IRQn = 2,
  RTC_WKUP_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Channel1_IRQn = 11,
  DMA1_Channel2_IRQn = 12,
  DMA1_Channel3_IRQn = 13,
  DMA1_Channel4_IRQn = 14,
  DMA1_Channel5_IRQn = 15,
  DMA1_Channel6_IRQn = 16,
  DMA1_Channel7_IRQn = 17,
  ADC1_IRQn = 18,
  CAN1_TX_IRQn = 19,
  CAN1_RX0_IRQn = 20,
  CAN1_RX1_IRQn = 21,
  CAN1_SCE_IRQn = 22,
  EXTI9_5_IRQn = 23,
  TIM1_BRK_TIM15_IRQn = 24,
  TIM1_UP_TIM16_IRQn = 25,
  TIM1_TRG_COM_TIM17_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTC_Alarm_IRQn = 41,
  DFSDM1_FLT3_IRQn = 42,
  TIM8_BRK_IRQn = 43,
  TIM8_UP_IRQn = 44,
  TIM8_TRG_COM_IRQn = 45,
  TIM8_CC_IRQn = 46,
  FMC_IRQn = 48,
  SDMMC1_IRQn = 49,
  TIM5_IRQn = 50,
  SPI3_IRQn = 51,
  UART4_IRQn = 52,
  UART5_IRQn = 53,
  TIM6_DAC_IRQn = 54,
  TIM7_IRQn = 55,
  DMA2_Channel1_IRQn = 56,
  DMA2_Channel2_IRQn = 57,
  DMA2_Channel3_IRQn = 58,
  DMA2_Channel4_IRQn = 59,
  DMA2_Channel5_IRQn = 60,
  DFSDM1_FLT0_IRQn = 61,
  DFSDM1_FLT1_IRQn = 62,
  DFSDM1_FLT2_IRQn = 63,
  COMP_IRQn = 64,
  LPTIM1_IRQn = 65,
  LPTIM2_IRQn = 66,
  OTG_FS_IRQn = 67,
  DMA2_Channel6_IRQn = 68,
  DMA2_Channel7_IRQn = 69,
  LPUART1_IRQn = 70,
  OCTOSPI1_IRQn = 71,
  I2C3_EV_IRQn = 72,
  I2C3_ER_IRQn = 73,
  SAI1_IRQn = 74,
  SAI2_IRQn = 75,
  OCTOSPI2_IRQn = 76,
  TSC_IRQn = 77,
  RNG_IRQn = 80,
  FPU_IRQn = 81,
  CRS_IRQn = 82,
  I2C4_ER_IRQn = 83,
  I2C4_EV_IRQn = 84,
  DMAMUX1_OVR_IRQn = 94
} IRQn_Type;

// ---- register blocks ----
typedef struct {
  __IO uint32_t CR1;
  __IO uint32_t CR2;
  __IO uint32_t CR3;
  __IO uint32_t BRR;
  __IO uint32_t GTPR;
  __IO uint32_t RTOR;
  hal_reg::WriteReg<hal_reg::kUsartRqr> RQR;
  __IO uint32_t ISR;
  hal_reg::WriteReg<hal_reg::kUsartIcr> ICR;
  hal_reg::ReadReg<hal_reg::kUsartRdr> RDR;
  hal_reg::WriteReg<hal_reg::kUsartTdr> TDR;
  __IO uint32_t PRESC;
} USART_TypeDef;

typedef struct {
  __IO uint32_t MODER;
  __IO uint32_t OTYPER;
  __IO uint32_t OSPEEDR;
  __IO uint32_t PUPDR;
  hal_reg::ReadReg<hal_reg::kGpioIdr> IDR;
  hal_reg::RwReg<hal_reg::kGpioOdr> ODR;
  hal_reg::WriteReg<hal_reg::kGpioBsrr> BSRR;
  __IO uint32_t LCKR;
  __IO uint32_t AFR[2];
  hal_reg::WriteReg<hal_reg::kGpioBrr> BRR;
} GPIO_TypeDef;

typedef struct {
  __IO uint32_t CCR;
  hal_reg::ReadReg<hal_reg::kDmaCndtr> CNDTR;
  __IO uint32_t CPAR;
  __IO uint32_t CMAR;
} DMA_Channel_TypeDef;

typedef struct {
  __IO uint32_t ISR;
  __IO uint32_t IFCR;
} DMA_TypeDef;

typedef struct {
  __IO uint32_t CR;
  __IO uint32_t ICSCR;
  __IO uint32_t CFGR;
  __IO uint32_t PLLCFGR;
  __IO uint32_t BDCR;
  hal_reg::RwReg<hal_reg::kRccCsr> CSR;
} RCC_TypeDef;

typedef struct {
  hal_reg::WriteReg<hal_reg::kIwdgKr> KR;
  __IO uint32_t PR;
  __IO uint32_t RLR;
  __IO uint32_t SR;
  __IO uint32_t WINR;
} IWDG_TypeDef;

typedef struct {
  __IO uint32_t DR;
  __IO uint32_t IDR;
  __IO uint32_t CR;
  uint32_t RESERVED;
  __IO uint32_t INIT;
  __IO uint32_t POL;
} CRC_TypeDef;

typedef struct {
  __IO uint32_t TR;
  __IO uint32_t DR;
  __IO uint32_t SSR;
  __IO uint32_t ICSR;
  __IO uint32_t PRER;
  __IO uint32_t BKP[32];
} RTC_TypeDef;

typedef struct {
  __IO uint32_t ACR;
  __IO uint32_t PDKEYR;
  __IO uint32_t KEYR;
  __IO uint32_t OPTKEYR;
  __IO uint32_t SR;
  __IO uint32_t CR;
  __IO uint32_t ECCR;
  __IO uint32_t OPTR;
} FLASH_TypeDef;

typedef struct {
  __IO uint32_t CR1;
  __IO uint32_t CR2;
  __IO uint32_t CR3;
  __IO uint32_t CR4;
  __IO uint32_t SR1;
  __IO uint32_t SR2;
  __IO uint32_t SCR;
} PWR_TypeDef;

typedef struct {
  __IO uint32_t CR1;
  __IO uint32_t CR2;
  __IO uint32_t SMCR;
  __IO uint32_t DIER;
  __IO uint32_t SR;
  __IO uint32_t EGR;
  __IO uint32_t CCMR1;
  __IO uint32_t CCMR2;
  __IO uint32_t CCER;
  __IO uint32_t CNT;
  __IO uint32_t PSC;
  __IO uint32_t ARR;
  __IO uint32_t RCR;
  __IO uint32_t CCR1;
  __IO uint32_t CCR2;
  __IO uint32_t CCR3;
  __IO uint32_t CCR4;
  __IO uint32_t BDTR;
} TIM_TypeDef;

typedef struct {
  __IO uint32_t CR1;
  __IO uint32_t CR2;
  __IO uint32_t OAR1;
  __IO uint32_t OAR2;
  __IO uint32_t TIMINGR;
  __IO uint32_t TIMEOUTR;
  __IO uint32_t ISR;
  __IO uint32_t ICR;
  __IO uint32_t PECR;
  __IO uint32_t RXDR;
  __IO uint32_t TXDR;
} I2C_TypeDef;

typedef struct {
  __IO uint32_t ISR;
  __IO uint32_t IER;
  __IO uint32_t CR;
  __IO uint32_t CFGR;
  __IO uint32_t CFGR2;
  __IO uint32_t SMPR1;
  __IO uint32_t SMPR2;
  __IO uint32_t DR;
} ADC_TypeDef;

typedef struct {
  __IO uint32_t IMR1;
  __IO uint32_t EMR1;
  __IO uint32_t RTSR1;
  __IO uint32_t FTSR1;
  __IO uint32_t SWIER1;
  __IO uint32_t PR1;
} EXTI_TypeDef;

// ---- instances (objects of the HAL stand-in) ----
extern USART_TypeDef hal_usart_regs[6];  // USART1, USART2, USART3, UART4, UART5, LPUART1
extern GPIO_TypeDef hal_gpio_regs[9];    // ports A to I
extern DMA_Channel_TypeDef hal_dma_channel_regs[14];  // DMA1 ch 1-7, DMA2 ch 1-7
extern DMA_TypeDef hal_dma_regs[2];
extern RCC_TypeDef hal_rcc_regs;
extern IWDG_TypeDef hal_iwdg_regs;
extern CRC_TypeDef hal_crc_regs;
extern RTC_TypeDef hal_rtc_regs;
extern FLASH_TypeDef hal_flash_regs;
extern PWR_TypeDef hal_pwr_regs;
extern TIM_TypeDef hal_tim_regs[17];  // index = timer number (TIM1..TIM17; 0 unused)
extern I2C_TypeDef hal_i2c_regs[4];   // I2C1..I2C4
extern ADC_TypeDef hal_adc_regs[1];
extern EXTI_TypeDef hal_exti_regs;

#define USART1 (&hal_usart_regs[0])
#define USART2 (&hal_usart_regs[1])
#define USART3 (&hal_usart_regs[2])
#define UART4 (&hal_usart_regs[3])
#define UART5 (&hal_usart_regs[4])
#define LPUART1 (&hal_usart_regs[5])

#define GPIOA (&hal_gpio_regs[0])
#define GPIOB (&hal_gpio_regs[1])
#define GPIOC (&hal_gpio_regs[2])
#define GPIOD (&hal_gpio_regs[3])
#define GPIOE (&hal_gpio_regs[4])
#define GPIOF (&hal_gpio_regs[5])
#define GPIOG (&hal_gpio_regs[6])
#define GPIOH (&hal_gpio_regs[7])
#define GPIOI (&hal_gpio_regs[8])

#define DMA1 (&hal_dma_regs[0])
#define DMA2 (&hal_dma_regs[1])
#define DMA1_Channel1 (&hal_dma_channel_regs[0])
#define DMA1_Channel2 (&hal_dma_channel_regs[1])
#define DMA1_Channel3 (&hal_dma_channel_regs[2])
#define DMA1_Channel4 (&hal_dma_channel_regs[3])
#define DMA1_Channel5 (&hal_dma_channel_regs[4])
#define DMA1_Channel6 (&hal_dma_channel_regs[5])
#define DMA1_Channel7 (&hal_dma_channel_regs[6])
#define DMA2_Channel1 (&hal_dma_channel_regs[7])
#define DMA2_Channel2 (&hal_dma_channel_regs[8])
#define DMA2_Channel3 (&hal_dma_channel_regs[9])
#define DMA2_Channel4 (&hal_dma_channel_regs[10])
#define DMA2_Channel5 (&hal_dma_channel_regs[11])
#define DMA2_Channel6 (&hal_dma_channel_regs[12])
#define DMA2_Channel7 (&hal_dma_channel_regs[13])

#define RCC (&hal_rcc_regs)
#define IWDG (&hal_iwdg_regs)
#define CRC (&hal_crc_regs)
#define RTC (&hal_rtc_regs)
#define FLASH (&hal_flash_regs)
#define PWR (&hal_pwr_regs)
#define EXTI (&hal_exti_regs)
#define TIM1 (&hal_tim_regs[1])
#define TIM2 (&hal_tim_regs[2])
#define TIM3 (&hal_tim_regs[3])
#define TIM4 (&hal_tim_regs[4])
#define TIM5 (&hal_tim_regs[5])
#define TIM6 (&hal_tim_regs[6])
#define TIM7 (&hal_tim_regs[7])
#define TIM8 (&hal_tim_regs[8])
#define TIM15 (&hal_tim_regs[15])
#define TIM16 (&hal_tim_regs[16])
#define TIM17 (&hal_tim_regs[0])
#define I2C1 (&hal_i2c_regs[0])
#define I2C2 (&hal_i2c_regs[1])
#define I2C3 (&hal_i2c_regs[2])
#define I2C4 (&hal_i2c_regs[3])
#define ADC1 (&hal_adc_regs[0])

// ---- memory map ----
#define FLASH_BASE 0x08000000UL
#define FLASH_BANK1_END 0x080FFFFFUL
#define FLASH_BANK2_END 0x081FFFFFUL
#define FLASH_END 0x081FFFFFUL
#define SRAM1_BASE 0x20000000UL
#define OCTOSPI1_BASE 0x90000000UL
#define SYSTEM_MEMORY_PAGE_BASE 0x1FFF7000UL
#define UID_BASE 0x1FFF7590UL
#define FLASHSIZE_BASE 0x1FFF75E0UL
#define PACKAGE_BASE 0x1FFF7500UL
// Factory calibration of the internal temperature sensor (raw ADC readings at
// 30 and 130 degrees Celsius, VDDA = 3.0 V) and of the internal reference.
#define TEMPSENSOR_CAL1_ADDR ((uint16_t*)(0x1FFF75A8UL))
#define TEMPSENSOR_CAL2_ADDR ((uint16_t*)(0x1FFF75CAUL))
#define TEMPSENSOR_CAL1_TEMP 30L
#define TEMPSENSOR_CAL2_TEMP 130L
#define TEMPSENSOR_CAL_VREFANALOG 3000UL
#define VREFINT_CAL_ADDR ((uint16_t*)(0x1FFF75AAUL))
#define VREFINT_CAL_VREF 3000UL

// ---- USART register bits ----
#define USART_CR1_UE (1UL << 0)
#define USART_CR1_UESM (1UL << 1)
#define USART_CR1_RE (1UL << 2)
#define USART_CR1_TE (1UL << 3)
#define USART_CR1_IDLEIE (1UL << 4)
#define USART_CR1_RXNEIE (1UL << 5)
#define USART_CR1_RXNEIE_RXFNEIE USART_CR1_RXNEIE
#define USART_CR1_TCIE (1UL << 6)
#define USART_CR1_TXEIE (1UL << 7)
#define USART_CR1_TXEIE_TXFNFIE USART_CR1_TXEIE
#define USART_CR1_PEIE (1UL << 8)
#define USART_CR1_PS (1UL << 9)
#define USART_CR1_PCE (1UL << 10)
#define USART_CR1_WAKE (1UL << 11)
#define USART_CR1_M0 (1UL << 12)
#define USART_CR1_MME (1UL << 13)
#define USART_CR1_CMIE (1UL << 14)
#define USART_CR1_OVER8 (1UL << 15)
#define USART_CR1_DEDT_Pos 16U
#define USART_CR1_DEDT (0x1FUL << 16)
#define USART_CR1_DEAT_Pos 21U
#define USART_CR1_DEAT (0x1FUL << 21)
#define USART_CR1_RTOIE (1UL << 26)
#define USART_CR1_EOBIE (1UL << 27)
#define USART_CR1_M1 (1UL << 28)
#define USART_CR1_M (USART_CR1_M0 | USART_CR1_M1)
#define USART_CR1_FIFOEN (1UL << 29)

#define USART_CR2_ADDM7 (1UL << 4)
#define USART_CR2_STOP_Pos 12U
#define USART_CR2_STOP (3UL << 12)
#define USART_CR2_SWAP (1UL << 15)
#define USART_CR2_RXINV (1UL << 16)
#define USART_CR2_TXINV (1UL << 17)
#define USART_CR2_RTOEN (1UL << 23)
#define USART_CR2_ADD_Pos 24U
#define USART_CR2_ADD (0xFFUL << 24)

#define USART_CR3_EIE (1UL << 0)
#define USART_CR3_HDSEL (1UL << 3)
#define USART_CR3_DMAR (1UL << 6)
#define USART_CR3_DMAT (1UL << 7)
#define USART_CR3_RTSE (1UL << 8)
#define USART_CR3_CTSE (1UL << 9)
#define USART_CR3_CTSIE (1UL << 10)
#define USART_CR3_ONEBIT (1UL << 11)
#define USART_CR3_OVRDIS (1UL << 12)
#define USART_CR3_DDRE (1UL << 13)
#define USART_CR3_DEM (1UL << 14)
#define USART_CR3_DEP (1UL << 15)

#define USART_ISR_PE (1UL << 0)
#define USART_ISR_FE (1UL << 1)
#define USART_ISR_NE (1UL << 2)
#define USART_ISR_ORE (1UL << 3)
#define USART_ISR_IDLE (1UL << 4)
#define USART_ISR_RXNE (1UL << 5)
#define USART_ISR_RXNE_RXFNE USART_ISR_RXNE
#define USART_ISR_TC (1UL << 6)
#define USART_ISR_TXE (1UL << 7)
#define USART_ISR_TXE_TXFNF USART_ISR_TXE
#define USART_ISR_RTOF (1UL << 11)
#define USART_ISR_BUSY (1UL << 16)
#define USART_ISR_CMF (1UL << 17)
#define USART_ISR_TEACK (1UL << 21)
#define USART_ISR_REACK (1UL << 22)

#define USART_ICR_PECF (1UL << 0)
#define USART_ICR_FECF (1UL << 1)
#define USART_ICR_NECF (1UL << 2)
#define USART_ICR_ORECF (1UL << 3)
#define USART_ICR_IDLECF (1UL << 4)
#define USART_ICR_TCCF (1UL << 6)
#define USART_ICR_RTOCF (1UL << 11)
#define USART_ICR_CMCF (1UL << 17)

#define USART_RQR_ABRRQ (1UL << 0)
#define USART_RQR_SBKRQ (1UL << 1)
#define USART_RQR_MMRQ (1UL << 2)
#define USART_RQR_RXFRQ (1UL << 3)
#define USART_RQR_TXFRQ (1UL << 4)

// ---- RCC CSR reset flags ----
#define RCC_CSR_RMVF (1UL << 23)
#define RCC_CSR_FWRSTF (1UL << 24)
#define RCC_CSR_OBLRSTF (1UL << 25)
#define RCC_CSR_PINRSTF (1UL << 26)
#define RCC_CSR_BORRSTF (1UL << 27)
#define RCC_CSR_SFTRSTF (1UL << 28)
#define RCC_CSR_IWDGRSTF (1UL << 29)
#define RCC_CSR_WWDGRSTF (1UL << 30)
#define RCC_CSR_LPWRRSTF (1UL << 31)

// ---- DMA channel bits ----
#define DMA_CCR_EN (1UL << 0)
#define DMA_CCR_TCIE (1UL << 1)
#define DMA_CCR_HTIE (1UL << 2)
#define DMA_CCR_TEIE (1UL << 3)
#define DMA_CCR_CIRC (1UL << 5)

// ---- FLASH bits ----
#define FLASH_OPTR_DBANK (1UL << 22)
#define FLASH_CR_LOCK (1UL << 31)

// ---- register access helpers ----
#define SET_BIT(REG, BIT) ((REG) |= (BIT))
#define CLEAR_BIT(REG, BIT) ((REG) &= ~(BIT))
#define READ_BIT(REG, BIT) ((REG) & (BIT))
#define CLEAR_REG(REG) ((REG) = (0x0))
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
#define READ_REG(REG) ((REG))
#define MODIFY_REG(REG, CLEARMASK, SETMASK) \
  WRITE_REG((REG), (((READ_REG(REG)) & (~(CLEARMASK))) | (SETMASK)))
#define POSITION_VAL(VAL) (__builtin_ctz(VAL))

// ---- CMSIS core ----
// Interrupt masking: while masked, the board holds back the peripheral
// interrupts it raises and delivers them when the mask is lifted.
void __disable_irq(void);
void __enable_irq(void);
uint32_t __get_PRIMASK(void);
void __set_PRIMASK(uint32_t priMask);
// No-operation. A spin loop of its own ("for (;;) __NOP();") lets virtual
// time pass, so that the watchdog can end it as on the MCU; a spin loop with
// nothing in it stops the board (the world then reports a livelock).
void __NOP(void);
void __WFI(void);
void __WFE(void);
#define __DSB() __sync_synchronize()
#define __ISB() __sync_synchronize()
#define __DMB() __sync_synchronize()
#define __BKPT(value) __builtin_trap()

void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority);
uint32_t NVIC_GetPriority(IRQn_Type IRQn);
void NVIC_EnableIRQ(IRQn_Type IRQn);
void NVIC_DisableIRQ(IRQn_Type IRQn);
uint32_t NVIC_GetEnableIRQ(IRQn_Type IRQn);
void NVIC_SetPendingIRQ(IRQn_Type IRQn);
void NVIC_ClearPendingIRQ(IRQn_Type IRQn);
void NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
// Resets the MCU with the software reset flag. Does not return.
[[noreturn]] void NVIC_SystemReset(void);

extern uint32_t SystemCoreClock;
void SystemInit(void);
void SystemCoreClockUpdate(void);

}  // extern "C"
