// Message queues: a ring of fixed-size items, with waiting senders and
// receivers served by priority.
#include <cstring>

#include "kernel_internal.h"

namespace rtos_kernel {
namespace {

// The write slot follows from head and count: with capacity 4, head 3 and count 2, slots 3 and 0
// are taken and the item goes to (3 + 2) % 4 = 1. Callers check for space first; on a full ring
// the slot would be the head, overwriting the oldest item.
void ringPush(QueueCb* q, const void* item) {
  const std::uint32_t slot = (q->head + q->count) % q->capacity;
  std::memcpy(q->ring.data() + std::size_t{slot} * q->itemSize, item, q->itemSize);
  ++q->count;
}

// Needs count > 0: the count is unsigned and would wrap below zero on an empty ring.
void ringPop(QueueCb* q, void* item) {
  std::memcpy(item, q->ring.data() + std::size_t{q->head} * q->itemSize, q->itemSize);
  q->head = (q->head + 1) % q->capacity;
  --q->count;
}

// A waiting sender's item moves into the space just made.
void admitPutter(QueueCb* q) {
  // Admits at most one sender per call, so a caller that frees several slots has to repeat it.
  if (q->count < q->capacity) {
    if (Tcb* w = bestWaiter(q->putters)) {
      ringPush(q, w->xfer);
      wakeUp(w, Wake::Signalled);
    }
  }
}

QueueCb* queueFor(osMessageQueueId_t mq_id, const char* fn) {
  return mq_id == nullptr ? nullptr : lookup<QueueCb>(mq_id, Kind::Queue, fn);
}

}  // namespace

// Takes back an item already handed to `t`, whose xfer buffer still holds it. A waiting receiver
// gets it at once, with `handed` set as in osMessageQueuePut; otherwise it rejoins the ring ahead
// of the items queued behind it.
void returnQueueItem(QueueCb* q, Tcb* t) {
  if (Tcb* w = bestWaiter(q->getters)) {
    std::memcpy(w->xfer, t->xfer, q->itemSize);
    wakeUp(w, Wake::Signalled);
    w->handed = q;
  } else if (q->count < q->capacity) {
    // It was the oldest item: back to the head.
    q->head = (q->head + q->capacity - 1) % q->capacity;
    // Adding the capacity before subtracting keeps the unsigned head from wrapping below zero:
    // with capacity 4, head 0 becomes (0 + 4 - 1) % 4 = 3.
    std::memcpy(q->ring.data() + std::size_t{q->head} * q->itemSize, t->xfer, q->itemSize);
    ++q->count;
  }
}

}  // namespace rtos_kernel

using namespace rtos_kernel;

extern "C" {

osMessageQueueId_t osMessageQueueNew(uint32_t msg_count, uint32_t msg_size,
                                     const osMessageQueueAttr_t* attr) {
  Entry e = enter();
  Kernel& k = K();
  // The product is taken in 64 bits because 65536 items of 65536 bytes would come to 0 in 32 bits
  // and pass the limit. A zero capacity would make the ring's modulo divide by zero.
  if (e.ctx == Ctx::Isr || msg_count == 0 || msg_size == 0 ||
      std::uint64_t{msg_count} * msg_size > rtos_heap::Heap::kRegion) {
    return nullptr;
  }
  // This block only charges the queue to the kernel heap; the items live in q->ring. retire()
  // gives the charge back.
  void* charge = k.heap.alloc(kQueueBytes + std::size_t{msg_count} * msg_size);
  if (charge == nullptr) {
    return nullptr;
  }
  auto* q = adopt(new QueueCb);
  q->charge = charge;
  q->capacity = msg_count;
  q->itemSize = msg_size;
  q->ring.resize(std::size_t{msg_count} * msg_size);
  if (attr != nullptr) {
    setName(q, attr->name);
  }
  return q;
}

const char* osMessageQueueGetName(osMessageQueueId_t mq_id) {
  return objectName(mq_id, Kind::Queue, "osMessageQueueGetName");
}

osStatus_t osMessageQueuePut(osMessageQueueId_t mq_id, const void* msg_ptr, uint8_t /*msg_prio*/,
                             uint32_t timeout) {
  Entry e = enter();
  if (mq_id == nullptr || msg_ptr == nullptr || (e.ctx == Ctx::Isr && timeout != 0)) {
    return osErrorParameter;
  }
  QueueCb* q = lookup<QueueCb>(mq_id, Kind::Queue, "osMessageQueuePut");
  if (q == nullptr) {
    return osErrorParameter;
  }
  // Receivers block only while the ring is empty, so copying straight into the waiter's buffer
  // overtakes no queued item.
  if (Tcb* w = bestWaiter(q->getters)) {
    std::memcpy(w->xfer, msg_ptr, q->itemSize);
    wakeUp(w, Wake::Signalled);
    w->handed = q;
  } else if (q->count < q->capacity) {
    ringPush(q, msg_ptr);
  } else {
    if (timeout == 0) {
      return osErrorResource;
    }
    if (e.ctx != Ctx::Thread || !canSwitch(K())) {
      fatal("osMessageQueuePut would block outside a thread or with the scheduler suspended");
      return osError;
    }
    // Only the pointer is kept: admitPutter copies the item once there is space, so the caller's
    // buffer must stay unchanged until this call returns. The cast is needed because xfer also
    // serves receivers, which are written through it.
    e.self->xfer = const_cast<void*>(msg_ptr);
    return statusOf(blockOn(e.self, &q->putters, "queue put", q, waitTicks(timeout)));
  }
  leave(e);
  return osOK;
}

osStatus_t osMessageQueueGet(osMessageQueueId_t mq_id, void* msg_ptr, uint8_t* msg_prio,
                             uint32_t timeout) {
  Entry e = enter();
  if (mq_id == nullptr || msg_ptr == nullptr || (e.ctx == Ctx::Isr && timeout != 0)) {
    return osErrorParameter;
  }
  QueueCb* q = lookup<QueueCb>(mq_id, Kind::Queue, "osMessageQueueGet");
  if (q == nullptr) {
    return osErrorParameter;
  }
  // Put ignores the priority, so there is none to report.
  if (msg_prio != nullptr) {
    *msg_prio = 0;
  }
  if (q->count > 0) {
    // The pop comes first because admitPutter needs the free slot. The waiting sender's item then
    // joins the tail, behind those already queued.
    ringPop(q, msg_ptr);
    admitPutter(q);
    leave(e);
    return osOK;
  }
  if (timeout == 0) {
    return osErrorResource;
  }
  if (e.ctx != Ctx::Thread || !canSwitch(K())) {
    fatal("osMessageQueueGet would block outside a thread or with the scheduler suspended");
    return osError;
  }
  // The sender fills this buffer directly, so nothing is left to read from the ring after the
  // wake-up.
  e.self->xfer = msg_ptr;
  return statusOf(blockOn(e.self, &q->getters, "queue get", q, waitTicks(timeout)));
}

uint32_t osMessageQueueGetCapacity(osMessageQueueId_t mq_id) {
  (void)enter();
  QueueCb* q = queueFor(mq_id, "osMessageQueueGetCapacity");
  return q ? q->capacity : 0;
}

uint32_t osMessageQueueGetMsgSize(osMessageQueueId_t mq_id) {
  (void)enter();
  QueueCb* q = queueFor(mq_id, "osMessageQueueGetMsgSize");
  return q ? q->itemSize : 0;
}

uint32_t osMessageQueueGetCount(osMessageQueueId_t mq_id) {
  (void)enter();
  QueueCb* q = queueFor(mq_id, "osMessageQueueGetCount");
  return q ? q->count : 0;
}

// Returns 0 for a full queue and for a bad handle alike.
uint32_t osMessageQueueGetSpace(osMessageQueueId_t mq_id) {
  (void)enter();
  QueueCb* q = queueFor(mq_id, "osMessageQueueGetSpace");
  return q ? q->capacity - q->count : 0;
}

osStatus_t osMessageQueueReset(osMessageQueueId_t mq_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  QueueCb* q = queueFor(mq_id, "osMessageQueueReset");
  if (q == nullptr) {
    return osErrorParameter;
  }
  // Queued items are dropped, but waiting senders are not: they fill the emptied ring. With
  // capacity 2 and three senders waiting, two are admitted and the third goes on waiting.
  q->head = 0;
  q->count = 0;
  while (!q->putters.empty() && q->count < q->capacity) {
    admitPutter(q);
  }
  leave(e);
  return osOK;
}

osStatus_t osMessageQueueDelete(osMessageQueueId_t mq_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  QueueCb* q = queueFor(mq_id, "osMessageQueueDelete");
  if (q == nullptr) {
    return osErrorParameter;
  }
  // Waiters leave with Deleted before retire() withdraws the handle, so none stays blocked on a
  // dead queue.
  wakeAll(q->getters, Wake::Deleted);
  wakeAll(q->putters, Wake::Deleted);
  retire(q);
  leave(e);
  return osOK;
}

}  // extern "C"
