// USB OTG FS device controller (PCD) calls of the HAL stand-in. The
// controller exchanges setup, IN and OUT transfers per endpoint with the
// USB host in the world (usb_sim.h); its events reach the firmware through
// OTG_FS_IRQHandler -> HAL_PCD_IRQHandler -> the HAL_PCD_*Callback hooks.
#pragma once

#include "stm32l4xx_hal.h"

extern "C" {

#define USB_OTG_FS ((void*)0x50000000UL)

#define PCD_SPEED_FULL 2U
#define PCD_PHY_EMBEDDED 2U
#define EP_TYPE_CTRL 0U
#define EP_TYPE_ISOC 1U
#define EP_TYPE_BULK 2U
#define EP_TYPE_INTR 3U

typedef enum {
  HAL_PCD_STATE_RESET = 0x00,
  HAL_PCD_STATE_READY = 0x01,
  HAL_PCD_STATE_ERROR = 0x02,
  HAL_PCD_STATE_BUSY = 0x03,
} PCD_StateTypeDef;

typedef struct {
  uint32_t dev_endpoints;
  uint32_t speed;
  uint32_t dma_enable;
  uint32_t phy_itface;
  uint32_t Sof_enable;
  uint32_t low_power_enable;
  uint32_t lpm_enable;
  uint32_t battery_charging_enable;
  uint32_t vbus_sensing_enable;
  uint32_t use_dedicated_ep1;
} PCD_InitTypeDef;

typedef struct {
  uint8_t num;
  uint8_t is_in;
  uint8_t is_stall;
  uint8_t type;
  uint32_t maxpacket;
  uint8_t* xfer_buff;
  uint32_t xfer_len;
  uint32_t xfer_count;
  uint8_t open;
} PCD_EPTypeDef;

typedef struct {
  void* Instance;
  PCD_InitTypeDef Init;
  volatile uint8_t USB_Address;
  PCD_EPTypeDef IN_ep[16];
  PCD_EPTypeDef OUT_ep[16];
  volatile PCD_StateTypeDef State;
  uint32_t Setup[12];
  uint32_t RxFifoWords;
  uint32_t TxFifoWords[16];
  void* pData;
} PCD_HandleTypeDef;

HAL_StatusTypeDef HAL_PCD_Init(PCD_HandleTypeDef* hpcd);
HAL_StatusTypeDef HAL_PCD_DeInit(PCD_HandleTypeDef* hpcd);
// Start connects the D+ pull-up (the host sees the device once VBUS is
// there); Stop disconnects it.
HAL_StatusTypeDef HAL_PCD_Start(PCD_HandleTypeDef* hpcd);
HAL_StatusTypeDef HAL_PCD_Stop(PCD_HandleTypeDef* hpcd);
void HAL_PCD_IRQHandler(PCD_HandleTypeDef* hpcd);
HAL_StatusTypeDef HAL_PCD_SetAddress(PCD_HandleTypeDef* hpcd, uint8_t address);
HAL_StatusTypeDef HAL_PCD_EP_Open(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint16_t ep_mps,
                                  uint8_t ep_type);
HAL_StatusTypeDef HAL_PCD_EP_Close(PCD_HandleTypeDef* hpcd, uint8_t ep_addr);
// Arms an OUT endpoint for up to `len` bytes into `pBuf`.
HAL_StatusTypeDef HAL_PCD_EP_Receive(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint8_t* pBuf,
                                     uint32_t len);
// Starts an IN transfer; the packets are read from `pBuf` as they go.
HAL_StatusTypeDef HAL_PCD_EP_Transmit(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint8_t* pBuf,
                                      uint32_t len);
uint32_t HAL_PCD_EP_GetRxCount(PCD_HandleTypeDef* hpcd, uint8_t ep_addr);
HAL_StatusTypeDef HAL_PCD_EP_SetStall(PCD_HandleTypeDef* hpcd, uint8_t ep_addr);
HAL_StatusTypeDef HAL_PCD_EP_ClrStall(PCD_HandleTypeDef* hpcd, uint8_t ep_addr);
HAL_StatusTypeDef HAL_PCD_EP_Flush(PCD_HandleTypeDef* hpcd, uint8_t ep_addr);
HAL_StatusTypeDef HAL_PCDEx_SetRxFiFo(PCD_HandleTypeDef* hpcd, uint16_t size);
HAL_StatusTypeDef HAL_PCDEx_SetTxFiFo(PCD_HandleTypeDef* hpcd, uint8_t fifo, uint16_t size);
void HAL_PCD_MspInit(PCD_HandleTypeDef* hpcd);
void HAL_PCD_MspDeInit(PCD_HandleTypeDef* hpcd);

// The core's global interrupt (GAHBCFG.GINT): masked, its events wait and
// are taken once unmasked.
void HAL_PCD_SIM_SetGlobalInt(PCD_HandleTypeDef* hpcd, uint8_t on);
#define __HAL_PCD_ENABLE(h) HAL_PCD_SIM_SetGlobalInt((h), 1U)
#define __HAL_PCD_DISABLE(h) HAL_PCD_SIM_SetGlobalInt((h), 0U)

// Event hooks, in interrupt context (weak defaults do nothing).
void HAL_PCD_SetupStageCallback(PCD_HandleTypeDef* hpcd);
void HAL_PCD_DataOutStageCallback(PCD_HandleTypeDef* hpcd, uint8_t epnum);
void HAL_PCD_DataInStageCallback(PCD_HandleTypeDef* hpcd, uint8_t epnum);
void HAL_PCD_ResetCallback(PCD_HandleTypeDef* hpcd);
void HAL_PCD_SuspendCallback(PCD_HandleTypeDef* hpcd);
void HAL_PCD_ResumeCallback(PCD_HandleTypeDef* hpcd);
void HAL_PCD_ConnectCallback(PCD_HandleTypeDef* hpcd);
void HAL_PCD_DisconnectCallback(PCD_HandleTypeDef* hpcd);

void OTG_FS_IRQHandler(void);

}  // extern "C"
