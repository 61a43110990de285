// Common definitions of the STM32L4 HAL stand-in: status codes, lock, the
// weak-symbol attribute and small helpers every driver header uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stm32l4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

// HAL_OK is zero, so a bare truth test on a status is true for the three other results; compare
// with HAL_OK instead.
typedef enum {
  HAL_OK = 0x00U,
  HAL_ERROR = 0x01U,
  HAL_BUSY = 0x02U,
  HAL_TIMEOUT = 0x03U
} HAL_StatusTypeDef;

typedef enum { HAL_UNLOCKED = 0x00U, HAL_LOCKED = 0x01U } HAL_LockTypeDef;

#define HAL_MAX_DELAY 0xFFFFFFFFU

#ifndef __weak
#define __weak __attribute__((weak))
#endif
#ifndef __packed
#define __packed __attribute__((packed))
#endif
#ifndef __ALIGN_BEGIN
#define __ALIGN_BEGIN
#define __ALIGN_END __attribute__((aligned(4)))
#endif

#define UNUSED(X) (void)(X)

// True only when every bit of the mask is set: REG 0x05 with BIT 0x06 leaves 0x04, so this is
// false, and HAL_IS_BIT_CLR is false as well. BIT is evaluated twice, so pass no side effects.
#define HAL_IS_BIT_SET(REG, BIT) (((REG) & (BIT)) == (BIT))
#define HAL_IS_BIT_CLR(REG, BIT) (((REG) & (BIT)) == 0U)

// Links both ways, so a DMA callback can get back to its peripheral handle through Parent. Pass
// the DMA handle itself, not a pointer, and keep it alive as long as the link.
#define __HAL_LINKDMA(__HANDLE__, __PPP_DMA_FIELD__, __DMA_HANDLE__) \
  do {                                                               \
    (__HANDLE__)->__PPP_DMA_FIELD__ = &(__DMA_HANDLE__);             \
    (__DMA_HANDLE__).Parent = (__HANDLE__);                          \
  } while (0)

#define __HAL_RESET_HANDLE_STATE(__HANDLE__) ((__HANDLE__)->State = 0U)

// Returns HAL_BUSY from the enclosing function when the handle is already locked, so use it only
// where that return type fits, and unlock on each later exit path.
#define __HAL_LOCK(__HANDLE__)              \
  do {                                      \
    if ((__HANDLE__)->Lock == HAL_LOCKED) { \
      return HAL_BUSY;                      \
    }                                       \
    (__HANDLE__)->Lock = HAL_LOCKED;        \
  } while (0)

#define __HAL_UNLOCK(__HANDLE__)       \
  do {                                 \
    (__HANDLE__)->Lock = HAL_UNLOCKED; \
  } while (0)

#ifdef __cplusplus
}
#endif
