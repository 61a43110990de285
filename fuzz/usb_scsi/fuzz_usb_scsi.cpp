// The device library's mass-storage path: SETUP packets, command blocks and
// data stages in any order and shape, through the core's event entries, on a
// RAM disk of the terminal's geometry. Each transfer the library starts
// completes at once; after every input a well-formed INQUIRY and READ(10)
// still get their data and a good CSW (after a bulk-only reset when the
// input left the transport in error, and a new configuration when it left
// the device unconfigured).
//
// Input: records of a kind byte (0: SETUP, 1: mass-storage OUT data, 2: a
// CDC OUT packet, 3: a bus reset) and a length byte, then that many bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "usbd_composite.h"
#include "usbd_core.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

USBD_HandleTypeDef dev;
struct Ep {
  uint8_t* buf = nullptr;
  uint32_t len = 0, got = 0;
  bool armed = false, stalled = false;
};
Ep outEp[16];
std::deque<std::pair<uint8_t, std::string>> inDone;  // IN transfers that went
std::string mscIn;

constexpr uint32_t kBlocks = 1024, kBlockSize = 4096;
std::vector<uint8_t> disk(kBlocks * kBlockSize);
int8_t inquiry[36] = {0, static_cast<int8_t>(0x80), 2, 2, 31};

int8_t stInit(uint8_t) { return 0; }
int8_t stCap(uint8_t, uint32_t* n, uint16_t* s) {
  *n = kBlocks;
  *s = kBlockSize;
  return 0;
}
int8_t stZero(uint8_t) { return 0; }
int8_t stRead(uint8_t, uint8_t* buf, uint32_t blk, uint16_t n) {
  require(blk + n <= kBlocks);
  std::memcpy(buf, disk.data() + blk * kBlockSize, n * kBlockSize);
  return 0;
}
int8_t stWrite(uint8_t, uint8_t* buf, uint32_t blk, uint16_t n) {
  require(blk + n <= kBlocks);
  std::memcpy(disk.data() + blk * kBlockSize, buf, n * kBlockSize);
  return 0;
}
int8_t stMaxLun() { return 0; }
USBD_StorageTypeDef storage = {stInit, stCap, stZero, stZero, stRead, stWrite, stMaxLun, inquiry};

uint8_t rx[2][64];
int8_t cdcInit(uint8_t ch) {
  USBD_CDC_SetRxBuffer(ch, &dev, rx[ch]);
  return 0;
}
int8_t cdcOk(uint8_t) { return 0; }
int8_t cdcControl(uint8_t, uint8_t, uint8_t*, uint16_t) { return 0; }
int8_t cdcReceive(uint8_t ch, uint8_t*, uint32_t*) {
  USBD_CDC_ReceivePacket(ch, &dev);
  return 0;
}
int8_t cdcCplt(uint8_t, uint8_t*, uint32_t*, uint8_t) { return 0; }
USBD_CDC_ACM_ItfTypeDef cdc = {cdcInit, cdcOk, cdcControl, cdcReceive, cdcCplt};

const USBD_CompositeLayout kLayout = {
    0, 0x81, 0x01, 6,
    {{1, 2, 0x83, 0x82, 0x02, 7}, {3, 4, 0x86, 0x84, 0x03, 8}},
    1, 500, "MSC", "CDC%d"};

uint8_t* desc(USBD_SpeedTypeDef, uint16_t* len) {
  static uint8_t d[18] = {18, 1};
  *len = sizeof d;
  return d;
}
USBD_DescriptorsTypeDef descs = {desc, desc, desc, desc, desc, desc, desc};

// Delivers what the library started: IN transfers complete, armed OUT
// endpoints take the next host data.
void drain() {
  for (int guard = 0; guard < 10000 && !inDone.empty(); ++guard) {
    auto [ep, data] = inDone.front();
    inDone.pop_front();
    if (ep == 0x81) mscIn += data;
    USBD_LL_DataInStage(&dev, ep & 0x7F, nullptr);
  }
}

void setup(const uint8_t* p) {
  uint8_t s[8];
  std::memcpy(s, p, 8);
  outEp[0] = Ep{};
  USBD_LL_SetupStage(&dev, s);
  drain();
}

void out(uint8_t ep, const uint8_t* p, uint32_t n) {
  Ep& e = outEp[ep];
  if (!e.armed || e.stalled) return;  // NAK or STALL: the host's data is refused
  e.armed = false;
  const uint32_t take = n < e.len ? n : e.len;
  if (e.buf && take) std::memcpy(e.buf, p, take);
  e.got = take;
  USBD_LL_DataOutStage(&dev, ep, e.buf);
  drain();
}

void bootOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  USBD_COMPOSITE_Mount_Class(&kLayout);
  require(USBD_Init(&dev, &descs, 0) == USBD_OK);
  USBD_RegisterClass(&dev, &USBD_COMPOSITE);
  USBD_CDC_ACM_RegisterInterface(&dev, &cdc);
  USBD_MSC_RegisterStorage(&dev, &storage);
}

void configure() {
  USBD_LL_Reset(&dev);
  const uint8_t addr[8] = {0x00, 0x05, 5, 0, 0, 0, 0, 0};
  setup(addr);
  const uint8_t cfg[8] = {0x00, 0x09, 1, 0, 0, 0, 0, 0};
  setup(cfg);
  require(dev.dev_state == USBD_STATE_CONFIGURED);
}

std::string cbw(uint32_t tag, uint32_t len, uint8_t flags, std::string cb) {
  std::string c(31, '\0');
  const uint32_t sig = 0x43425355U;
  std::memcpy(&c[0], &sig, 4);
  std::memcpy(&c[4], &tag, 4);
  std::memcpy(&c[8], &len, 4);
  c[12] = static_cast<char>(flags);
  c[14] = static_cast<char>(cb.size());
  c.replace(15, cb.size(), cb);
  return c;
}

// A command with data in: its data, then a good CSW with its tag.
void probe(uint32_t tag, uint32_t len, std::string cb) {
  mscIn.clear();
  const std::string c = cbw(tag, len, 0x80, std::move(cb));
  out(0x01, reinterpret_cast<const uint8_t*>(c.data()), 31);
  require(mscIn.size() == len + 13);
  uint32_t sig = 0, t = 0;
  std::memcpy(&sig, &mscIn[len], 4);
  std::memcpy(&t, &mscIn[len + 4], 4);
  require(sig == 0x53425355U && t == tag && mscIn[len + 12] == 0);
}

}  // namespace

USBD_StatusTypeDef USBD_LL_Init(USBD_HandleTypeDef*) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_DeInit(USBD_HandleTypeDef*) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_Start(USBD_HandleTypeDef*) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_Stop(USBD_HandleTypeDef*) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_OpenEP(USBD_HandleTypeDef*, uint8_t, uint8_t, uint16_t) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_CloseEP(USBD_HandleTypeDef*, uint8_t ep) {
  if (!(ep & 0x80)) outEp[ep & 0x0F].armed = false;
  return USBD_OK;
}
USBD_StatusTypeDef USBD_LL_FlushEP(USBD_HandleTypeDef*, uint8_t) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_StallEP(USBD_HandleTypeDef*, uint8_t ep) {
  if (!(ep & 0x80)) outEp[ep & 0x0F].stalled = true;
  return USBD_OK;
}
USBD_StatusTypeDef USBD_LL_ClearStallEP(USBD_HandleTypeDef*, uint8_t ep) {
  if (!(ep & 0x80)) outEp[ep & 0x0F].stalled = false;
  return USBD_OK;
}
USBD_StatusTypeDef USBD_LL_SetUSBAddress(USBD_HandleTypeDef*, uint8_t) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_Transmit(USBD_HandleTypeDef*, uint8_t ep, uint8_t* buf, uint32_t n) {
  require(n <= 4096 + 64);
  inDone.emplace_back(static_cast<uint8_t>(ep | 0x80),
                      n ? std::string(reinterpret_cast<const char*>(buf), n) : std::string());
  return USBD_OK;
}
USBD_StatusTypeDef USBD_LL_PrepareReceive(USBD_HandleTypeDef*, uint8_t ep, uint8_t* buf, uint32_t n) {
  Ep& e = outEp[ep & 0x0F];
  e.buf = buf;
  e.len = n;
  e.armed = true;
  return USBD_OK;
}
uint32_t USBD_LL_GetRxDataSize(USBD_HandleTypeDef*, uint8_t ep) { return outEp[ep & 0x0F].got; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bootOnce();
  configure();
  static uint8_t buf[4096];
  for (std::size_t at = 0; at + 2 <= size;) {
    const uint8_t kind = data[at] & 3;
    // Lengths up to 4 KiB: the second byte in units of 16 for mass-storage data.
    std::size_t n = data[at + 1];
    if (kind == 1 && n > 64) n = (n - 64) * 16;
    at += 2;
    if (n > size - at) n = size - at;
    if (n > sizeof buf) n = sizeof buf;
    std::memcpy(buf, data + at, n);
    at += n;
    switch (kind) {
      case 0:
        if (n >= 8) setup(buf);
        break;
      case 1:
        out(0x01, buf, static_cast<uint32_t>(n));
        break;
      case 2:
        out(0x02, buf, static_cast<uint32_t>(n < 64 ? n : 64));
        break;
      default:
        configure();
        break;
    }
  }
  // Whatever state the input left (a host may have unconfigured the device:
  // it configures it again): a bulk-only reset and clearing both halts, then
  // the transport works.
  if (dev.dev_state != USBD_STATE_CONFIGURED) configure();
  const uint8_t reset[8] = {0x21, 0xFF, 0, 0, 0, 0, 0, 0};
  setup(reset);
  for (uint8_t ep : {0x81, 0x01}) {
    const uint8_t clear[8] = {0x02, 0x01, 0, 0, ep, 0, 0, 0};
    setup(clear);
  }
  probe(0x1111, 36, std::string{'\x12', 0, 0, 0, 36, 0});
  probe(0x2222, 4096, std::string{'\x28', 0, 0, 0, 3, static_cast<char>(0xFF), 0, 0, 1, 0});
  return 0;
}
