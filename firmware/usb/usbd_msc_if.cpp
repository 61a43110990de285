// Mass-storage callbacks on the raw disk region of the NOR flash.
#include "usbd_msc_if.h"

#include "main.h"
#include "storage/w25q_mem.h"

namespace {

// Direct access, removable, SCSI-2, response format 2, 31 more bytes.
int8_t inquiryData[STANDARD_INQUIRY_DATA_LEN] = {
    0x00, static_cast<int8_t>(0x80), 0x02, 0x02, 31, 0x00, 0x00, 0x00,
    'Q', 'u', 'e', 'n', 'm', 'a', 'r', ' ',
    'T', 'e', 'r', 'n', 'R', 'E', 'L', 'A', 'Y', ' ', 'P', 'R', 'O', ' ', ' ', ' ',
    '0', '.', '0', '1'};

constexpr int8_t kMediumError = 3;

}  // namespace

int8_t STORAGE_Init(uint8_t) {
  return 0;
}

int8_t STORAGE_GetCapacity(uint8_t, uint32_t* block_num, uint16_t* block_size) {
  *block_num = kUsbDiskBlocks;
  *block_size = kUsbDiskBlockSize;
  return 0;
}

int8_t STORAGE_IsReady(uint8_t) {
  return 0;
}

int8_t STORAGE_IsWriteProtected(uint8_t) {
  return 0;
}

int8_t STORAGE_Read(uint8_t, uint8_t* buf, uint32_t blk_addr, uint16_t blk_len) {
  if (blk_addr >= kUsbDiskBlocks) return kMediumError;
  const uint32_t len = (static_cast<uint32_t>(blk_len) * kUsbDiskBlockSize) % 65536U;
  const uint32_t addr = (kUsbDiskFirstSector + blk_addr) * kW25qSectorSize;
  return W25Q_ReadRaw(&hospi1, buf, len, addr) == 0 ? 0 : kMediumError;
}

int8_t STORAGE_Write(uint8_t, uint8_t* buf, uint32_t blk_addr, uint16_t) {
  if (blk_addr >= kUsbDiskBlocks) return kMediumError;
  const uint32_t sector = kUsbDiskFirstSector + blk_addr;
  if (W25Q_EraseSector(&hospi1, sector) != 0) return kMediumError;
  for (uint32_t page = 0; page < kW25qSectorSize / kW25qPageSize; ++page) {
    const uint32_t off = page * kW25qPageSize;
    if (W25Q_ProgramRaw(&hospi1, buf + off, kW25qPageSize, sector * kW25qSectorSize + off) != 0)
      return kMediumError;
  }
  return 0;
}

int8_t STORAGE_GetMaxLun() {
  return 0;
}

USBD_StorageTypeDef USBD_Storage_Interface_fops = {
    STORAGE_Init,  STORAGE_GetCapacity, STORAGE_IsReady,   STORAGE_IsWriteProtected,
    STORAGE_Read,  STORAGE_Write,       STORAGE_GetMaxLun, inquiryData};
