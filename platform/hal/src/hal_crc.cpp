// CRC unit of the HAL stand-in, bit-serial as the peripheral's definition:
// each input item (byte, half-word or word, after the optional bit reversal)
// is shifted in most significant bit first against a polynomial of the
// configured width; the output may be bit-reversed.
#include "hal_internal.h"

CRC_TypeDef hal_crc_regs;

namespace hal_impl {
namespace {

struct CrcUnit {
  std::uint32_t poly = DEFAULT_CRC32_POLY;
  unsigned width = 32;
  std::uint32_t init = DEFAULT_CRC_INITVALUE;
  std::uint32_t inInv = CRC_INPUTDATA_INVERSION_NONE;
  bool outInv = false;
  std::uint32_t format = CRC_INPUTDATA_FORMAT_BYTES;
  std::uint32_t value = DEFAULT_CRC_INITVALUE;  // unreflected register
};
CrcUnit unit;

std::uint32_t widthMask(unsigned w) {
  return w >= 32 ? 0xFFFFFFFFU : ((1U << w) - 1U);
}

std::uint32_t reverse(std::uint32_t v, unsigned bits) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < bits; ++i) r |= ((v >> i) & 1U) << (bits - 1 - i);
  return r;
}

void feed(std::uint32_t item, unsigned bits) {
  switch (unit.inInv) {
    case CRC_INPUTDATA_INVERSION_BYTE:
      for (unsigned b = 0; b < bits; b += 8) {
        const std::uint32_t byte = (item >> b) & 0xFFU;
        item = (item & ~(0xFFU << b)) | (reverse(byte, 8) << b);
      }
      break;
    case CRC_INPUTDATA_INVERSION_HALFWORD:
      if (bits >= 16) {
        for (unsigned h = 0; h < bits; h += 16) {
          const std::uint32_t half = (item >> h) & 0xFFFFU;
          item = (item & ~(0xFFFFU << h)) | (reverse(half, 16) << h);
        }
      } else {
        item = reverse(item, bits);
      }
      break;
    case CRC_INPUTDATA_INVERSION_WORD:
      item = reverse(item, bits);
      break;
    default:
      break;
  }
  const std::uint32_t mask = widthMask(unit.width);
  const std::uint32_t top = 1U << (unit.width - 1);
  std::uint32_t crc = unit.value & mask;
  for (int i = static_cast<int>(bits) - 1; i >= 0; --i) {
    const bool in = (item >> i) & 1U;
    const bool msb = (crc & top) != 0;
    crc = (crc << 1) & mask;
    if (in != msb) crc ^= unit.poly & mask;
  }
  unit.value = crc;
}

std::uint32_t output() {
  const std::uint32_t v = unit.value & widthMask(unit.width);
  return unit.outInv ? reverse(v, unit.width) : v;
}

void run(const std::uint32_t* buf, std::uint32_t len) {
  if (buf == nullptr) return;
  switch (unit.format) {
    case CRC_INPUTDATA_FORMAT_BYTES: {
      const auto* p = reinterpret_cast<const std::uint8_t*>(buf);
      for (std::uint32_t i = 0; i < len; ++i) feed(p[i], 8);
      break;
    }
    case CRC_INPUTDATA_FORMAT_HALFWORDS: {
      const auto* p = reinterpret_cast<const std::uint16_t*>(buf);
      for (std::uint32_t i = 0; i < len; ++i) feed(p[i], 16);
      break;
    }
    default:
      for (std::uint32_t i = 0; i < len; ++i) feed(buf[i], 32);
      break;
  }
  hal_crc_regs.DR = output();
}

}  // namespace

void crcReset() {
  unit = CrcUnit{};
  hal_crc_regs = CRC_TypeDef{};
}

}  // namespace hal_impl

using namespace hal_impl;

extern "C" {

HAL_StatusTypeDef HAL_CRC_Init(CRC_HandleTypeDef* hcrc) {
  if (hcrc == nullptr) return HAL_ERROR;
  unsigned width;
  switch (hcrc->Init.CRCLength) {
    case CRC_POLYLENGTH_32B:
      width = 32;
      break;
    case CRC_POLYLENGTH_16B:
      width = 16;
      break;
    case CRC_POLYLENGTH_8B:
      width = 8;
      break;
    case CRC_POLYLENGTH_7B:
      width = 7;
      break;
    default:
      return HAL_ERROR;
  }
  std::uint32_t poly = DEFAULT_CRC32_POLY;
  if (hcrc->Init.DefaultPolynomialUse == DEFAULT_POLYNOMIAL_DISABLE) {
    poly = hcrc->Init.GeneratingPolynomial;
    if ((poly & 1U) == 0U || (poly & ~widthMask(width)) != 0U) return HAL_ERROR;
  } else {
    width = 32;
  }
  if (hcrc->InputDataFormat < CRC_INPUTDATA_FORMAT_BYTES ||
      hcrc->InputDataFormat > CRC_INPUTDATA_FORMAT_WORDS) {
    return HAL_ERROR;
  }
  if (hcrc->State == HAL_CRC_STATE_RESET) {
    hcrc->Lock = HAL_UNLOCKED;
    HAL_CRC_MspInit(hcrc);
  }
  unit.poly = poly;
  unit.width = width;
  unit.init = hcrc->Init.DefaultInitValueUse == DEFAULT_INIT_VALUE_DISABLE ? hcrc->Init.InitValue
                                                                           : DEFAULT_CRC_INITVALUE;
  unit.inInv = hcrc->Init.InputDataInversionMode;
  unit.outInv = hcrc->Init.OutputDataInversionMode == CRC_OUTPUTDATA_INVERSION_ENABLE;
  unit.format = hcrc->InputDataFormat;
  unit.value = unit.init;
  hal_crc_regs.POL = poly;
  hal_crc_regs.INIT = unit.init;
  hcrc->State = HAL_CRC_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CRC_DeInit(CRC_HandleTypeDef* hcrc) {
  if (hcrc == nullptr) return HAL_ERROR;
  crcReset();
  HAL_CRC_MspDeInit(hcrc);
  hcrc->State = HAL_CRC_STATE_RESET;
  return HAL_OK;
}

__weak void HAL_CRC_MspInit(CRC_HandleTypeDef* hcrc) {
  (void)hcrc;
}
__weak void HAL_CRC_MspDeInit(CRC_HandleTypeDef* hcrc) {
  (void)hcrc;
}

uint32_t HAL_CRC_Calculate(CRC_HandleTypeDef* hcrc, uint32_t pBuffer[], uint32_t BufferLength) {
  if (hcrc == nullptr) return 0;
  unit.value = unit.init;
  run(pBuffer, BufferLength);
  return output();
}

uint32_t HAL_CRC_Accumulate(CRC_HandleTypeDef* hcrc, uint32_t pBuffer[], uint32_t BufferLength) {
  if (hcrc == nullptr) return 0;
  run(pBuffer, BufferLength);
  return output();
}

HAL_CRC_StateTypeDef HAL_CRC_GetState(CRC_HandleTypeDef* hcrc) {
  return hcrc->State;
}

}  // extern "C"
