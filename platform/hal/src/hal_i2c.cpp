// I2C masters of the HAL stand-in: blocking transfers to the device models
// attached by bus and 7-bit address.
#include <array>
#include <map>

#include "hal_internal.h"

// Carries out I2C master transfers as direct calls into device models registered by bus number and
// 7-bit address. A transfer first passes i2cReady, which demands an initialised handle, clears the
// old error and fails after a wait if the bus is marked stuck. It then looks up the device and
// calls its write or read before returning. A missing device and a refused transfer look the same
// to the caller: HAL_ERROR with the acknowledge-failure code, and a handle ready for the next try.
I2C_TypeDef hal_i2c_regs[4];

namespace hal_impl {
namespace {

// Holds plain pointers that are not deleted here, so a device must stay alive until it is
// detached.
std::map<std::pair<int, std::uint8_t>, hal_sim::I2cDevice*> i2cDevices;
std::array<bool, 5> stuckBus{};  // by bus number 1-4

// A master that finds the bus busy gives up after this long whatever the
// transfer's own time-out (the busy-flag wait of the transfer's start).
constexpr std::uint32_t kBusyTimeoutMs = 25;

// Buses count from 1, as in the peripheral names: the first register block is bus 1. A null handle
// or foreign instance gives -1.
int busOf(const I2C_HandleTypeDef* h) {
  if (h == nullptr) return -1;
  std::ptrdiff_t i = h->Instance - hal_i2c_regs;
  return (i >= 0 && i < 4) ? static_cast<int>(i) + 1 : -1;
}

// The HAL takes the address shifted left by one, so 0x90 and 0x91 both find the device attached at
// 0x48.
hal_sim::I2cDevice* deviceAt(const I2C_HandleTypeDef* h, std::uint16_t devAddress) {
  auto it = i2cDevices.find({busOf(h), static_cast<std::uint8_t>((devAddress >> 1) & 0x7FU)});
  return it == i2cDevices.end() ? nullptr : it->second;
}

HAL_StatusTypeDef nack(I2C_HandleTypeDef* h) {
  h->ErrorCode = HAL_I2C_ERROR_AF;
  h->State = HAL_I2C_STATE_READY;
  return HAL_ERROR;
}

// SDA held low by a device: no start condition can be made; the master
// waits out the busy time-out (virtual time passes) and fails.
HAL_StatusTypeDef stuck(I2C_HandleTypeDef* h, std::uint32_t timeoutMs) {
  // The shorter time wins: a 10 ms time-out waits 10 ms, a 1000 ms one 25 ms.
  const std::uint32_t wait = timeoutMs < kBusyTimeoutMs ? timeoutMs : kBusyTimeoutMs;
  const std::uint32_t start = HAL_GetTick();
  // The empty loop relies on HAL_GetTick itself to let time advance. The unsigned difference stays
  // right when the tick counter wraps.
  while (HAL_GetTick() - start < wait) {
  }
  h->ErrorCode = HAL_I2C_ERROR_TIMEOUT;
  h->State = HAL_I2C_STATE_READY;
  return HAL_ERROR;
}

// The gate for every transfer. A handle that was not initialised, or was de-initialised, fails the
// state test and gets HAL_BUSY with its ErrorCode unchanged.
HAL_StatusTypeDef i2cReady(I2C_HandleTypeDef* h, std::uint32_t timeoutMs) {
  const int bus = busOf(h);
  if (bus < 0) return HAL_ERROR;
  if (h->State != HAL_I2C_STATE_READY) return HAL_BUSY;
  h->ErrorCode = HAL_I2C_ERROR_NONE;
  if (stuckBus[static_cast<std::size_t>(bus)]) return stuck(h, timeoutMs);
  return HAL_OK;
}

}  // namespace

// Attached devices survive a reset, as they belong to the board and not to the MCU; only registers
// and stuck flags are cleared.
void i2cReset() {
  for (auto& r : hal_i2c_regs) r = I2C_TypeDef{};
  stuckBus.fill(false);
}

}  // namespace hal_impl

using namespace hal_impl;

extern "C" {

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* hi2c) {
  if (busOf(hi2c) < 0) return HAL_ERROR;
  // The MSP hook runs only on the way out of RESET, so repeating the init just refreshes the
  // timing and state.
  if (hi2c->State == HAL_I2C_STATE_RESET) {
    hi2c->Lock = HAL_UNLOCKED;
    HAL_I2C_MspInit(hi2c);
  }
  hi2c->Instance->TIMINGR = hi2c->Init.Timing;
  hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
  hi2c->State = HAL_I2C_STATE_READY;
  return HAL_OK;
}
HAL_StatusTypeDef HAL_I2C_DeInit(I2C_HandleTypeDef* hi2c) {
  if (busOf(hi2c) < 0) return HAL_ERROR;
  HAL_I2C_MspDeInit(hi2c);
  hi2c->State = HAL_I2C_STATE_RESET;
  return HAL_OK;
}
__weak void HAL_I2C_MspInit(I2C_HandleTypeDef* hi2c) {
  (void)hi2c;
}
__weak void HAL_I2C_MspDeInit(I2C_HandleTypeDef* hi2c) {
  (void)hi2c;
}
HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef* hi2c, uint32_t) {
  return busOf(hi2c) < 0 ? HAL_ERROR : HAL_OK;
}
HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef* hi2c, uint32_t f) {
  return busOf(hi2c) < 0 || f > 15 ? HAL_ERROR : HAL_OK;
}
// The time-out matters only on a stuck bus; otherwise the device answers within the call.
HAL_StatusTypeDef HAL_I2C_Master_Transmit(I2C_HandleTypeDef* hi2c, uint16_t addr, uint8_t* data,
                                          uint16_t size, uint32_t timeout) {
  if (HAL_StatusTypeDef st = i2cReady(hi2c, timeout); st != HAL_OK) return st;
  hal_sim::I2cDevice* dev = deviceAt(hi2c, addr);
  if (dev == nullptr || !dev->write(data, size)) return nack(hi2c);
  return HAL_OK;
}
HAL_StatusTypeDef HAL_I2C_Master_Receive(I2C_HandleTypeDef* hi2c, uint16_t addr, uint8_t* data,
                                         uint16_t size, uint32_t timeout) {
  if (HAL_StatusTypeDef st = i2cReady(hi2c, timeout); st != HAL_OK) return st;
  hal_sim::I2cDevice* dev = deviceAt(hi2c, addr);
  if (dev == nullptr || !dev->read(data, size)) return nack(hi2c);
  return HAL_OK;
}
// Joins register address and data into one write, so the device sees a single message. A 16-bit
// address goes high byte first: 0x0123 is sent as 0x01, 0x23. With 8-bit addressing only the low
// byte is sent.
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef* hi2c, uint16_t addr, uint16_t mem,
                                    uint16_t memSize, uint8_t* data, uint16_t size,
                                    uint32_t timeout) {
  if (HAL_StatusTypeDef st = i2cReady(hi2c, timeout); st != HAL_OK) return st;
  hal_sim::I2cDevice* dev = deviceAt(hi2c, addr);
  if (dev == nullptr) return nack(hi2c);
  std::uint8_t buf[2 + 256];
  std::size_t n = 0;
  if (memSize == I2C_MEMADD_SIZE_16BIT) buf[n++] = static_cast<std::uint8_t>(mem >> 8);
  buf[n++] = static_cast<std::uint8_t>(mem);
  // Must precede the copy: buf has room for two address bytes and 256 data bytes.
  if (size > 256) return HAL_ERROR;
  for (uint16_t k = 0; k < size; ++k) buf[n++] = data[k];
  return dev->write(buf, n) ? HAL_OK : nack(hi2c);
}
HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef* hi2c, uint16_t addr, uint16_t mem,
                                   uint16_t memSize, uint8_t* data, uint16_t size,
                                   uint32_t timeout) {
  if (HAL_StatusTypeDef st = i2cReady(hi2c, timeout); st != HAL_OK) return st;
  hal_sim::I2cDevice* dev = deviceAt(hi2c, addr);
  if (dev == nullptr) return nack(hi2c);
  std::uint8_t reg[2];
  std::size_t n = 0;
  if (memSize == I2C_MEMADD_SIZE_16BIT) reg[n++] = static_cast<std::uint8_t>(mem >> 8);
  reg[n++] = static_cast<std::uint8_t>(mem);
  // The device gets the register address and the read as two calls, so its model must remember the
  // address in between. If the address is refused, the read is skipped.
  if (!dev->write(reg, n) || !dev->read(data, size)) return nack(hi2c);
  return HAL_OK;
}
HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef* hi2c, uint16_t addr, uint32_t,
                                        uint32_t timeout) {
  if (HAL_StatusTypeDef st = i2cReady(hi2c, timeout); st != HAL_OK) return st;
  hal_sim::I2cDevice* dev = deviceAt(hi2c, addr);
  // An empty write serves as the address probe, so device models must accept a null pointer with
  // length 0. One attempt is made, whatever trial count is passed.
  return dev && dev->write(nullptr, 0) ? HAL_OK : nack(hi2c);
}
HAL_I2C_StateTypeDef HAL_I2C_GetState(I2C_HandleTypeDef* hi2c) {
  return hi2c->State;
}
uint32_t HAL_I2C_GetError(I2C_HandleTypeDef* hi2c) {
  return hi2c->ErrorCode;
}

}  // extern "C"

namespace hal_sim {

// Takes the plain 7-bit address, not the shifted form of the HAL calls. A null device detaches,
// and attaching at a taken address replaces the entry.
void attachI2c(int bus, std::uint8_t address, I2cDevice* device) {
  if (device) {
    i2cDevices[{bus, static_cast<std::uint8_t>(address & 0x7FU)}] = device;
  } else {
    i2cDevices.erase({bus, static_cast<std::uint8_t>(address & 0x7FU)});
  }
}

void setI2cBusStuck(int bus, bool isStuck) {
  if (bus >= 1 && bus <= 4) stuckBus[static_cast<std::size_t>(bus)] = isStuck;
}

}  // namespace hal_sim
