// The device library's low-level calls on the OTG FS controller, and the
// controller's events into the library.
#include "usbd_conf.h"

#include "main.h"
#include "usbd_core.h"

PCD_HandleTypeDef hpcd_USB_OTG_FS;

namespace {

USBD_StatusTypeDef status(HAL_StatusTypeDef st) {
  switch (st) {
    case HAL_OK:
      return USBD_OK;
    case HAL_BUSY:
      return USBD_BUSY;
    default:
      return USBD_FAIL;
  }
}

PCD_HandleTypeDef* pcd(USBD_HandleTypeDef* pdev) {
  return static_cast<PCD_HandleTypeDef*>(pdev->pData);
}
USBD_HandleTypeDef* dev(PCD_HandleTypeDef* hpcd) {
  return static_cast<USBD_HandleTypeDef*>(hpcd->pData);
}

}  // namespace

extern "C" {

void HAL_PCD_MspInit(PCD_HandleTypeDef*) {
  GPIO_InitTypeDef g = {};
  __HAL_RCC_GPIOA_CLK_ENABLE();
  g.Pin = GPIO_PIN_11 | GPIO_PIN_12;
  g.Mode = GPIO_MODE_AF_PP;
  g.Pull = GPIO_NOPULL;
  g.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  g.Alternate = GPIO_AF10_OTG_FS;
  HAL_GPIO_Init(GPIOA, &g);
  __HAL_RCC_USB_OTG_FS_CLK_ENABLE();
  HAL_PWREx_EnableVddUSB();
  HAL_NVIC_SetPriority(OTG_FS_IRQn, 5, 0);
  HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
}

void HAL_PCD_MspDeInit(PCD_HandleTypeDef*) {
  __HAL_RCC_USB_OTG_FS_CLK_DISABLE();
  HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
}

void HAL_PCD_SetupStageCallback(PCD_HandleTypeDef* hpcd) {
  USBD_LL_SetupStage(dev(hpcd), reinterpret_cast<uint8_t*>(hpcd->Setup));
}
void HAL_PCD_DataOutStageCallback(PCD_HandleTypeDef* hpcd, uint8_t epnum) {
  USBD_LL_DataOutStage(dev(hpcd), epnum, hpcd->OUT_ep[epnum].xfer_buff);
}
void HAL_PCD_DataInStageCallback(PCD_HandleTypeDef* hpcd, uint8_t epnum) {
  USBD_LL_DataInStage(dev(hpcd), epnum, hpcd->IN_ep[epnum].xfer_buff);
}
void HAL_PCD_ResetCallback(PCD_HandleTypeDef* hpcd) {
  USBD_LL_SetSpeed(dev(hpcd), USBD_SPEED_FULL);
  USBD_LL_Reset(dev(hpcd));
}
void HAL_PCD_DisconnectCallback(PCD_HandleTypeDef* hpcd) {
  USBD_LL_DevDisconnected(dev(hpcd));
}

void OTG_FS_IRQHandler(void) {
  HAL_PCD_IRQHandler(&hpcd_USB_OTG_FS);
}

}  // extern "C"

USBD_StatusTypeDef USBD_LL_Init(USBD_HandleTypeDef* pdev) {
  hpcd_USB_OTG_FS.pData = pdev;
  pdev->pData = &hpcd_USB_OTG_FS;
  return USBD_OK;
}
USBD_StatusTypeDef USBD_LL_DeInit(USBD_HandleTypeDef* pdev) {
  return status(HAL_PCD_DeInit(pcd(pdev)));
}
USBD_StatusTypeDef USBD_LL_Start(USBD_HandleTypeDef* pdev) {
  return status(HAL_PCD_Start(pcd(pdev)));
}
USBD_StatusTypeDef USBD_LL_Stop(USBD_HandleTypeDef* pdev) {
  return status(HAL_PCD_Stop(pcd(pdev)));
}
USBD_StatusTypeDef USBD_LL_OpenEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr, uint8_t ep_type,
                                  uint16_t ep_mps) {
  return status(HAL_PCD_EP_Open(pcd(pdev), ep_addr, ep_mps, ep_type));
}
USBD_StatusTypeDef USBD_LL_CloseEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
  return status(HAL_PCD_EP_Close(pcd(pdev), ep_addr));
}
USBD_StatusTypeDef USBD_LL_FlushEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
  return status(HAL_PCD_EP_Flush(pcd(pdev), ep_addr));
}
USBD_StatusTypeDef USBD_LL_StallEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
  return status(HAL_PCD_EP_SetStall(pcd(pdev), ep_addr));
}
USBD_StatusTypeDef USBD_LL_ClearStallEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
  return status(HAL_PCD_EP_ClrStall(pcd(pdev), ep_addr));
}
USBD_StatusTypeDef USBD_LL_SetUSBAddress(USBD_HandleTypeDef* pdev, uint8_t dev_addr) {
  return status(HAL_PCD_SetAddress(pcd(pdev), dev_addr));
}
USBD_StatusTypeDef USBD_LL_Transmit(USBD_HandleTypeDef* pdev, uint8_t ep_addr, uint8_t* pbuf,
                                    uint32_t size) {
  return status(HAL_PCD_EP_Transmit(pcd(pdev), ep_addr, pbuf, size));
}
USBD_StatusTypeDef USBD_LL_PrepareReceive(USBD_HandleTypeDef* pdev, uint8_t ep_addr,
                                          uint8_t* pbuf, uint32_t size) {
  return status(HAL_PCD_EP_Receive(pcd(pdev), ep_addr, pbuf, size));
}
uint32_t USBD_LL_GetRxDataSize(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
  return HAL_PCD_EP_GetRxCount(pcd(pdev), ep_addr);
}
