// Internal flash of the HAL stand-in: the STM32L4R5's 2 MiB in dual-bank mode
// (DBANK = 1): two banks of 1 MiB at 0x08000000 and 0x08100000, 256 pages of
// 4 KiB each, programmed 64 bits at a time into erased (all ones) double
// words. The image is mapped read-only at 0x08000000 and persists in the
// board's state; write it only through these calls.
#pragma once

#include "stm32l4xx_hal_def.h"

extern "C" {

typedef struct {
  uint32_t TypeErase;
  uint32_t Banks;
  uint32_t Page;
  uint32_t NbPages;
} FLASH_EraseInitTypeDef;

#define FLASH_SIZE 0x00200000UL
#define FLASH_BANK_SIZE (FLASH_SIZE >> 1)
#define FLASH_PAGE_SIZE 0x00001000UL
#define FLASH_PAGE_NB 256U

#define FLASH_TYPEERASE_PAGES 0x00000000U
#define FLASH_TYPEERASE_MASSERASE 0x00000001U
#define FLASH_BANK_1 0x00000001U
#define FLASH_BANK_2 0x00000002U
#define FLASH_BANK_BOTH (FLASH_BANK_1 | FLASH_BANK_2)
#define FLASH_TYPEPROGRAM_DOUBLEWORD 0x00000000U
#define FLASH_TYPEPROGRAM_FAST 0x00000001U
#define FLASH_TYPEPROGRAM_FAST_AND_LAST 0x00000002U

#define FLASH_LATENCY_0 0x00000000U
#define FLASH_LATENCY_1 0x00000001U
#define FLASH_LATENCY_2 0x00000002U
#define FLASH_LATENCY_3 0x00000003U
#define FLASH_LATENCY_4 0x00000004U
#define FLASH_LATENCY_5 0x00000005U

#define HAL_FLASH_ERROR_NONE 0x00000000U
#define HAL_FLASH_ERROR_OP 0x00000001U
#define HAL_FLASH_ERROR_PROG 0x00000008U
#define HAL_FLASH_ERROR_WRP 0x00000010U
#define HAL_FLASH_ERROR_PGA 0x00000020U
#define HAL_FLASH_ERROR_SIZ 0x00000040U
#define HAL_FLASH_ERROR_PGS 0x00000080U

#define FLASH_FLAG_EOP 0x00000001U
#define FLASH_FLAG_OPERR 0x00000002U
#define FLASH_FLAG_PROGERR 0x00000008U
#define FLASH_FLAG_WRPERR 0x00000010U
#define FLASH_FLAG_PGAERR 0x00000020U
#define FLASH_FLAG_SIZERR 0x00000040U
#define FLASH_FLAG_PGSERR 0x00000080U
#define FLASH_FLAG_MISERR 0x00000100U
#define FLASH_FLAG_FASTERR 0x00000200U
#define FLASH_FLAG_RDERR 0x00004000U
#define FLASH_FLAG_OPTVERR 0x00008000U
#define FLASH_FLAG_BSY 0x00010000U
#define FLASH_FLAG_ALL_ERRORS 0x0000C3FAU

#define __HAL_FLASH_GET_FLAG(__FLAG__) ((FLASH->SR & (__FLAG__)) == (__FLAG__))
// Status flags are cleared by writing ones.
#define __HAL_FLASH_CLEAR_FLAG(__FLAG__) (FLASH->SR &= ~(uint32_t)(__FLAG__))
#define __HAL_FLASH_SET_LATENCY(__LATENCY__) (FLASH->ACR = (__LATENCY__))

HAL_StatusTypeDef HAL_FLASH_Unlock(void);
HAL_StatusTypeDef HAL_FLASH_Lock(void);
// Programs 64 bits at Address (8-byte aligned, inside the flash, erased);
// HAL_ERROR with HAL_FLASH_GetError() = PGA (alignment or range), PROG (not
// erased) or a locked flash. Only FLASH_TYPEPROGRAM_DOUBLEWORD is supported.
HAL_StatusTypeDef HAL_FLASH_Program(uint32_t TypeProgram, uint32_t Address, uint64_t Data);
// Erases NbPages pages from Page in Banks (one bank), or a whole bank; each
// page takes its erase time. On failure *PageError is the failing page, else
// 0xFFFFFFFF.
HAL_StatusTypeDef HAL_FLASHEx_Erase(FLASH_EraseInitTypeDef* pEraseInit, uint32_t* PageError);
uint32_t HAL_FLASH_GetError(void);
HAL_StatusTypeDef HAL_FLASH_OB_Unlock(void);
HAL_StatusTypeDef HAL_FLASH_OB_Lock(void);

}  // extern "C"
