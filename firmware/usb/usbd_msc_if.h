// The raw disk: the top 4 MiB of the NOR flash as 1024 blocks of 4096 bytes.
#pragma once

#include <cstdint>

#include "usbd_composite.h"

inline constexpr uint32_t kUsbDiskFirstSector = 3072;
inline constexpr uint32_t kUsbDiskBlocks = 1024;
inline constexpr uint16_t kUsbDiskBlockSize = 4096;

extern USBD_StorageTypeDef USBD_Storage_Interface_fops;

// The storage callbacks, in the USB interrupt. 0 success, 3 a flash failure
// (the library reports a medium error).
int8_t STORAGE_Init(uint8_t lun);
int8_t STORAGE_GetCapacity(uint8_t lun, uint32_t* block_num, uint16_t* block_size);
int8_t STORAGE_IsReady(uint8_t lun);
int8_t STORAGE_IsWriteProtected(uint8_t lun);
int8_t STORAGE_Read(uint8_t lun, uint8_t* buf, uint32_t blk_addr, uint16_t blk_len);
int8_t STORAGE_Write(uint8_t lun, uint8_t* buf, uint32_t blk_addr, uint16_t blk_len);
int8_t STORAGE_GetMaxLun();
