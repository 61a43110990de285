// The USB OTG FS device controller stand-in: endpoints, transfers and the
// core's interrupt, on the board side of the USB link (usb_sim.h).
#include "stm32l4xx_hal_pcd.h"

#include <array>
#include <cstring>
#include <deque>

#include "rtos_sim.h"
#include "usb_sim.h"

namespace {

using rtos_sim::Time;

enum class Ev : std::uint8_t { Setup, DataOut, DataIn, Reset, Disconnect };
struct Event {
  Ev ev;
  std::uint8_t ep;
};

// A transfer needs both started from the firmware and polled from the host, in either order; onBus
// marks that its completion is already scheduled.
struct InEp {
  bool polled = false;   // the host takes this endpoint's packets
  bool started = false;  // a transfer waits for its packets to go
  bool onBus = false;    // its packets are going
};
// The mirror of InEp: the firmware arms a buffer, the host brings data, and delivery starts when
// both are there.
struct OutEp {
  bool armed = false;
  bool hasData = false;  // a host transfer waits (the host NAKed meanwhile)
  std::string data;
};

struct Controller {
  PCD_HandleTypeDef* h = nullptr;
  bool started = false;
  bool vbus = false;
  bool globalInt = true;
  bool connected = false;  // the pull-up shown to the host
  // A scheduled completion carries the value it started under and does nothing if this has moved
  // since, because scheduled work is not cancelled.
  std::uint64_t epoch = 0;  // moves at each bus reset and disconnect
  std::deque<Event> events;
  std::array<InEp, 16> in{};
  std::array<OutEp, 16> out{};
  std::uint64_t busyUs = 0;
};
Controller ctl;
usb_sim::Sink sink;

void toHost(const usb_sim::Msg& m) {
  if (sink) sink(usb_sim::encode(m));
}

// The event is queued even while the interrupt is off; HAL_PCD_SIM_SetGlobalInt pends the
// interrupt later, so the event waits instead of being lost.
void raise(Ev ev, std::uint8_t ep) {
  ctl.events.push_back(Event{ev, ep});
  if (ctl.globalInt) NVIC_SetPendingIRQ(OTG_FS_IRQn);
}

// The pull-up shows only with the controller started and VBUS present. The host hears of changes
// alone, so calling this again with nothing new sends no message.
void showConnect() {
  const bool on = ctl.started && ctl.vbus;
  if (on == ctl.connected) return;
  ctl.connected = on;
  toHost(usb_sim::make(usb_sim::Kind::Connect, 0, static_cast<std::uint8_t>(on)));
}

// Puts the endpoints back to idle but leaves open, stall and packet size as they were. Endpoint 0
// stays polled because the host takes its replies without an InPoll.
void dropTransfers() {
  ++ctl.epoch;
  for (auto& e : ctl.in) e = InEp{};
  for (auto& e : ctl.out) e = OutEp{};
  ctl.in[0].polled = true;
  if (ctl.h) {
    for (int i = 0; i < 16; ++i) {
      ctl.h->IN_ep[i].xfer_len = ctl.h->IN_ep[i].xfer_count = 0;
      ctl.h->OUT_ep[i].xfer_count = 0;
    }
  }
}

// An IN transfer goes once the host polls: its packets take their bus time,
// then the whole transfer reaches the host, read from the buffer as it is then.
void startIn(std::uint8_t n) {
  InEp& e = ctl.in[n];
  // Called both when the firmware transmits and when the host polls; the call that completes the
  // pair passes this check.
  if (!e.started || e.onBus || !e.polled || ctl.h == nullptr) return;
  e.onBus = true;
  const PCD_EPTypeDef& ep = ctl.h->IN_ep[n];
  // An endpoint with no packet size yet counts as 64, which also keeps transferUs from dividing by
  // zero. A 512-byte block is 8 packets, 416 us.
  const Time done = rtos_sim::now() + usb_sim::transferUs(ep.xfer_len, ep.maxpacket ? ep.maxpacket : 64);
  rtos_sim::scheduleIsr(done, [n, epoch = ctl.epoch] {
    if (epoch != ctl.epoch || ctl.h == nullptr) return;
    InEp& e2 = ctl.in[n];
    PCD_EPTypeDef& ep2 = ctl.h->IN_ep[n];
    usb_sim::Msg m = usb_sim::make(usb_sim::Kind::InData, static_cast<std::uint8_t>(0x80 | n));
    if (ep2.xfer_len > 0 && ep2.xfer_buff != nullptr)
      m.data.assign(reinterpret_cast<const char*>(ep2.xfer_buff), ep2.xfer_len);
    ep2.xfer_count = ep2.xfer_len;
    // Idle again before the DataIn callback runs, so the callback can transmit the next piece.
    e2.started = e2.onBus = false;
    toHost(m);
    raise(Ev::DataIn, n);
  });
}

// A host's OUT transfer goes into the armed buffer, as much as it holds.
void deliverOut(std::uint8_t n) {
  OutEp& e = ctl.out[n];
  if (!e.armed || !e.hasData || ctl.h == nullptr) return;
  e.armed = false;
  PCD_EPTypeDef& ep = ctl.h->OUT_ep[n];
  // With 100 bytes waiting and 64 armed, 64 are taken and 36 stay for the next HAL_PCD_EP_Receive.
  const std::size_t take = std::min<std::size_t>(ep.xfer_len, e.data.size());
  const Time done = rtos_sim::now() + usb_sim::transferUs(take, ep.maxpacket ? ep.maxpacket : 64);
  rtos_sim::scheduleIsr(done, [n, take, epoch = ctl.epoch] {
    if (epoch != ctl.epoch || ctl.h == nullptr) return;
    OutEp& e2 = ctl.out[n];
    PCD_EPTypeDef& ep2 = ctl.h->OUT_ep[n];
    if (take > 0 && ep2.xfer_buff != nullptr) std::memcpy(ep2.xfer_buff, e2.data.data(), take);
    ep2.xfer_count = static_cast<std::uint32_t>(take);
    e2.data.erase(0, take);
    // The host is acknowledged only when its whole transfer is consumed; clearing hasData is also
    // what lets the next OutData in.
    if (e2.data.empty()) {
      e2.hasData = false;
      toHost(usb_sim::make(usb_sim::Kind::OutAck, n, 0));
    }
    raise(Ev::DataOut, n);
  });
}

}  // namespace

namespace usb_sim {

void setSink(Sink s) {
  sink = std::move(s);
}

std::uint64_t irqBusyUs() {
  return ctl.busyUs;
}

void fromHost(std::string_view bytes) {
  const auto m = decode(bytes);
  if (!m) return;
  // Limits the index to 0 to 15, the size of the endpoint arrays, and drops the direction bit:
  // 0x81 becomes 1.
  const std::uint8_t n = m->ep & 0x0F;
  switch (m->kind) {
    case Kind::Vbus: {
      // The old level is kept so that a repeated message with VBUS off does not raise a second
      // disconnect.
      const bool was = ctl.vbus;
      ctl.vbus = m->value != 0;
      if (was && !ctl.vbus) {
        dropTransfers();
        if (ctl.started) raise(Ev::Disconnect, 0);
      }
      showConnect();
      break;
    }
    case Kind::BusReset:
      if (!ctl.connected) break;
      dropTransfers();
      if (ctl.h) ctl.h->USB_Address = 0;
      raise(Ev::Reset, 0);
      break;
    case Kind::Setup:
      if (!ctl.connected || ctl.h == nullptr || m->data.size() != 8) break;
      // A SETUP ends whatever ep 0 was doing, stall included.
      ++ctl.epoch;
      ctl.in[0] = InEp{.polled = true};
      ctl.out[0] = OutEp{};
      ctl.h->IN_ep[0].is_stall = ctl.h->OUT_ep[0].is_stall = 0;
      std::memcpy(ctl.h->Setup, m->data.data(), 8);
      raise(Ev::Setup, 0);
      break;
    case Kind::OutData:
      // Data for an endpoint that still holds an earlier transfer is dropped, so the host has to
      // wait for OutAck.
      if (!ctl.connected || ctl.out[n].hasData) break;
      ctl.out[n].hasData = true;
      ctl.out[n].data = m->data;
      deliverOut(n);
      break;
    case Kind::InPoll:
      ctl.in[n].polled = m->value != 0 || n == 0;
      startIn(n);
      break;
    case Kind::ClearStall:
      if (ctl.h) ctl.h->IN_ep[n].is_stall = ctl.h->OUT_ep[n].is_stall = 0;
      break;
    default:
      break;
  }
}

}  // namespace usb_sim

extern "C" {

HAL_StatusTypeDef HAL_PCD_Init(PCD_HandleTypeDef* hpcd) {
  if (hpcd == nullptr) return HAL_ERROR;
  ctl.h = hpcd;
  hpcd->State = HAL_PCD_STATE_BUSY;
  HAL_PCD_MspInit(hpcd);
  for (int i = 0; i < 16; ++i) {
    hpcd->IN_ep[i] = PCD_EPTypeDef{};
    hpcd->OUT_ep[i] = PCD_EPTypeDef{};
    hpcd->IN_ep[i].num = hpcd->OUT_ep[i].num = static_cast<uint8_t>(i);
    hpcd->IN_ep[i].is_in = 1;
  }
  hpcd->USB_Address = 0;
  ctl.globalInt = true;
  // Events left from before would otherwise reach the callbacks of the new session.
  ctl.events.clear();
  dropTransfers();
  // VBUS sensing on A9: the cable may be in already at power-up.
  ctl.vbus = HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_9) == GPIO_PIN_SET;
  hpcd->State = HAL_PCD_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_DeInit(PCD_HandleTypeDef* hpcd) {
  if (hpcd == nullptr) return HAL_ERROR;
  // Stopping comes before ctl.h is cleared, because HAL_PCD_Stop rejects a handle that does not
  // match it.
  HAL_PCD_Stop(hpcd);
  HAL_PCD_MspDeInit(hpcd);
  hpcd->State = HAL_PCD_STATE_RESET;
  ctl.events.clear();
  ctl.h = nullptr;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_Start(PCD_HandleTypeDef* hpcd) {
  if (hpcd != ctl.h) return HAL_ERROR;
  ctl.started = true;
  showConnect();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_Stop(PCD_HandleTypeDef* hpcd) {
  if (hpcd != ctl.h) return HAL_ERROR;
  ctl.started = false;
  dropTransfers();
  showConnect();
  return HAL_OK;
}

void HAL_PCD_SIM_SetGlobalInt(PCD_HandleTypeDef*, uint8_t on) {
  ctl.globalInt = on != 0;
  // Events raised while the interrupt was off did not pend it, so it is pended here for the
  // backlog.
  if (ctl.globalInt && !ctl.events.empty()) NVIC_SetPendingIRQ(OTG_FS_IRQn);
}

void HAL_PCD_IRQHandler(PCD_HandleTypeDef* hpcd) {
  const Time start = rtos_sim::now();
  // Checked anew for each event, since a callback may turn the interrupt off or deinitialise the
  // controller, and no further callback may run then.
  while (ctl.globalInt && !ctl.events.empty() && hpcd == ctl.h) {
    // Copied and removed before the callback runs, as that may raise further events or clear the
    // queue.
    const Event e = ctl.events.front();
    ctl.events.pop_front();
    switch (e.ev) {
      case Ev::Setup:
        HAL_PCD_SetupStageCallback(hpcd);
        break;
      case Ev::DataOut:
        HAL_PCD_DataOutStageCallback(hpcd, e.ep);
        break;
      case Ev::DataIn:
        HAL_PCD_DataInStageCallback(hpcd, e.ep);
        break;
      case Ev::Reset:
        HAL_PCD_ResetCallback(hpcd);
        break;
      case Ev::Disconnect:
        HAL_PCD_DisconnectCallback(hpcd);
        break;
    }
  }
  ctl.busyUs += rtos_sim::now() - start;
}

HAL_StatusTypeDef HAL_PCD_SetAddress(PCD_HandleTypeDef* hpcd, uint8_t address) {
  hpcd->USB_Address = address;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Open(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint16_t ep_mps,
                                  uint8_t ep_type) {
  // Bit 7 picks the direction and the low four bits the number: 0x82 is IN_ep[2], 0x02 is
  // OUT_ep[2].
  PCD_EPTypeDef& ep = (ep_addr & 0x80) ? hpcd->IN_ep[ep_addr & 0x0F] : hpcd->OUT_ep[ep_addr & 0x0F];
  ep.maxpacket = ep_mps;
  ep.type = ep_type;
  ep.open = 1;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Close(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
  const std::uint8_t n = ep_addr & 0x0F;
  if (ep_addr & 0x80) {
    hpcd->IN_ep[n].open = 0;
    ctl.in[n].started = false;
  } else {
    hpcd->OUT_ep[n].open = 0;
    ctl.out[n].armed = false;
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Receive(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint8_t* pBuf,
                                     uint32_t len) {
  const std::uint8_t n = ep_addr & 0x0F;
  PCD_EPTypeDef& ep = hpcd->OUT_ep[n];
  // Only the pointer is kept; the bytes are written when the delivery completes, so the buffer
  // must live until the DataOut callback.
  ep.xfer_buff = pBuf;
  ep.xfer_len = len;
  ep.xfer_count = 0;
  ctl.out[n].armed = true;
  deliverOut(n);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Transmit(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint8_t* pBuf,
                                      uint32_t len) {
  const std::uint8_t n = ep_addr & 0x0F;
  PCD_EPTypeDef& ep = hpcd->IN_ep[n];
  // The data is read when the transfer ends, so the buffer must stay unchanged until the DataIn
  // callback. A zero length still sends an empty InData and raises that callback.
  ep.xfer_buff = pBuf;
  ep.xfer_len = len;
  ep.xfer_count = 0;
  ctl.in[n].started = true;
  ctl.in[n].onBus = false;
  startIn(n);
  return HAL_OK;
}

// Size of the last delivery. Arming again resets it to 0, so read it before the next
// HAL_PCD_EP_Receive.
uint32_t HAL_PCD_EP_GetRxCount(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
  return hpcd->OUT_ep[ep_addr & 0x0F].xfer_count;
}

HAL_StatusTypeDef HAL_PCD_EP_SetStall(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
  const std::uint8_t n = ep_addr & 0x0F;
  // Endpoint 0 stalls in both directions whichever address is given.
  if (ep_addr & 0x80 || n == 0) hpcd->IN_ep[n].is_stall = 1;
  if (!(ep_addr & 0x80) || n == 0) {
    hpcd->OUT_ep[n].is_stall = 1;
    // The host's data waiting there is refused, not taken later.
    ctl.out[n] = OutEp{};
  }
  toHost(usb_sim::make(usb_sim::Kind::Stall, ep_addr, 0));
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_ClrStall(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
  const std::uint8_t n = ep_addr & 0x0F;
  if (ep_addr & 0x80) {
    hpcd->IN_ep[n].is_stall = 0;
  } else {
    hpcd->OUT_ep[n].is_stall = 0;
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Flush(PCD_HandleTypeDef*, uint8_t ep_addr) {
  if (ep_addr & 0x80) ctl.in[ep_addr & 0x0F].started = false;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PCDEx_SetRxFiFo(PCD_HandleTypeDef* hpcd, uint16_t size) {
  hpcd->RxFifoWords = size;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PCDEx_SetTxFiFo(PCD_HandleTypeDef* hpcd, uint8_t fifo, uint16_t size) {
  if (fifo >= 16) return HAL_ERROR;
  hpcd->TxFifoWords[fifo] = size;
  return HAL_OK;
}

// Weak empty defaults let the firmware define just the callbacks it needs; a strong definition
// replaces one at link time.
__weak void HAL_PCD_MspInit(PCD_HandleTypeDef*) {}
__weak void HAL_PCD_MspDeInit(PCD_HandleTypeDef*) {}
__weak void HAL_PCD_SetupStageCallback(PCD_HandleTypeDef*) {}
__weak void HAL_PCD_DataOutStageCallback(PCD_HandleTypeDef*, uint8_t) {}
__weak void HAL_PCD_DataInStageCallback(PCD_HandleTypeDef*, uint8_t) {}
__weak void HAL_PCD_ResetCallback(PCD_HandleTypeDef*) {}
__weak void HAL_PCD_SuspendCallback(PCD_HandleTypeDef*) {}
__weak void HAL_PCD_ResumeCallback(PCD_HandleTypeDef*) {}
__weak void HAL_PCD_ConnectCallback(PCD_HandleTypeDef*) {}
__weak void HAL_PCD_DisconnectCallback(PCD_HandleTypeDef*) {}

}  // extern "C"
