// USB device library stand-in: the composite class. Mass storage with the
// bulk-only transport and the SCSI commands a host OS sends, and the CDC ACM
// functions.
#include "usbd_composite.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "usbd_core.h"

namespace {

// Two CDC functions take 32 + 2 * 66 = 164 bytes. put writes without a bounds check, so this has
// to grow before a third is added: 230 bytes.
constexpr uint16_t kConfigMax = 200;
uint8_t configDesc[kConfigMax];
uint16_t configLen = 0;
const USBD_CompositeLayout* layout = nullptr;
USBD_CDC_ACM_ItfTypeDef* cdcFops = nullptr;
USBD_StorageTypeDef* storage = nullptr;
USBD_CDC_ACM_HandleTypeDef cdc[USBD_CDC_ACM_COUNT];
uint8_t strBuf[USBD_MAX_STR_DESC_SIZ];

// ---- configuration descriptor ----

void put(uint8_t*& p, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) *p++ = b;
}

void endpoint(uint8_t*& p, uint8_t addr, uint8_t type, uint16_t mps, uint8_t interval) {
  put(p, {USB_LEN_EP_DESC, USB_DESC_TYPE_ENDPOINT, addr, type, LOBYTE(mps), HIBYTE(mps), interval});
}

void build(const USBD_CompositeLayout* l) {
  uint8_t* p = configDesc;
  const uint8_t interfaces = 1 + 2 * USBD_CDC_ACM_COUNT;
  // The two zeros after the type hold the place of the total length, known only at the end. Bit 7
  // of the attributes must be set, bit 6 means self-powered, and current is in 2 mA steps, so 100
  // mA becomes 50.
  put(p, {USB_LEN_CFG_DESC, USB_DESC_TYPE_CONFIGURATION, 0, 0, interfaces, 1, 0,
          static_cast<uint8_t>(0x80 | (l->selfPowered ? 0x40 : 0)),
          static_cast<uint8_t>(l->maxPowerMa / 2)});
  // Mass storage: SCSI transparent command set, bulk-only transport.
  put(p, {USB_LEN_IF_DESC, USB_DESC_TYPE_INTERFACE, l->mscInterface, 0, 2, 0x08, 0x06, 0x50,
          l->mscString});
  endpoint(p, l->mscInEp, USBD_EP_TYPE_BULK, MSC_MAX_FS_PACKET, 0);
  endpoint(p, l->mscOutEp, USBD_EP_TYPE_BULK, MSC_MAX_FS_PACKET, 0);
  for (const auto& c : l->cdc) {
    // Ties the next two interfaces into one function for the host. An association covers
    // consecutive numbers, so dataInterface must be ctrlInterface + 1.
    put(p, {USB_LEN_IAD_DESC, USB_DESC_TYPE_IAD, c.ctrlInterface, 2, 0x02, 0x02, 0x01, c.string});
    put(p, {USB_LEN_IF_DESC, USB_DESC_TYPE_INTERFACE, c.ctrlInterface, 0, 1, 0x02, 0x02, 0x01,
            c.string});
    put(p, {0x05, 0x24, 0x00, 0x10, 0x01});             // header, CDC 1.10
    put(p, {0x05, 0x24, 0x01, 0x00, c.dataInterface});  // call management
    put(p, {0x04, 0x24, 0x02, 0x02});                   // ACM: line coding and state
    put(p, {0x05, 0x24, 0x06, c.ctrlInterface, c.dataInterface});  // union
    endpoint(p, c.cmdEp, USBD_EP_TYPE_INTR, CDC_CMD_PACKET_SIZE, 0x10);
    put(p, {USB_LEN_IF_DESC, USB_DESC_TYPE_INTERFACE, c.dataInterface, 0, 2, 0x0A, 0x00, 0x00,
            c.string});
    endpoint(p, c.outEp, USBD_EP_TYPE_BULK, CDC_DATA_FS_MAX_PACKET_SIZE, 0);
    endpoint(p, c.inEp, USBD_EP_TYPE_BULK, CDC_DATA_FS_MAX_PACKET_SIZE, 0);
  }
  // The real length, patched into bytes 2 and 3, covers the whole set and not just the 9-byte
  // header.
  configLen = static_cast<uint16_t>(p - configDesc);
  configDesc[2] = LOBYTE(configLen);
  configDesc[3] = HIBYTE(configLen);
}

// Requests may name either interface of the pair, so both lead to the same channel; -1 means no
// channel owns the number.
int cdcOfInterface(uint8_t itf) {
  for (unsigned i = 0; i < USBD_CDC_ACM_COUNT; ++i)
    if (layout->cdc[i].ctrlInterface == itf || layout->cdc[i].dataInterface == itf)
      return static_cast<int>(i);
  return -1;
}
int cdcOfEp(uint8_t epnum, bool in) {
  for (unsigned i = 0; i < USBD_CDC_ACM_COUNT; ++i) {
    const auto& c = layout->cdc[i];
    // epnum has no direction bit while inEp has, so 0x82 is compared as 2.
    if (in ? ((c.inEp & 0x7F) == epnum) : (c.outEp == epnum)) return static_cast<int>(i);
  }
  return -1;
}

// ---- mass storage: bulk-only transport ----

enum class Bot : uint8_t { Idle, DataOut, DataIn, LastDataIn, Status, Stalled, Error };
struct Cbw {
  uint32_t signature, tag, dataLength;
  uint8_t flags, lun, cbLength;
  uint8_t cb[16];
};
struct Msc {
  // Decides how the next finished transfer is read: Idle expects a CBW, DataOut a block to write,
  // DataIn sends another block, LastDataIn sends the CSW and Status arms the next CBW. Stalled
  // waits for the host to clear the halt, Error for a transport reset.
  Bot state = Bot::Idle;
  Cbw cbw{};
  uint8_t cbwRaw[32];
  uint8_t csw[13];
  uint8_t status = 0;   // CSW status of the command in hand
  // Bytes of the host's announced length not yet moved; the CSW reports what is left.
  uint32_t residue = 0;
  uint8_t senseKey = 0, asc = 0;
  uint32_t lba = 0, blocks = 0;  // READ/WRITE in progress
  uint32_t blockCount = 0;
  uint16_t blockSize = 0;
  uint8_t data[MSC_MEDIA_PACKET];
};
Msc msc;

constexpr uint8_t kSenseNotReady = 0x02, kSenseMedium = 0x03, kSenseIllegal = 0x05;
constexpr uint8_t kAscInvalidCommand = 0x20, kAscLbaRange = 0x21, kAscInvalidField = 0x24,
                  kAscNoMedium = 0x3A, kAscWriteError = 0x0C, kAscReadError = 0x11,
                  kAscWriteProtected = 0x27;

void armCbw(USBD_HandleTypeDef* pdev) {
  // mscDataOut tells a CBW from write data by this state alone, so it must be Idle when the CBW
  // arrives.
  msc.state = Bot::Idle;
  USBD_LL_PrepareReceive(pdev, layout->mscOutEp, msc.cbwRaw, 31);
}

void sendCsw(USBD_HandleTypeDef* pdev) {
  const uint32_t sig = 0x53425355U;
  std::memcpy(msc.csw, &sig, 4);
  // The host matches the status to its command by the tag, so it goes back unchanged.
  std::memcpy(msc.csw + 4, &msc.cbw.tag, 4);
  std::memcpy(msc.csw + 8, &msc.residue, 4);
  msc.csw[12] = msc.status;
  msc.state = Bot::Status;
  USBD_LL_Transmit(pdev, layout->mscInEp, msc.csw, 13);
}

// Kept until REQUEST SENSE fetches it; the CSW itself says only that the command failed.
void sense(uint8_t key, uint8_t asc) {
  msc.senseKey = key;
  msc.asc = asc;
}

// The command failed: the host learns it from the CSW. Data it still
// expects (or still has to send) is refused with a stall first; the CSW
// goes once the host clears it.
void fail(USBD_HandleTypeDef* pdev) {
  msc.status = 1;
  // Nothing is left to refuse, so the status can go at once. Otherwise the command stays in
  // Stalled until compSetup sees the host clear the halt and calls sendCsw.
  if (msc.residue == 0) {
    sendCsw(pdev);
    return;
  }
  msc.state = Bot::Stalled;
  USBD_LL_StallEP(pdev, (msc.cbw.flags & 0x80) ? layout->mscInEp : layout->mscOutEp);
}

void sendData(USBD_HandleTypeDef* pdev, const uint8_t* d, uint32_t len) {
  // Never more than the host asked for. Sending 18 bytes to a host that expects 36 leaves a
  // residue of 18 for the CSW.
  if (len > msc.residue) len = msc.residue;
  // Several replies are local arrays in scsiCommand, gone before the controller reads them, so
  // they are copied to lasting storage.
  if (d != msc.data) std::memcpy(msc.data, d, len);
  msc.residue -= len;
  msc.state = Bot::LastDataIn;
  USBD_LL_Transmit(pdev, layout->mscInEp, msc.data, len);
}

// Reads one block, advances and sends it; mscDataIn calls again when it has gone. Three blocks
// pass through DataIn, DataIn and LastDataIn, after which the CSW follows.
bool readBlock(USBD_HandleTypeDef* pdev) {
  if (storage->Read(msc.cbw.lun, msc.data, msc.lba, 1) != 0) {
    sense(kSenseMedium, kAscReadError);
    fail(pdev);
    return false;
  }
  ++msc.lba;
  --msc.blocks;
  msc.residue -= msc.blockSize;
  msc.state = msc.blocks == 0 ? Bot::LastDataIn : Bot::DataIn;
  USBD_LL_Transmit(pdev, layout->mscInEp, msc.data, msc.blockSize);
  return true;
}

// READ(10) and WRITE(10): the range and the host's length must agree.
bool transferRange(USBD_HandleTypeDef* pdev, bool write) {
  const uint8_t* cb = msc.cbw.cb;
  // SCSI numbers are big-endian: bytes 00 00 01 02 are block 258.
  msc.lba = (uint32_t{cb[2]} << 24) | (uint32_t{cb[3]} << 16) | (uint32_t{cb[4]} << 8) | cb[5];
  msc.blocks = (uint32_t{cb[7]} << 8) | cb[8];
  const bool dirOk = write ? (msc.cbw.flags & 0x80) == 0 : (msc.cbw.flags & 0x80) != 0;
  if (storage->IsReady(msc.cbw.lun) != 0) {
    sense(kSenseNotReady, kAscNoMedium);
  } else if (write && storage->IsWriteProtected(msc.cbw.lun) != 0) {
    sense(0x07, kAscWriteProtected);
  } else if (msc.lba >= msc.blockCount || msc.blocks > msc.blockCount - msc.lba) {
    // The start is checked first so that blockCount - lba cannot wrap, and subtracting avoids an
    // overflow in lba + blocks. With 1000 blocks and lba 998, two blocks pass and three are
    // refused.
    sense(kSenseIllegal, kAscLbaRange);
  } else if (!dirOk || msc.cbw.dataLength != msc.blocks * msc.blockSize) {
    // The command and the CBW must name the same amount: 4 blocks of 512 bytes need a dataLength
    // of 2048.
    sense(kSenseIllegal, kAscInvalidField);
  } else {
    return true;
  }
  fail(pdev);
  return false;
}

// A case that has started a reply, a data stage or a failure returns; a break leads to the
// illegal-request answer at the end.
void scsiCommand(USBD_HandleTypeDef* pdev) {
  const uint8_t* cb = msc.cbw.cb;
  msc.status = 0;
  msc.residue = msc.cbw.dataLength;
  uint32_t n = 0;
  switch (cb[0]) {
    case 0x00:  // TEST UNIT READY
      if (storage->IsReady(msc.cbw.lun) != 0) {
        sense(kSenseNotReady, kAscNoMedium);
        fail(pdev);
      } else {
        sendCsw(pdev);
      }
      return;
    case 0x03: {  // REQUEST SENSE
      uint8_t r[18] = {0x70, 0, msc.senseKey, 0, 0, 0, 0, 10, 0, 0, 0, 0, msc.asc, 0, 0, 0, 0, 0};
      sense(0, 0);
      n = cb[4] < sizeof r ? cb[4] : sizeof r;
      sendData(pdev, r, n);
      return;
    }
    case 0x12:  // INQUIRY
      if (cb[1] & 0x01) {  // vital product data: only the list of pages
        const uint8_t pages[] = {0x00, 0x00, 0x00, 0x01, 0x00};
        // Other pages are refused by the code after the switch, which gives INQUIRY an invalid
        // field and not an invalid command.
        if (cb[2] != 0) break;
        sendData(pdev, pages, sizeof pages);
        return;
      }
      n = (uint32_t{cb[3]} << 8) | cb[4];
      if (n > STANDARD_INQUIRY_DATA_LEN) n = STANDARD_INQUIRY_DATA_LEN;
      sendData(pdev, reinterpret_cast<const uint8_t*>(storage->pInquiry), n);
      return;
    case 0x1A:    // MODE SENSE(6)
    case 0x5A: {  // MODE SENSE(10)
      const uint8_t wp = storage->IsWriteProtected(msc.cbw.lun) != 0 ? 0x80 : 0;
      if (cb[0] == 0x1A) {
        // The leading length leaves itself out, 3 of 4 bytes here and 6 of 8 in the 10-byte form,
        // whose length field is two bytes wide.
        const uint8_t r[4] = {3, 0, wp, 0};
        sendData(pdev, r, cb[4] < 4 ? cb[4] : 4);
      } else {
        const uint8_t r[8] = {0, 6, 0, wp, 0, 0, 0, 0};
        const uint32_t alloc = (uint32_t{cb[7]} << 8) | cb[8];
        sendData(pdev, r, alloc < 8 ? alloc : 8);
      }
      return;
    }
    case 0x1B:  // START STOP UNIT
    case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
    case 0x35:  // SYNCHRONIZE CACHE(10)
      sendCsw(pdev);
      return;
    case 0x23: {  // READ FORMAT CAPACITIES
      const uint32_t b = msc.blockCount;
      const uint8_t r[12] = {0, 0, 0, 8, static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16),
                             static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b), 0x02, 0,
                             HIBYTE(msc.blockSize), LOBYTE(msc.blockSize)};
      const uint32_t alloc = (uint32_t{cb[7]} << 8) | cb[8];
      sendData(pdev, r, alloc < 12 ? alloc : 12);
      return;
    }
    case 0x25: {  // READ CAPACITY(10)
      if (storage->IsReady(msc.cbw.lun) != 0) {
        sense(kSenseNotReady, kAscNoMedium);
        fail(pdev);
        return;
      }
      // The host wants the last block number, not the count: 1000 blocks answer 999, sent as 00 00
      // 03 E7.
      const uint32_t last = msc.blockCount - 1;
      const uint8_t r[8] = {static_cast<uint8_t>(last >> 24), static_cast<uint8_t>(last >> 16),
                            static_cast<uint8_t>(last >> 8), static_cast<uint8_t>(last), 0, 0,
                            HIBYTE(msc.blockSize), LOBYTE(msc.blockSize)};
      sendData(pdev, r, 8);
      return;
    }
    case 0x28:  // READ(10)
      // transferRange has already answered the failure, so nothing more may be sent here.
      if (!transferRange(pdev, false)) return;
      if (msc.blocks == 0) {
        sendCsw(pdev);
        return;
      }
      readBlock(pdev);
      return;
    case 0x2A:  // WRITE(10)
      if (!transferRange(pdev, true)) return;
      if (msc.blocks == 0) {
        sendCsw(pdev);
        return;
      }
      // mscDataOut takes over from here, one block per arrival, and sends the CSW after the last.
      msc.state = Bot::DataOut;
      USBD_LL_PrepareReceive(pdev, layout->mscOutEp, msc.data, msc.blockSize);
      return;
    case 0x2F:  // VERIFY(10): the medium is what it is
      sendCsw(pdev);
      return;
    default:
      break;
  }
  sense(kSenseIllegal, cb[0] == 0x12 ? kAscInvalidField : kAscInvalidCommand);
  fail(pdev);
}

void mscDataOut(USBD_HandleTypeDef* pdev) {
  const uint32_t len = USBD_LL_GetRxDataSize(pdev, layout->mscOutEp);
  if (msc.state == Bot::Idle) {
    std::memcpy(&msc.cbw.signature, msc.cbwRaw, 4);
    std::memcpy(&msc.cbw.tag, msc.cbwRaw + 4, 4);
    std::memcpy(&msc.cbw.dataLength, msc.cbwRaw + 8, 4);
    msc.cbw.flags = msc.cbwRaw[12];
    msc.cbw.lun = msc.cbwRaw[13] & 0x0F;
    msc.cbw.cbLength = msc.cbwRaw[14] & 0x1F;
    std::memset(msc.cbw.cb, 0, sizeof msc.cbw.cb);
    std::memcpy(msc.cbw.cb, msc.cbwRaw + 15, 16);
    // A valid block is exactly 31 bytes, names an existing unit and carries 1 to 16 command bytes.
    if (len != 31 || msc.cbw.signature != 0x43425355U ||
        msc.cbw.lun > static_cast<uint8_t>(storage->GetMaxLun()) || msc.cbw.cbLength < 1 ||
        msc.cbw.cbLength > 16) {
      // Not a command block: both pipes stall until the host resets the
      // transport.
      msc.state = Bot::Error;
      USBD_LL_StallEP(pdev, layout->mscInEp);
      USBD_LL_StallEP(pdev, layout->mscOutEp);
      return;
    }
    scsiCommand(pdev);
    return;
  }
  if (msc.state != Bot::DataOut) return;
  if (len != msc.blockSize) {
    sense(kSenseIllegal, kAscInvalidField);
    fail(pdev);
    return;
  }
  if (storage->Write(msc.cbw.lun, msc.data, msc.lba, 1) != 0) {
    // The block did arrive even though storing it failed. On a 1024-byte write, failing at the
    // first block leaves 512 and stalls, failing at the second leaves 0 and sends the CSW
    // directly.
    msc.residue -= len;
    sense(kSenseMedium, kAscWriteError);
    fail(pdev);
    return;
  }
  ++msc.lba;
  --msc.blocks;
  msc.residue -= len;
  if (msc.blocks == 0) {
    sendCsw(pdev);
  } else {
    // Armed only after Write has returned, because the next block lands in the same buffer.
    USBD_LL_PrepareReceive(pdev, layout->mscOutEp, msc.data, msc.blockSize);
  }
}

void mscDataIn(USBD_HandleTypeDef* pdev) {
  switch (msc.state) {
    case Bot::DataIn:
      readBlock(pdev);
      break;
    case Bot::LastDataIn:
      sendCsw(pdev);
      break;
    case Bot::Status:
      armCbw(pdev);
      break;
    default:
      break;
  }
}

void mscInit(USBD_HandleTypeDef* pdev) {
  USBD_LL_OpenEP(pdev, layout->mscInEp, USBD_EP_TYPE_BULK, MSC_MAX_FS_PACKET);
  USBD_LL_OpenEP(pdev, layout->mscOutEp, USBD_EP_TYPE_BULK, MSC_MAX_FS_PACKET);
  msc.senseKey = msc.asc = 0;
  storage->Init(0);
  // Zeroed first so that a storage that reports nothing leaves 0 blocks, and READ and WRITE then
  // fail the range check.
  msc.blockCount = 0;
  msc.blockSize = 0;
  storage->GetCapacity(0, &msc.blockCount, &msc.blockSize);
  // The block must fit msc.data; a size of 0 or one too large falls back to 512.
  if (msc.blockSize == 0 || msc.blockSize > MSC_MEDIA_PACKET) msc.blockSize = 512;
  armCbw(pdev);
}

// ---- CDC ACM ----

void cdcInit(USBD_HandleTypeDef* pdev, uint8_t ch) {
  const auto& c = layout->cdc[ch];
  USBD_LL_OpenEP(pdev, c.inEp, USBD_EP_TYPE_BULK, CDC_DATA_FS_MAX_PACKET_SIZE);
  USBD_LL_OpenEP(pdev, c.outEp, USBD_EP_TYPE_BULK, CDC_DATA_FS_MAX_PACKET_SIZE);
  USBD_LL_OpenEP(pdev, c.cmdEp, USBD_EP_TYPE_INTR, CDC_CMD_PACKET_SIZE);
  cdc[ch].TxState = 0;
  cdc[ch].RxState = 0;
  // The firmware's Init has to supply the buffer through USBD_CDC_SetRxBuffer. Without one the OUT
  // endpoint stays unarmed and the host's data waits.
  cdc[ch].RxBuffer = nullptr;
  if (cdcFops) cdcFops->Init(ch);
  if (cdc[ch].RxBuffer)
    USBD_LL_PrepareReceive(pdev, c.outEp, cdc[ch].RxBuffer, CDC_DATA_FS_MAX_PACKET_SIZE);
}

void cdcDeInit(USBD_HandleTypeDef* pdev, uint8_t ch) {
  const auto& c = layout->cdc[ch];
  USBD_LL_CloseEP(pdev, c.inEp);
  USBD_LL_CloseEP(pdev, c.outEp);
  USBD_LL_CloseEP(pdev, c.cmdEp);
  // A transmission cut off by the close may never report completion, so the busy flag is dropped
  // by hand.
  cdc[ch].TxState = 0;
  if (cdcFops) cdcFops->DeInit(ch);
}

uint8_t pendingCdcCmd = 0xFF;
uint8_t pendingCdcCh = 0;
uint8_t cdcReq[8];

// Answers standard requests here and hands class requests to the firmware's Control: at once
// without data, before the reply for a device-to-host one, and after the data stage, from
// compEp0RxReady, for the other direction.
uint8_t cdcSetup(USBD_HandleTypeDef* pdev, USBD_SetupReqTypedef* req, uint8_t ch) {
  if ((req->bmRequest & USB_REQ_TYPE_MASK) != USB_REQ_TYPE_CLASS) {
    if (req->bRequest == USB_REQ_GET_INTERFACE) {
      // Each interface has just alternate setting 0, so that is the answer and the only one
      // SET_INTERFACE accepts.
      pdev->ep0_buf[0] = 0;
      USBD_CtlSendData(pdev, pdev->ep0_buf, 1);
      return USBD_OK;
    }
    if (req->bRequest == USB_REQ_SET_INTERFACE && req->wValue == 0) return USBD_OK;
    USBD_CtlError(pdev, req);
    return USBD_FAIL;
  }
  if (req->wLength == 0) {
    if (cdcFops) cdcFops->Control(ch, req->bRequest, nullptr, 0);
    return USBD_OK;
  }
  const uint16_t len = req->wLength < sizeof cdcReq ? req->wLength : sizeof cdcReq;
  if (req->bmRequest & 0x80) {
    // The stored line coding goes in first, so Control may leave it or overwrite it before it is
    // sent.
    if (req->bRequest == CDC_GET_LINE_CODING) std::memcpy(cdcReq, cdc[ch].lineCoding, 7);
    if (cdcFops) cdcFops->Control(ch, req->bRequest, cdcReq, len);
    USBD_CtlSendData(pdev, cdcReq, len);
  } else {
    // The data is not here yet, so the command and channel are remembered for compEp0RxReady.
    pendingCdcCmd = req->bRequest;
    pendingCdcCh = ch;
    USBD_CtlPrepareRx(pdev, cdcReq, len);
  }
  return USBD_OK;
}

// ---- the class ----

uint8_t compInit(USBD_HandleTypeDef* pdev, uint8_t) {
  // USBD_COMPOSITE_Mount_Class and USBD_MSC_RegisterStorage must both have run before the host
  // configures the device.
  if (layout == nullptr || storage == nullptr) return USBD_FAIL;
  mscInit(pdev);
  for (uint8_t i = 0; i < USBD_CDC_ACM_COUNT; ++i) cdcInit(pdev, i);
  return USBD_OK;
}

uint8_t compDeInit(USBD_HandleTypeDef* pdev, uint8_t) {
  if (layout == nullptr) return USBD_OK;
  USBD_LL_CloseEP(pdev, layout->mscInEp);
  USBD_LL_CloseEP(pdev, layout->mscOutEp);
  msc.state = Bot::Idle;
  for (uint8_t i = 0; i < USBD_CDC_ACM_COUNT; ++i) cdcDeInit(pdev, i);
  return USBD_OK;
}

uint8_t compSetup(USBD_HandleTypeDef* pdev, USBD_SetupReqTypedef* req) {
  if ((req->bmRequest & USB_REQ_RECIPIENT_MASK) == USB_REQ_RECIPIENT_ENDPOINT) {
    // CLEAR_FEATURE(HALT) on a mass-storage pipe: the CSW of a failed
    // command goes now; after an invalid CBW only a reset recovers.
    const uint8_t ep = LOBYTE(req->wIndex);
    if ((ep == layout->mscInEp || ep == layout->mscOutEp) && msc.state == Bot::Stalled)
      sendCsw(pdev);
    else if (msc.state == Bot::Error)
      USBD_LL_StallEP(pdev, ep);
    return USBD_OK;
  }
  const uint8_t itf = LOBYTE(req->wIndex);
  if (itf == layout->mscInterface) {
    if ((req->bmRequest & USB_REQ_TYPE_MASK) == USB_REQ_TYPE_CLASS) {
      if (req->bRequest == 0xFE && req->wLength == 1 && (req->bmRequest & 0x80)) {
        // The highest unit number, not the count: a single unit answers 0.
        pdev->ep0_buf[0] = static_cast<uint8_t>(storage->GetMaxLun());
        USBD_CtlSendData(pdev, pdev->ep0_buf, 1);
        return USBD_OK;
      }
      if (req->bRequest == 0xFF && req->wLength == 0 && !(req->bmRequest & 0x80)) {
        // Bulk-only mass storage reset: ready for the next CBW.
        USBD_LL_ClearStallEP(pdev, layout->mscInEp);
        USBD_LL_ClearStallEP(pdev, layout->mscOutEp);
        USBD_LL_FlushEP(pdev, layout->mscInEp);
        armCbw(pdev);
        return USBD_OK;
      }
    }
    USBD_CtlError(pdev, req);
    return USBD_FAIL;
  }
  const int ch = cdcOfInterface(itf);
  if (ch < 0) {
    USBD_CtlError(pdev, req);
    return USBD_FAIL;
  }
  return cdcSetup(pdev, req, static_cast<uint8_t>(ch));
}

uint8_t compEp0RxReady(USBD_HandleTypeDef*) {
  if (pendingCdcCmd != 0xFF && cdcFops) {
    if (pendingCdcCmd == CDC_SET_LINE_CODING) std::memcpy(cdc[pendingCdcCh].lineCoding, cdcReq, 7);
    cdcFops->Control(pendingCdcCh, pendingCdcCmd, cdcReq, 7);
  }
  // Cleared so that a later control transfer does not run the same command again.
  pendingCdcCmd = 0xFF;
  return USBD_OK;
}

uint8_t compDataIn(USBD_HandleTypeDef* pdev, uint8_t epnum) {
  if (epnum == (layout->mscInEp & 0x7F)) {
    mscDataIn(pdev);
    return USBD_OK;
  }
  const int ch = cdcOfEp(epnum, true);
  if (ch < 0) return USBD_OK;
  USBD_CDC_ACM_HandleTypeDef& h = cdc[ch];
  // Cleared before the callback, so TransmitCplt can call USBD_CDC_TransmitPacket without getting
  // USBD_BUSY.
  h.TxState = 0;
  if (cdcFops) cdcFops->TransmitCplt(static_cast<uint8_t>(ch), h.TxBuffer, &h.TxLength, epnum);
  return USBD_OK;
}

uint8_t compDataOut(USBD_HandleTypeDef* pdev, uint8_t epnum) {
  if (epnum == layout->mscOutEp) {
    mscDataOut(pdev);
    return USBD_OK;
  }
  const int ch = cdcOfEp(epnum, false);
  if (ch < 0) return USBD_OK;
  USBD_CDC_ACM_HandleTypeDef& h = cdc[ch];
  h.RxLength = USBD_LL_GetRxDataSize(pdev, epnum);
  // The endpoint is not armed again here; further data waits until the firmware calls
  // USBD_CDC_ReceivePacket.
  if (cdcFops) cdcFops->Receive(static_cast<uint8_t>(ch), h.RxBuffer, &h.RxLength);
  return USBD_OK;
}

uint8_t* compConfig(uint16_t* length) {
  *length = configLen;
  return configDesc;
}

uint8_t* compUsrStr(USBD_HandleTypeDef*, uint8_t index, uint16_t* length) {
  *length = 0;
  if (layout == nullptr) return nullptr;
  char text[40];
  if (index == layout->mscString) {
    std::snprintf(text, sizeof text, "%s", layout->mscName);
  } else {
    int ch = -1;
    for (unsigned i = 0; i < USBD_CDC_ACM_COUNT; ++i)
      if (layout->cdc[i].string == index) ch = static_cast<int>(i);
    if (ch < 0) return nullptr;
    // cdcName serves as the format string and must hold one int conversion for the channel; the
    // result is cut to 39 characters.
    std::snprintf(text, sizeof text, layout->cdcName, ch);
  }
  USBD_GetString(reinterpret_cast<const uint8_t*>(text), strBuf, length);
  return strBuf;
}

}  // namespace

USBD_ClassTypeDef USBD_COMPOSITE = {
    compInit, compDeInit, compSetup, compEp0RxReady, compDataIn, compDataOut, compConfig, compUsrStr,
};

void USBD_COMPOSITE_Mount_Class(const USBD_CompositeLayout* l) {
  // The layout is kept by pointer and read on later requests, so it must stay alive as long as the
  // class is in use.
  layout = l;
  build(l);
  for (auto& c : cdc) {
    c = USBD_CDC_ACM_HandleTypeDef{};
    const uint8_t def[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};  // 115200 8N1
    std::memcpy(c.lineCoding, def, 7);
  }
  msc.state = Bot::Idle;
}

const uint8_t* USBD_COMPOSITE_ConfigDescriptor(uint16_t* len) {
  *len = configLen;
  return configDesc;
}

uint8_t USBD_CDC_ACM_RegisterInterface(USBD_HandleTypeDef*, USBD_CDC_ACM_ItfTypeDef* fops) {
  if (fops == nullptr) return USBD_FAIL;
  cdcFops = fops;
  return USBD_OK;
}

uint8_t USBD_CDC_SetTxBuffer(uint8_t ch, USBD_HandleTypeDef*, uint8_t* pbuff, uint32_t length) {
  if (ch >= USBD_CDC_ACM_COUNT) return USBD_FAIL;
  // Only the pointer is stored, so the bytes must stay unchanged until TransmitCplt.
  cdc[ch].TxBuffer = pbuff;
  cdc[ch].TxLength = length;
  return USBD_OK;
}

uint8_t USBD_CDC_SetRxBuffer(uint8_t ch, USBD_HandleTypeDef*, uint8_t* pbuff) {
  if (ch >= USBD_CDC_ACM_COUNT) return USBD_FAIL;
  cdc[ch].RxBuffer = pbuff;
  return USBD_OK;
}

uint8_t USBD_CDC_TransmitPacket(uint8_t ch, USBD_HandleTypeDef* pdev) {
  if (ch >= USBD_CDC_ACM_COUNT || layout == nullptr) return USBD_FAIL;
  if (pdev->dev_state != USBD_STATE_CONFIGURED) return USBD_FAIL;
  if (cdc[ch].TxState != 0) return USBD_BUSY;
  // Set before the transfer starts and cleared in compDataIn, so a channel has one transmission in
  // flight; a caller that gets USBD_BUSY has to try again.
  cdc[ch].TxState = 1;
  USBD_LL_Transmit(pdev, layout->cdc[ch].inEp, cdc[ch].TxBuffer, cdc[ch].TxLength);
  return USBD_OK;
}

uint8_t USBD_CDC_ReceivePacket(uint8_t ch, USBD_HandleTypeDef* pdev) {
  if (ch >= USBD_CDC_ACM_COUNT || layout == nullptr || cdc[ch].RxBuffer == nullptr) return USBD_FAIL;
  if (pdev->dev_state != USBD_STATE_CONFIGURED) return USBD_FAIL;
  // Arms the channel for one more arrival of up to CDC_DATA_FS_MAX_PACKET_SIZE bytes, so RxBuffer
  // must hold that many.
  USBD_LL_PrepareReceive(pdev, layout->cdc[ch].outEp, cdc[ch].RxBuffer,
                         CDC_DATA_FS_MAX_PACKET_SIZE);
  return USBD_OK;
}

USBD_CDC_ACM_HandleTypeDef* USBD_CDC_Handle(uint8_t ch) {
  return ch < USBD_CDC_ACM_COUNT ? &cdc[ch] : nullptr;
}

uint8_t USBD_MSC_RegisterStorage(USBD_HandleTypeDef*, USBD_StorageTypeDef* fops) {
  if (fops == nullptr) return USBD_FAIL;
  storage = fops;
  return USBD_OK;
}
