// USB device library stand-in: device state, standard requests and ep 0.
#include "usbd_core.h"

#include <cstring>

namespace {

// Runs the device side of USB control transfers on endpoint 0 and hands everything else to a
// registered class. USBD_LL_SetupStage decodes each setup packet and routes it by recipient, and
// the handler replies with data, a bare status or a stall. The replies record in ep0_state what is
// under way, and the DataIn and DataOut stage calls read it to move the transfer on to its status
// stage or back to idle. The class's DeInit runs only from the configured state, with the
// dev_config in force, so every teardown path checks dev_state first.
void parseSetup(USBD_SetupReqTypedef* req, const uint8_t* p) {
  req->bmRequest = p[0];
  req->bRequest = p[1];
  // Multi-byte setup fields arrive low byte first: bytes 00 01 give wValue 0x0100, descriptor type
  // 1 with index 0.
  req->wValue = static_cast<uint16_t>(p[2] | (p[3] << 8));
  req->wIndex = static_cast<uint16_t>(p[4] | (p[5] << 8));
  req->wLength = static_cast<uint16_t>(p[6] | (p[7] << 8));
}

// Ends every descriptor request: no descriptor means a stall, otherwise the reply is cut to what
// the host asked for. An 18-byte descriptor goes out as 8 bytes when wLength is 8, and as 18 when
// wLength is 255.
void sendDescriptor(USBD_HandleTypeDef* pdev, USBD_SetupReqTypedef* req, uint8_t* d,
                    uint16_t len) {
  if (d == nullptr || len == 0) {
    USBD_CtlError(pdev, req);
    return;
  }
  if (req->wLength == 0) {
    USBD_CtlSendStatus(pdev);
    return;
  }
  USBD_CtlSendData(pdev, d, len < req->wLength ? len : req->wLength);
}

// wValue carries the type in its high byte and the index in its low byte, so 0x0302 is string 2.
// Cases that find nothing leave d null, which sendDescriptor turns into a stall.
void getDescriptor(USBD_HandleTypeDef* pdev, USBD_SetupReqTypedef* req) {
  uint16_t len = 0;
  uint8_t* d = nullptr;
  USBD_DescriptorsTypeDef* desc = pdev->pDesc;
  const uint8_t index = LOBYTE(req->wValue);
  switch (HIBYTE(req->wValue)) {
    case USB_DESC_TYPE_DEVICE:
      d = desc->GetDeviceDescriptor(pdev->dev_speed, &len);
      break;
    case USB_DESC_TYPE_CONFIGURATION:
      if (pdev->pClass && pdev->pClass->GetFSConfigDescriptor)
        d = pdev->pClass->GetFSConfigDescriptor(&len);
      break;
    case USB_DESC_TYPE_STRING:
      switch (index) {
        case USBD_IDX_LANGID_STR:
          d = desc->GetLangIDStrDescriptor(pdev->dev_speed, &len);
          break;
        case USBD_IDX_MFC_STR:
          d = desc->GetManufacturerStrDescriptor(pdev->dev_speed, &len);
          break;
        case USBD_IDX_PRODUCT_STR:
          d = desc->GetProductStrDescriptor(pdev->dev_speed, &len);
          break;
        case USBD_IDX_SERIAL_STR:
          d = desc->GetSerialStrDescriptor(pdev->dev_speed, &len);
          break;
        case USBD_IDX_CONFIG_STR:
          d = desc->GetConfigurationStrDescriptor(pdev->dev_speed, &len);
          break;
        case USBD_IDX_INTERFACE_STR:
          d = desc->GetInterfaceStrDescriptor(pdev->dev_speed, &len);
          break;
        // Indices outside the fixed set belong to the class, if it supplies a string hook.
        default:
          if (pdev->pClass && pdev->pClass->GetUsrStrDescriptor)
            d = pdev->pClass->GetUsrStrDescriptor(pdev, index, &len);
          break;
      }
      break;
    default:  // a full-speed device has no qualifier
      break;
  }
  sendDescriptor(pdev, req, d, len);
}

void setConfig(USBD_HandleTypeDef* pdev, USBD_SetupReqTypedef* req) {
  const uint8_t cfg = LOBYTE(req->wValue);
  // A refusal here comes before any change, so the current configuration keeps running.
  if (cfg > USBD_MAX_NUM_CONFIGURATION || pdev->dev_state == USBD_STATE_DEFAULT) {
    USBD_CtlError(pdev, req);
    return;
  }
  // The old configuration is torn down before dev_config is overwritten, also when the host
  // selects the same number again.
  if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass) {
    pdev->pClass->DeInit(pdev, static_cast<uint8_t>(pdev->dev_config));
  }
  pdev->dev_config = cfg;
  if (cfg == 0) {
    pdev->dev_state = USBD_STATE_ADDRESSED;
  } else {
    // The state is set before Init runs, so the class already sees a configured device.
    pdev->dev_state = USBD_STATE_CONFIGURED;
    if (pdev->pClass && pdev->pClass->Init(pdev, cfg) != USBD_OK) {
      // Leaving the configured state means no later DeInit for this attempt; an Init that fails
      // has to release what it took itself.
      pdev->dev_state = USBD_STATE_ADDRESSED;
      USBD_CtlError(pdev, req);
      return;
    }
  }
  USBD_CtlSendStatus(pdev);
}

void deviceRequest(USBD_HandleTypeDef* pdev, USBD_SetupReqTypedef* req) {
  if ((req->bmRequest & USB_REQ_TYPE_MASK) != USB_REQ_TYPE_STANDARD) {
    USBD_CtlError(pdev, req);
    return;
  }
  switch (req->bRequest) {
    case USB_REQ_GET_DESCRIPTOR:
      getDescriptor(pdev, req);
      break;
    case USB_REQ_SET_ADDRESS:
      // Addresses have seven bits, hence the limit of 127, and a configured device may not change
      // its address.
      if (req->wIndex != 0 || req->wLength != 0 || req->wValue > 127 ||
          pdev->dev_state == USBD_STATE_CONFIGURED) {
        USBD_CtlError(pdev, req);
        break;
      }
      pdev->dev_address = LOBYTE(req->wValue);
      USBD_LL_SetUSBAddress(pdev, pdev->dev_address);
      // Address 0 takes the device back to the default state, where setConfig refuses requests.
      pdev->dev_state = pdev->dev_address ? USBD_STATE_ADDRESSED : USBD_STATE_DEFAULT;
      USBD_CtlSendStatus(pdev);
      break;
    case USB_REQ_SET_CONFIGURATION:
      setConfig(pdev, req);
      break;
    case USB_REQ_GET_CONFIGURATION:
      // The reply is built in the handle, not on the stack, so the buffer outlives this call.
      pdev->ep0_buf[0] = static_cast<uint8_t>(pdev->dev_config);
      USBD_CtlSendData(pdev, pdev->ep0_buf, 1);
      break;
    case USB_REQ_GET_STATUS:
      pdev->ep0_buf[0] = 1;  // self-powered
      pdev->ep0_buf[1] = 0;
      USBD_CtlSendData(pdev, pdev->ep0_buf, 2);
      break;
    default:
      USBD_CtlError(pdev, req);
      break;
  }
}

void endpointRequest(USBD_HandleTypeDef* pdev, USBD_SetupReqTypedef* req) {
  const uint8_t ep = LOBYTE(req->wIndex);
  if ((req->bmRequest & USB_REQ_TYPE_MASK) == USB_REQ_TYPE_STANDARD &&
      pdev->dev_state == USBD_STATE_CONFIGURED) {
    if (req->bRequest == USB_REQ_CLEAR_FEATURE && req->wValue == USB_FEATURE_EP_HALT) {
      // The mask drops the direction bit: 0x81 gives 1, while 0x00 and 0x80 both give 0, so
      // endpoint 0 is left alone.
      if ((ep & 0x7F) != 0) USBD_LL_ClearStallEP(pdev, ep);
      // The class learns of it too (mass storage ends its error recovery).
      if (pdev->pClass) pdev->pClass->Setup(pdev, req);
      USBD_CtlSendStatus(pdev);
      return;
    }
    if (req->bRequest == USB_REQ_SET_FEATURE && req->wValue == USB_FEATURE_EP_HALT) {
      if ((ep & 0x7F) != 0) USBD_LL_StallEP(pdev, ep);
      USBD_CtlSendStatus(pdev);
      return;
    }
    if (req->bRequest == USB_REQ_GET_STATUS) {
      pdev->ep0_buf[0] = 0;
      pdev->ep0_buf[1] = 0;
      USBD_CtlSendData(pdev, pdev->ep0_buf, 2);
      return;
    }
  }
  USBD_CtlError(pdev, req);
}

}  // namespace

// Clears pClass, so USBD_RegisterClass has to come after this call.
USBD_StatusTypeDef USBD_Init(USBD_HandleTypeDef* pdev, USBD_DescriptorsTypeDef* pdesc, uint8_t id) {
  if (pdev == nullptr || pdesc == nullptr) return USBD_FAIL;
  pdev->pClass = nullptr;
  pdev->pClassData = nullptr;
  pdev->pDesc = pdesc;
  pdev->dev_state = USBD_STATE_DEFAULT;
  pdev->dev_config = 0;
  pdev->ep0_state = USBD_EP0_IDLE;
  pdev->id = id;
  return USBD_LL_Init(pdev);
}

// The class goes down before the low level does. If stopping fails, the low-level
// de-initialization is skipped and that status is returned.
USBD_StatusTypeDef USBD_DeInit(USBD_HandleTypeDef* pdev) {
  if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass)
    pdev->pClass->DeInit(pdev, static_cast<uint8_t>(pdev->dev_config));
  pdev->dev_state = USBD_STATE_DEFAULT;
  const USBD_StatusTypeDef st = USBD_LL_Stop(pdev);
  if (st != USBD_OK) return st;
  return USBD_LL_DeInit(pdev);
}

// Keeps the pointer, not a copy, so the class table must stay alive while the device uses it.
USBD_StatusTypeDef USBD_RegisterClass(USBD_HandleTypeDef* pdev, USBD_ClassTypeDef* pclass) {
  if (pclass == nullptr) return USBD_FAIL;
  pdev->pClass = pclass;
  return USBD_OK;
}

USBD_StatusTypeDef USBD_Start(USBD_HandleTypeDef* pdev) {
  return USBD_LL_Start(pdev);
}

// The class and descriptor pointers survive, and a following USBD_DeInit skips the class because
// the state is no longer configured.
USBD_StatusTypeDef USBD_Stop(USBD_HandleTypeDef* pdev) {
  if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass)
    pdev->pClass->DeInit(pdev, static_cast<uint8_t>(pdev->dev_config));
  pdev->dev_state = USBD_STATE_DEFAULT;
  return USBD_LL_Stop(pdev);
}

// The state is set before the transfer starts, so its completion finds DATA_IN whenever it
// arrives. USBD_LL_DataInStage then prepares for the host's status packet.
USBD_StatusTypeDef USBD_CtlSendData(USBD_HandleTypeDef* pdev, uint8_t* pbuf, uint32_t len) {
  pdev->ep0_state = USBD_EP0_DATA_IN;
  pdev->ep0_data_len = len;
  pdev->ep0_rem_len = len;
  return USBD_LL_Transmit(pdev, 0x00U, pbuf, len);
}

// The receiving counterpart: once the data is in, USBD_LL_DataOutStage tells the class and sends
// the status.
USBD_StatusTypeDef USBD_CtlPrepareRx(USBD_HandleTypeDef* pdev, uint8_t* pbuf, uint32_t len) {
  pdev->ep0_state = USBD_EP0_DATA_OUT;
  pdev->ep0_data_len = len;
  pdev->ep0_rem_len = len;
  return USBD_LL_PrepareReceive(pdev, 0U, pbuf, len);
}

// The status is a zero-length IN packet; its completion returns endpoint 0 to idle.
USBD_StatusTypeDef USBD_CtlSendStatus(USBD_HandleTypeDef* pdev) {
  pdev->ep0_state = USBD_EP0_STATUS_IN;
  return USBD_LL_Transmit(pdev, 0x00U, nullptr, 0U);
}

// Stalls both directions of endpoint 0, as the host may go on with either. In the idle state,
// stage calls for endpoint 0 do nothing.
void USBD_CtlError(USBD_HandleTypeDef* pdev, USBD_SetupReqTypedef*) {
  USBD_LL_StallEP(pdev, 0x80U);
  USBD_LL_StallEP(pdev, 0x00U);
  pdev->ep0_state = USBD_EP0_IDLE;
}

// Builds a string descriptor by widening each byte to two: "AB" becomes 6, the type, 'A', 0, 'B',
// 0, with a length of 6. A null source gives length 0 and leaves the buffer untouched.
void USBD_GetString(const uint8_t* desc, uint8_t* unicode, uint16_t* len) {
  if (desc == nullptr) {
    *len = 0;
    return;
  }
  std::size_t n = std::strlen(reinterpret_cast<const char*>(desc));
  // Longer text is cut so that header and characters fit in USBD_MAX_STR_DESC_SIZ bytes.
  if (n > (USBD_MAX_STR_DESC_SIZ - 2) / 2) n = (USBD_MAX_STR_DESC_SIZ - 2) / 2;
  *len = static_cast<uint16_t>(2 + 2 * n);
  unicode[0] = static_cast<uint8_t>(*len);
  unicode[1] = USB_DESC_TYPE_STRING;
  for (std::size_t i = 0; i < n; ++i) {
    unicode[2 + 2 * i] = desc[i];
    unicode[3 + 2 * i] = 0;
  }
}

// Returns USBD_OK even for a refused request; the host learns of the refusal through the stall.
USBD_StatusTypeDef USBD_LL_SetupStage(USBD_HandleTypeDef* pdev, uint8_t* psetup) {
  parseSetup(&pdev->request, psetup);
  pdev->ep0_state = USBD_EP0_SETUP;
  pdev->ep0_data_len = pdev->request.wLength;
  USBD_SetupReqTypedef* req = &pdev->request;
  switch (req->bmRequest & USB_REQ_RECIPIENT_MASK) {
    case USB_REQ_RECIPIENT_DEVICE:
      deviceRequest(pdev, req);
      break;
    case USB_REQ_RECIPIENT_INTERFACE:
      if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass &&
          LOBYTE(req->wIndex) < USBD_MAX_NUM_INTERFACES) {
        // A class that sends data, prepares a receive or stalls moves ep0_state off SETUP, which
        // keeps the check below from replying a second time.
        const uint8_t ret = pdev->pClass->Setup(pdev, req);
        // A request without data stage the class took is acknowledged here.
        if (ret == USBD_OK && req->wLength == 0 && pdev->ep0_state == USBD_EP0_SETUP)
          USBD_CtlSendStatus(pdev);
      } else {
        USBD_CtlError(pdev, req);
      }
      break;
    case USB_REQ_RECIPIENT_ENDPOINT:
      endpointRequest(pdev, req);
      break;
    default:
      USBD_CtlError(pdev, req);
      break;
  }
  return USBD_OK;
}

USBD_StatusTypeDef USBD_LL_DataOutStage(USBD_HandleTypeDef* pdev, uint8_t epnum, uint8_t*) {
  if (epnum == 0) {
    if (pdev->ep0_state == USBD_EP0_DATA_OUT) {
      // The class handles the received data before the status goes out, so the host sees
      // completion only afterwards.
      if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass && pdev->pClass->EP0_RxReady)
        pdev->pClass->EP0_RxReady(pdev);
      USBD_CtlSendStatus(pdev);
    } else if (pdev->ep0_state == USBD_EP0_STATUS_OUT) {
      pdev->ep0_state = USBD_EP0_IDLE;
    }
    return USBD_OK;
  }
  if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass && pdev->pClass->DataOut)
    pdev->pClass->DataOut(pdev, epnum);
  return USBD_OK;
}

USBD_StatusTypeDef USBD_LL_DataInStage(USBD_HandleTypeDef* pdev, uint8_t epnum, uint8_t*) {
  if (epnum == 0) {
    // One call counts as the end of the whole transfer; nothing here sends a remaining part.
    if (pdev->ep0_state == USBD_EP0_DATA_IN) {
      pdev->ep0_state = USBD_EP0_STATUS_OUT;
      USBD_LL_PrepareReceive(pdev, 0U, nullptr, 0U);
    } else if (pdev->ep0_state == USBD_EP0_STATUS_IN) {
      pdev->ep0_state = USBD_EP0_IDLE;
    }
    return USBD_OK;
  }
  if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass && pdev->pClass->DataIn)
    pdev->pClass->DataIn(pdev, epnum);
  return USBD_OK;
}

// Reopens both directions of endpoint 0 and forgets address and configuration, but keeps the class
// registered so the host can enumerate again.
USBD_StatusTypeDef USBD_LL_Reset(USBD_HandleTypeDef* pdev) {
  USBD_LL_OpenEP(pdev, 0x00U, USBD_EP_TYPE_CTRL, USB_MAX_EP0_SIZE);
  USBD_LL_OpenEP(pdev, 0x80U, USBD_EP_TYPE_CTRL, USB_MAX_EP0_SIZE);
  if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass)
    pdev->pClass->DeInit(pdev, static_cast<uint8_t>(pdev->dev_config));
  pdev->dev_state = USBD_STATE_DEFAULT;
  pdev->dev_config = 0;
  pdev->dev_address = 0;
  pdev->ep0_state = USBD_EP0_IDLE;
  return USBD_OK;
}

USBD_StatusTypeDef USBD_LL_SetSpeed(USBD_HandleTypeDef* pdev, USBD_SpeedTypeDef speed) {
  pdev->dev_speed = speed;
  return USBD_OK;
}

// A bus reset after this does not de-initialize the class twice, since the state is already
// default.
USBD_StatusTypeDef USBD_LL_DevDisconnected(USBD_HandleTypeDef* pdev) {
  if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass)
    pdev->pClass->DeInit(pdev, static_cast<uint8_t>(pdev->dev_config));
  pdev->dev_state = USBD_STATE_DEFAULT;
  pdev->dev_config = 0;
  pdev->ep0_state = USBD_EP0_IDLE;
  return USBD_OK;
}
