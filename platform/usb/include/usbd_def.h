// USB device library stand-in: the types shared by the core, the classes and
// the firmware's low-level glue (usbd_conf) and descriptors (usbd_desc).
#pragma once

#include <cstdint>

#define USBD_MAX_NUM_INTERFACES 8U
#define USBD_MAX_NUM_CONFIGURATION 1U
#define USBD_MAX_STR_DESC_SIZ 64U
#define USB_MAX_EP0_SIZE 64U
#define USB_LEN_DEV_DESC 0x12U
#define USB_LEN_LANGID_STR_DESC 0x04U
#define USB_LEN_CFG_DESC 0x09U
#define USB_LEN_IAD_DESC 0x08U
#define USB_LEN_IF_DESC 0x09U
#define USB_LEN_EP_DESC 0x07U

#define USBD_IDX_LANGID_STR 0x00U
#define USBD_IDX_MFC_STR 0x01U
#define USBD_IDX_PRODUCT_STR 0x02U
#define USBD_IDX_SERIAL_STR 0x03U
#define USBD_IDX_CONFIG_STR 0x04U
#define USBD_IDX_INTERFACE_STR 0x05U

#define USB_DESC_TYPE_DEVICE 0x01U
#define USB_DESC_TYPE_CONFIGURATION 0x02U
#define USB_DESC_TYPE_STRING 0x03U
#define USB_DESC_TYPE_INTERFACE 0x04U
#define USB_DESC_TYPE_ENDPOINT 0x05U
#define USB_DESC_TYPE_DEVICE_QUALIFIER 0x06U
#define USB_DESC_TYPE_IAD 0x0BU

#define USB_REQ_TYPE_STANDARD 0x00U
#define USB_REQ_TYPE_CLASS 0x20U
// Bits 5 and 6 of bmRequest hold the request type: 0x21 & 0x60 gives 0x20, a class request, while
// 0x21 & 0x03 gives 1, an interface as its recipient.
#define USB_REQ_TYPE_MASK 0x60U
#define USB_REQ_RECIPIENT_DEVICE 0x00U
#define USB_REQ_RECIPIENT_INTERFACE 0x01U
#define USB_REQ_RECIPIENT_ENDPOINT 0x02U
#define USB_REQ_RECIPIENT_MASK 0x03U

#define USB_REQ_GET_STATUS 0x00U
#define USB_REQ_CLEAR_FEATURE 0x01U
#define USB_REQ_SET_FEATURE 0x03U
#define USB_REQ_SET_ADDRESS 0x05U
#define USB_REQ_GET_DESCRIPTOR 0x06U
#define USB_REQ_GET_CONFIGURATION 0x08U
#define USB_REQ_SET_CONFIGURATION 0x09U
#define USB_REQ_GET_INTERFACE 0x0AU
#define USB_REQ_SET_INTERFACE 0x0BU
#define USB_FEATURE_EP_HALT 0x00U

#define USBD_STATE_DEFAULT 0x01U
#define USBD_STATE_ADDRESSED 0x02U
#define USBD_STATE_CONFIGURED 0x03U
#define USBD_STATE_SUSPENDED 0x04U

#define USBD_EP0_IDLE 0x00U
#define USBD_EP0_SETUP 0x01U
#define USBD_EP0_DATA_IN 0x02U
#define USBD_EP0_DATA_OUT 0x03U
#define USBD_EP0_STATUS_IN 0x04U
#define USBD_EP0_STATUS_OUT 0x05U

#define USBD_EP_TYPE_CTRL 0x00U
#define USBD_EP_TYPE_BULK 0x02U
#define USBD_EP_TYPE_INTR 0x03U

#define LOBYTE(x) ((uint8_t)((x) & 0x00FFU))
// The mask comes before the shift, so bits above 15 drop out: 0x0140 splits into 0x40 and 0x01,
// the low byte going first on the USB wire.
#define HIBYTE(x) ((uint8_t)(((x) & 0xFF00U) >> 8U))

typedef enum { USBD_OK = 0U, USBD_BUSY, USBD_EMEM, USBD_FAIL } USBD_StatusTypeDef;
typedef enum { USBD_SPEED_HIGH = 0U, USBD_SPEED_FULL = 1U, USBD_SPEED_LOW = 2U } USBD_SpeedTypeDef;

// The 8-byte SETUP packet. Bit 7 of bmRequest gives the direction of the data stage, set for
// device to host, and a wLength of 0 means there is no data stage.
typedef struct {
  uint8_t bmRequest;
  uint8_t bRequest;
  uint16_t wValue;
  // For an interface or endpoint recipient the low byte carries the interface number or endpoint
  // address, which is what the composite class routes on.
  uint16_t wIndex;
  uint16_t wLength;
} USBD_SetupReqTypedef;

// Declared ahead because the class table takes pointers to the handle while the handle itself
// points to the class table.
struct _USBD_HandleTypeDef;

typedef struct {
  uint8_t* (*GetDeviceDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
  uint8_t* (*GetLangIDStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
  uint8_t* (*GetManufacturerStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
  uint8_t* (*GetProductStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
  uint8_t* (*GetSerialStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
  uint8_t* (*GetConfigurationStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
  uint8_t* (*GetInterfaceStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
} USBD_DescriptorsTypeDef;

// Callbacks of a device class. USBD_COMPOSITE fills this table by position, so reordering members
// or inserting one needs the same change there.
typedef struct {
  uint8_t (*Init)(struct _USBD_HandleTypeDef* pdev, uint8_t cfgidx);
  uint8_t (*DeInit)(struct _USBD_HandleTypeDef* pdev, uint8_t cfgidx);
  uint8_t (*Setup)(struct _USBD_HandleTypeDef* pdev, USBD_SetupReqTypedef* req);
  uint8_t (*EP0_RxReady)(struct _USBD_HandleTypeDef* pdev);
  // epnum comes without the direction bit, so endpoint 0x81 arrives as 1.
  uint8_t (*DataIn)(struct _USBD_HandleTypeDef* pdev, uint8_t epnum);
  uint8_t (*DataOut)(struct _USBD_HandleTypeDef* pdev, uint8_t epnum);
  uint8_t* (*GetFSConfigDescriptor)(uint16_t* length);
  // Strings of the class's own functions (index above the device's five).
  uint8_t* (*GetUsrStrDescriptor)(struct _USBD_HandleTypeDef* pdev, uint8_t index,
                                  uint16_t* length);
} USBD_ClassTypeDef;

typedef struct _USBD_HandleTypeDef {
  uint8_t id;
  uint32_t dev_config;
  uint32_t dev_config_status;
  USBD_SpeedTypeDef dev_speed;
  // Compared with USBD_STATE_CONFIGURED before a CDC transfer is started; volatile makes each
  // check read memory again, but gives no atomicity.
  volatile uint8_t dev_state;
  uint8_t dev_old_state;
  uint8_t dev_address;
  uint32_t ep0_state;
  uint32_t ep0_data_len;
  uint32_t ep0_rem_len;
  USBD_SetupReqTypedef request;
  USBD_DescriptorsTypeDef* pDesc;
  USBD_ClassTypeDef* pClass;
  void* pClassData;
  void* pData;  // the controller's handle (usbd_conf)
  // Replies sent from here stay valid after the handler returns, which a local array would not,
  // since the controller reads the buffer only when the packets have gone.
  uint8_t ep0_buf[USB_MAX_EP0_SIZE];
} USBD_HandleTypeDef;
