// OCTOSPI driver of the HAL stand-in: the regular-command (indirect) mode in
// the API shape of the STM32L4 HAL. Included by stm32l4xx_hal.h.
//
// On the virtual board the port routes each transfer to the memory chosen by
// the memory select line (port F pin 5), read from the GPIO output state when
// the command is issued; the chip models plug in through ospi_sim.h.
#pragma once

#include <stdint.h>

#include "stm32l4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares the types, constants and calls through which firmware sends commands to a serial memory
// and moves the data that belongs to them. Firmware fills Init in a handle and passes it to
// HAL_OSPI_Init, then describes each transfer in an OSPI_RegularCmdTypeDef for HAL_OSPI_Command. A
// command with a data phase is parked in the handle until a second call finishes it, so both calls
// need the same handle and no other command may come between them. State and ErrorCode in the
// handle carry progress and failures from one call to the next.
typedef struct {
  uint32_t FifoThreshold;
  uint32_t DualQuad;
  uint32_t MemoryType;
  // A value of 23 stands for 2^23 = 8388608 bytes, so passing the byte count itself would be
  // wrong.
  uint32_t DeviceSize;  // log2 of the device size in bytes
  uint32_t ChipSelectHighTime;
  uint32_t FreeRunningClock;
  uint32_t ClockMode;
  uint32_t WrapSize;
  uint32_t ClockPrescaler;
  uint32_t SampleShifting;
  uint32_t DelayHoldQuarterCycle;
  uint32_t ChipSelectBoundary;
  uint32_t DelayBlockBypass;
  uint32_t MaxTran;
  uint32_t Refresh;
} OSPI_InitTypeDef;

// One transfer, described phase by phase. Each phase has its own mode field whose NONE value is
// zero, so in a zeroed structure a phase is absent until its mode is set. The size codes are zero
// for 8 bits, so a 24-bit address needs AddressSize set as well as AddressMode.
typedef struct {
  uint32_t OperationType;
  uint32_t FlashId;
  uint32_t Instruction;
  uint32_t InstructionMode;
  uint32_t InstructionSize;
  uint32_t InstructionDtrMode;
  uint32_t Address;
  uint32_t AddressMode;
  uint32_t AddressSize;
  uint32_t AddressDtrMode;
  uint32_t AlternateBytes;
  uint32_t AlternateBytesMode;
  uint32_t AlternateBytesSize;
  uint32_t AlternateBytesDtrMode;
  uint32_t DataMode;
  // HAL_OSPI_Transmit and HAL_OSPI_Receive take no length, so this count decides how many bytes
  // move and the buffer given to them must hold at least that many.
  uint32_t NbData;
  uint32_t DataDtrMode;
  uint32_t DummyCycles;
  uint32_t DQSMode;
  uint32_t SIOOMode;
} OSPI_RegularCmdTypeDef;

// To wait for bit 0 of a status byte to clear, use Mask 0x01 and Match 0x00: a read of 0x03 gives
// 0x03 & 0x01 = 1 and polling goes on, while 0x02 gives 0 and ends it. A Match bit outside Mask
// can never be met.
typedef struct {
  uint32_t Match;
  uint32_t Mask;
  uint32_t MatchMode;
  uint32_t AutomaticStop;
  uint32_t Interval;
} OSPI_AutoPollingTypeDef;

typedef struct {
  uint32_t ClkPort;
  uint32_t DQSPort;
  uint32_t NCSPort;
  uint32_t IOLowPort;
  uint32_t IOHighPort;
} OSPIM_CfgTypeDef;

// The type is left incomplete here, so users of this header can hold and compare instance pointers
// but cannot reach registers through them.
typedef struct OCTOSPI_TypeDef_s OCTOSPI_TypeDef;
extern OCTOSPI_TypeDef* const OCTOSPI1;
extern OCTOSPI_TypeDef* const OCTOSPI2;

// Holds a single PendingCmd by value, so there is room for one unfinished command per handle.
typedef struct __OSPI_HandleTypeDef {
  OCTOSPI_TypeDef* Instance;
  OSPI_InitTypeDef Init;
  uint8_t* pBuffPtr;
  uint32_t XferSize;
  uint32_t XferCount;
  uint32_t State;
  uint32_t ErrorCode;
  uint32_t Timeout;
  // Stand-in bookkeeping: the command whose data phase is pending and the
  // memory select level it was issued with.
  OSPI_RegularCmdTypeDef PendingCmd;
  uint32_t PendingSelect;
} OSPI_HandleTypeDef;

// ---- handle states ----
#define HAL_OSPI_STATE_RESET 0x00000000U
#define HAL_OSPI_STATE_READY 0x00000002U
#define HAL_OSPI_STATE_CMD_CFG 0x00000004U
// The two busy states share bit 3 and differ in the direction bit: 0x18 is 0x10 | 0x08 and 0x28 is
// 0x20 | 0x08. Test the whole value, since a check of bit 3 alone cannot tell them apart.
#define HAL_OSPI_STATE_BUSY_TX 0x00000018U
#define HAL_OSPI_STATE_BUSY_RX 0x00000028U
#define HAL_OSPI_STATE_ERROR 0x00000200U

// ---- error codes ----
#define HAL_OSPI_ERROR_NONE 0x00000000U
// Each error has its own bit, so several can be held at once, for example 0x01 | 0x04 = 0x05; test
// with a mask.
#define HAL_OSPI_ERROR_TIMEOUT 0x00000001U
#define HAL_OSPI_ERROR_TRANSFER 0x00000002U
#define HAL_OSPI_ERROR_DMA 0x00000004U
#define HAL_OSPI_ERROR_INVALID_PARAM 0x00000008U
#define HAL_OSPI_ERROR_INVALID_SEQUENCE 0x00000010U

// ---- init fields ----
#define HAL_OSPI_DUALQUAD_DISABLE 0x00000000U
#define HAL_OSPI_DUALQUAD_ENABLE 0x00000040U
#define HAL_OSPI_MEMTYPE_MICRON 0x00000000U
#define HAL_OSPI_MEMTYPE_MACRONIX 0x01000000U
#define HAL_OSPI_MEMTYPE_APMEMORY 0x02000000U
#define HAL_OSPI_MEMTYPE_MACRONIX_RAM 0x03000000U
#define HAL_OSPI_MEMTYPE_HYPERBUS 0x04000000U
#define HAL_OSPI_FREERUNCLK_DISABLE 0x00000000U
#define HAL_OSPI_FREERUNCLK_ENABLE 0x00000001U
#define HAL_OSPI_CLOCK_MODE_0 0x00000000U
#define HAL_OSPI_CLOCK_MODE_3 0x00000001U
#define HAL_OSPI_WRAP_NOT_SUPPORTED 0x00000000U
#define HAL_OSPI_SAMPLE_SHIFTING_NONE 0x00000000U
#define HAL_OSPI_SAMPLE_SHIFTING_HALFCYCLE 0x40000000U
#define HAL_OSPI_DHQC_DISABLE 0x00000000U
#define HAL_OSPI_DHQC_ENABLE 0x10000000U
#define HAL_OSPI_DELAY_BLOCK_USED 0x00000000U
#define HAL_OSPI_DELAY_BLOCK_BYPASSED 0x00000008U

// ---- command fields (zero is the default of each) ----
#define HAL_OSPI_OPTYPE_COMMON_CFG 0x00000000U
#define HAL_OSPI_OPTYPE_READ_CFG 0x00000001U
#define HAL_OSPI_OPTYPE_WRITE_CFG 0x00000002U
#define HAL_OSPI_FLASH_ID_1 0x00000000U
#define HAL_OSPI_FLASH_ID_2 0x00000080U

#define HAL_OSPI_INSTRUCTION_NONE 0x00000000U
// The value is a code, not the line count: 1, 2, 4 and 8 lines become 1, 2, 3 and 4. The other
// phases use the same code shifted left by 8 (address), 16 (alternate bytes) and 24 (data), so
// four lines is 0x3, 0x300, 0x30000 or 0x3000000, and a constant of one phase must not be put in
// the field of another.
#define HAL_OSPI_INSTRUCTION_1_LINE 0x00000001U
#define HAL_OSPI_INSTRUCTION_2_LINES 0x00000002U
#define HAL_OSPI_INSTRUCTION_4_LINES 0x00000003U
#define HAL_OSPI_INSTRUCTION_8_LINES 0x00000004U
#define HAL_OSPI_INSTRUCTION_8_BITS 0x00000000U
#define HAL_OSPI_INSTRUCTION_16_BITS 0x00000010U
#define HAL_OSPI_INSTRUCTION_24_BITS 0x00000020U
#define HAL_OSPI_INSTRUCTION_32_BITS 0x00000030U
#define HAL_OSPI_INSTRUCTION_DTR_DISABLE 0x00000000U
#define HAL_OSPI_INSTRUCTION_DTR_ENABLE 0x00000008U

#define HAL_OSPI_ADDRESS_NONE 0x00000000U
#define HAL_OSPI_ADDRESS_1_LINE 0x00000100U
#define HAL_OSPI_ADDRESS_2_LINES 0x00000200U
#define HAL_OSPI_ADDRESS_4_LINES 0x00000300U
#define HAL_OSPI_ADDRESS_8_LINES 0x00000400U
#define HAL_OSPI_ADDRESS_8_BITS 0x00000000U
// The size code is the number of address bytes minus one, placed at bit 12: 24 bits is 3 bytes, so
// 2 << 12 = 0x2000.
#define HAL_OSPI_ADDRESS_16_BITS 0x00001000U
#define HAL_OSPI_ADDRESS_24_BITS 0x00002000U
#define HAL_OSPI_ADDRESS_32_BITS 0x00003000U
#define HAL_OSPI_ADDRESS_DTR_DISABLE 0x00000000U
#define HAL_OSPI_ADDRESS_DTR_ENABLE 0x00000800U

#define HAL_OSPI_ALTERNATE_BYTES_NONE 0x00000000U
#define HAL_OSPI_ALTERNATE_BYTES_1_LINE 0x00010000U
#define HAL_OSPI_ALTERNATE_BYTES_2_LINES 0x00020000U
#define HAL_OSPI_ALTERNATE_BYTES_4_LINES 0x00030000U
#define HAL_OSPI_ALTERNATE_BYTES_8_LINES 0x00040000U
#define HAL_OSPI_ALTERNATE_BYTES_8_BITS 0x00000000U
#define HAL_OSPI_ALTERNATE_BYTES_DTR_DISABLE 0x00000000U

#define HAL_OSPI_DATA_NONE 0x00000000U
#define HAL_OSPI_DATA_1_LINE 0x01000000U
#define HAL_OSPI_DATA_2_LINES 0x02000000U
#define HAL_OSPI_DATA_4_LINES 0x03000000U
#define HAL_OSPI_DATA_8_LINES 0x04000000U
#define HAL_OSPI_DATA_DTR_DISABLE 0x00000000U
#define HAL_OSPI_DATA_DTR_ENABLE 0x08000000U

#define HAL_OSPI_DQS_DISABLE 0x00000000U
#define HAL_OSPI_DQS_ENABLE 0x20000000U
#define HAL_OSPI_SIOO_INST_EVERY_CMD 0x00000000U
#define HAL_OSPI_SIOO_INST_ONLY_FIRST_CMD 0x80000000U

#define HAL_OSPI_MATCH_MODE_AND 0x00000000U
#define HAL_OSPI_MATCH_MODE_OR 0x00800000U
#define HAL_OSPI_AUTOMATIC_STOP_DISABLE 0x00000000U
#define HAL_OSPI_AUTOMATIC_STOP_ENABLE 0x00400000U

// HAL timeouts are in milliseconds, so this is 5 seconds.
#define HAL_OSPI_TIMEOUT_DEFAULT_VALUE 5000U

#define HAL_OSPIM_IOPORT_NONE 0x00000000U
#define HAL_OSPIM_IOPORT_1_LOW 0x00000001U
#define HAL_OSPIM_IOPORT_1_HIGH 0x00000011U

HAL_StatusTypeDef HAL_OSPI_Init(OSPI_HandleTypeDef* hospi);
HAL_StatusTypeDef HAL_OSPI_DeInit(OSPI_HandleTypeDef* hospi);
// Configures a regular command. A command without data phase is carried out
// here; one with a data phase waits for HAL_OSPI_Transmit/Receive.
HAL_StatusTypeDef HAL_OSPI_Command(OSPI_HandleTypeDef* hospi, OSPI_RegularCmdTypeDef* cmd,
                                   uint32_t Timeout);
// Needs a preceding HAL_OSPI_Command with a data phase, which supplies the instruction, address
// and byte count; this call adds only the buffer.
HAL_StatusTypeDef HAL_OSPI_Transmit(OSPI_HandleTypeDef* hospi, uint8_t* pData, uint32_t Timeout);
HAL_StatusTypeDef HAL_OSPI_Receive(OSPI_HandleTypeDef* hospi, uint8_t* pData, uint32_t Timeout);
// Repeats the configured one-to-four-byte read until (value & Mask) == Match.
HAL_StatusTypeDef HAL_OSPI_AutoPolling(OSPI_HandleTypeDef* hospi, OSPI_AutoPollingTypeDef* cfg,
                                       uint32_t Timeout);
HAL_StatusTypeDef HAL_OSPI_Abort(OSPI_HandleTypeDef* hospi);
HAL_StatusTypeDef HAL_OSPIM_Config(OSPI_HandleTypeDef* hospi, OSPIM_CfgTypeDef* cfg,
                                   uint32_t Timeout);
// Takes a const handle, so asking for the error leaves the stored code in place.
uint32_t HAL_OSPI_GetError(const OSPI_HandleTypeDef* hospi);
uint32_t HAL_OSPI_GetState(const OSPI_HandleTypeDef* hospi);

#ifdef __cplusplus
}
#endif
