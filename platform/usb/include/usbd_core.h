// USB device library stand-in: the device core (standard requests, ep 0
// control transfers, state) and what it needs of the firmware's low-level
// glue (USBD_LL_*, usbd_conf).
#pragma once

#include "usbd_def.h"

USBD_StatusTypeDef USBD_Init(USBD_HandleTypeDef* pdev, USBD_DescriptorsTypeDef* pdesc, uint8_t id);
USBD_StatusTypeDef USBD_DeInit(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_RegisterClass(USBD_HandleTypeDef* pdev, USBD_ClassTypeDef* pclass);
USBD_StatusTypeDef USBD_Start(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_Stop(USBD_HandleTypeDef* pdev);

// ep 0 helpers for classes.
USBD_StatusTypeDef USBD_CtlSendData(USBD_HandleTypeDef* pdev, uint8_t* pbuf, uint32_t len);
USBD_StatusTypeDef USBD_CtlPrepareRx(USBD_HandleTypeDef* pdev, uint8_t* pbuf, uint32_t len);
USBD_StatusTypeDef USBD_CtlSendStatus(USBD_HandleTypeDef* pdev);
void USBD_CtlError(USBD_HandleTypeDef* pdev, USBD_SetupReqTypedef* req);
// ASCII `desc` as a string descriptor into `unicode` (at most
// USBD_MAX_STR_DESC_SIZ bytes), its length in *len.
void USBD_GetString(const uint8_t* desc, uint8_t* unicode, uint16_t* len);

// Events from the controller glue (interrupt context).
USBD_StatusTypeDef USBD_LL_SetupStage(USBD_HandleTypeDef* pdev, uint8_t* psetup);
USBD_StatusTypeDef USBD_LL_DataOutStage(USBD_HandleTypeDef* pdev, uint8_t epnum, uint8_t* pdata);
USBD_StatusTypeDef USBD_LL_DataInStage(USBD_HandleTypeDef* pdev, uint8_t epnum, uint8_t* pdata);
USBD_StatusTypeDef USBD_LL_Reset(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_SetSpeed(USBD_HandleTypeDef* pdev, USBD_SpeedTypeDef speed);
USBD_StatusTypeDef USBD_LL_DevDisconnected(USBD_HandleTypeDef* pdev);

// The low-level glue the firmware supplies (usbd_conf).
USBD_StatusTypeDef USBD_LL_Init(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_DeInit(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_Start(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_Stop(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_OpenEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr, uint8_t ep_type,
                                  uint16_t ep_mps);
USBD_StatusTypeDef USBD_LL_CloseEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
USBD_StatusTypeDef USBD_LL_FlushEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
USBD_StatusTypeDef USBD_LL_StallEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
USBD_StatusTypeDef USBD_LL_ClearStallEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
USBD_StatusTypeDef USBD_LL_SetUSBAddress(USBD_HandleTypeDef* pdev, uint8_t dev_addr);
USBD_StatusTypeDef USBD_LL_Transmit(USBD_HandleTypeDef* pdev, uint8_t ep_addr, uint8_t* pbuf,
                                    uint32_t size);
USBD_StatusTypeDef USBD_LL_PrepareReceive(USBD_HandleTypeDef* pdev, uint8_t ep_addr,
                                          uint8_t* pbuf, uint32_t size);
uint32_t USBD_LL_GetRxDataSize(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
