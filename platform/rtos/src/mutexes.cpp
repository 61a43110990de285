// Mutexes: ownership handed straight to the highest waiter, recursion, and
// priority inheritance through chains of owners.
#include "kernel_internal.h"

namespace rtos_kernel {

void changePrio(Tcb* t, int p) {
  if (t->prio == p) {
    return;
  }
  if (t->state == TState::Ready && t != K().held) {
    unready(t);
    t->prio = p;
    setReady(t);
  } else {
    t->prio = p;
  }
}

// A thread runs at the highest priority among its own and those of the
// threads waiting for mutexes it holds, through chains of owners.
// The idle side (a test or the idle hook holding a mutex) keeps its place;
// the timer task is raised like any other owner.
int inheritedPrio(const Tcb* t) {
  int p = t->basePrio;
  for (const MutexCb* m : t->owned) {
    for (const Tcb* w : m->waiters) {
      p = std::max(p, w->prio);
    }
  }
  return p;
}

void recomputePrio(Tcb* t, int depth) {
  if (t == nullptr || t == K().idle || t->state == TState::Terminated || depth > 64) {
    return;
  }
  const int p = inheritedPrio(t);
  if (p == t->prio) {
    return;
  }
  changePrio(t, p);
  if (t->state == TState::Blocked && t->waitObj != nullptr && t->waitObj->kind == Kind::Mutex) {
    recomputePrio(static_cast<MutexCb*>(t->waitObj)->owner, depth + 1);
  }
}

// A free mutex goes straight to its highest waiter: a running thread cannot
// barge in ahead of it.
void handOverMutex(MutexCb* m) {
  if (Tcb* w = bestWaiter(m->waiters)) {
    m->owner = w;
    m->count = 1;
    w->owned.push_back(m);
    wakeUp(w, Wake::Signalled);
    w->handed = m;
  }
}

void returnMutex(MutexCb* m, Tcb* t) {
  if (m->owner != t) {
    return;
  }
  t->owned.erase(std::find(t->owned.begin(), t->owned.end(), m));
  m->owner = nullptr;
  m->count = 0;
  handOverMutex(m);
}

}  // namespace rtos_kernel

using namespace rtos_kernel;

extern "C" {

osMutexId_t osMutexNew(const osMutexAttr_t* attr) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return nullptr;
  }
  if (attr != nullptr && (attr->attr_bits & osMutexRobust) != 0) {
    return nullptr;
  }
  void* charge = k.heap.alloc(kQueueBytes);
  if (charge == nullptr) {
    return nullptr;
  }
  auto* m = adopt(new MutexCb);
  m->charge = charge;
  if (attr != nullptr) {
    setName(m, attr->name);
    m->recursive = (attr->attr_bits & osMutexRecursive) != 0;
  }
  return m;
}

const char* osMutexGetName(osMutexId_t mutex_id) {
  return objectName(mutex_id, Kind::Mutex, "osMutexGetName");
}

osStatus_t osMutexAcquire(osMutexId_t mutex_id, uint32_t timeout) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (mutex_id == nullptr) {
    return osErrorParameter;
  }
  MutexCb* m = lookup<MutexCb>(mutex_id, Kind::Mutex, "osMutexAcquire");
  if (m == nullptr) {
    return osErrorParameter;
  }
  ensureInit();
  // Code outside the firmware threads (a test, the idle hook) holds mutexes
  // as the idle task; it may not wait for them.
  Tcb* self = e.ctx == Ctx::Thread ? e.self : k.idle;
  if (m->owner == nullptr) {
    m->owner = self;
    m->count = 1;
    self->owned.push_back(m);
    return osOK;
  }
  if (m->owner == self) {
    if (m->recursive) {
      ++m->count;
      return osOK;
    }
    if (timeout != 0) {
      fatal("mutex %s acquired again by its owner %s", m->name.c_str(), self->name.c_str());
    }
    return osErrorResource;
  }
  if (timeout == 0) {
    return osErrorResource;
  }
  if (e.ctx != Ctx::Thread || !canSwitch(k)) {
    fatal("osMutexAcquire would block outside a thread or with the scheduler suspended");
    return osError;
  }
  // On a wake-up, the releaser has handed over the ownership.
  return statusOf(blockOn(self, &m->waiters, "mutex", m, waitTicks(timeout)));
}

osStatus_t osMutexRelease(osMutexId_t mutex_id) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (mutex_id == nullptr) {
    return osErrorParameter;
  }
  MutexCb* m = lookup<MutexCb>(mutex_id, Kind::Mutex, "osMutexRelease");
  if (m == nullptr) {
    return osErrorParameter;
  }
  Tcb* self = e.ctx == Ctx::Thread ? e.self : k.idle;
  if (m->owner != self || self == nullptr) {
    return osErrorResource;
  }
  if (--m->count > 0) {
    return osOK;
  }
  self->owned.erase(std::find(self->owned.begin(), self->owned.end(), m));
  m->owner = nullptr;
  handOverMutex(m);
  recomputePrio(self);
  leave(e);
  return osOK;
}

osThreadId_t osMutexGetOwner(osMutexId_t mutex_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr || mutex_id == nullptr) {
    return nullptr;
  }
  MutexCb* m = lookup<MutexCb>(mutex_id, Kind::Mutex, "osMutexGetOwner");
  return m ? m->owner : nullptr;
}

osStatus_t osMutexDelete(osMutexId_t mutex_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (mutex_id == nullptr) {
    return osErrorParameter;
  }
  MutexCb* m = lookup<MutexCb>(mutex_id, Kind::Mutex, "osMutexDelete");
  if (m == nullptr) {
    return osErrorParameter;
  }
  wakeAll(m->waiters, Wake::Deleted);
  if (Tcb* o = m->owner) {
    o->owned.erase(std::find(o->owned.begin(), o->owned.end(), m));
    m->owner = nullptr;
    recomputePrio(o);
  }
  retire(m);
  leave(e);
  return osOK;
}

}  // extern "C"
