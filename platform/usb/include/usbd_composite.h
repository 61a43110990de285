// USB device library stand-in: the composite class (one mass-storage
// function with the bulk-only transport and SCSI, and CDC ACM functions),
// its configuration descriptor builder and the interfaces the firmware
// registers (CDC callbacks, storage callbacks).
#pragma once

#include "usbd_def.h"

#define USBD_CDC_ACM_COUNT 2U
#define CDC_DATA_FS_MAX_PACKET_SIZE 64U
#define CDC_CMD_PACKET_SIZE 8U
#define MSC_MAX_FS_PACKET 64U
#define MSC_MEDIA_PACKET 4096U
#define STANDARD_INQUIRY_DATA_LEN 36U

// CDC class requests.
#define CDC_SEND_ENCAPSULATED_COMMAND 0x00U
#define CDC_GET_ENCAPSULATED_RESPONSE 0x01U
#define CDC_SET_LINE_CODING 0x20U
#define CDC_GET_LINE_CODING 0x21U
#define CDC_SET_CONTROL_LINE_STATE 0x22U
#define CDC_SEND_BREAK 0x23U

// Where the functions sit: interfaces, endpoints and string indices.
typedef struct {
  uint8_t mscInterface, mscInEp, mscOutEp, mscString;
  struct {
    uint8_t ctrlInterface, dataInterface, cmdEp, inEp, outEp, string;
  } cdc[USBD_CDC_ACM_COUNT];
  uint8_t selfPowered;
  uint16_t maxPowerMa;
  const char* mscName;   // the mass-storage function's string
  const char* cdcName;   // the CDC functions' string, "%d" the function index
} USBD_CompositeLayout;

typedef struct {
  int8_t (*Init)(uint8_t cdc_ch);
  int8_t (*DeInit)(uint8_t cdc_ch);
  int8_t (*Control)(uint8_t cdc_ch, uint8_t cmd, uint8_t* pbuf, uint16_t length);
  int8_t (*Receive)(uint8_t cdc_ch, uint8_t* Buf, uint32_t* Len);
  int8_t (*TransmitCplt)(uint8_t cdc_ch, uint8_t* Buf, uint32_t* Len, uint8_t epnum);
} USBD_CDC_ACM_ItfTypeDef;

typedef struct {
  uint8_t* RxBuffer;
  uint8_t* TxBuffer;
  uint32_t RxLength;
  uint32_t TxLength;
  volatile uint32_t TxState;  // 1 while a transfer is on its way
  volatile uint32_t RxState;
  uint8_t lineCoding[7];
} USBD_CDC_ACM_HandleTypeDef;

typedef struct {
  int8_t (*Init)(uint8_t lun);
  int8_t (*GetCapacity)(uint8_t lun, uint32_t* block_num, uint16_t* block_size);
  int8_t (*IsReady)(uint8_t lun);
  int8_t (*IsWriteProtected)(uint8_t lun);
  int8_t (*Read)(uint8_t lun, uint8_t* buf, uint32_t blk_addr, uint16_t blk_len);
  int8_t (*Write)(uint8_t lun, uint8_t* buf, uint32_t blk_addr, uint16_t blk_len);
  int8_t (*GetMaxLun)(void);
  int8_t* pInquiry;
} USBD_StorageTypeDef;

extern USBD_ClassTypeDef USBD_COMPOSITE;

// Builds the configuration descriptor for `layout` (kept by pointer).
void USBD_COMPOSITE_Mount_Class(const USBD_CompositeLayout* layout);
// The descriptor built (for tests), its length in *len.
const uint8_t* USBD_COMPOSITE_ConfigDescriptor(uint16_t* len);

uint8_t USBD_CDC_ACM_RegisterInterface(USBD_HandleTypeDef* pdev, USBD_CDC_ACM_ItfTypeDef* fops);
uint8_t USBD_CDC_SetTxBuffer(uint8_t cdc_ch, USBD_HandleTypeDef* pdev, uint8_t* pbuff,
                             uint32_t length);
uint8_t USBD_CDC_SetRxBuffer(uint8_t cdc_ch, USBD_HandleTypeDef* pdev, uint8_t* pbuff);
// USBD_BUSY while the function's previous transfer is on its way.
uint8_t USBD_CDC_TransmitPacket(uint8_t cdc_ch, USBD_HandleTypeDef* pdev);
uint8_t USBD_CDC_ReceivePacket(uint8_t cdc_ch, USBD_HandleTypeDef* pdev);
USBD_CDC_ACM_HandleTypeDef* USBD_CDC_Handle(uint8_t cdc_ch);

uint8_t USBD_MSC_RegisterStorage(USBD_HandleTypeDef* pdev, USBD_StorageTypeDef* fops);
