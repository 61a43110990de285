// Handles: the table of live kernel objects that every call checks its
// handle against, names, and the retirement of deleted objects.
#include "kernel_internal.h"

namespace rtos_kernel {
namespace {

const char* nameOf(const Object* o) {
  return o->hasName ? o->name.c_str() : nullptr;
}

constexpr std::size_t kGraveyardSize = 16384;

}  // namespace

Object* findLiveInTable(const void* h) {
  HandleCache::Slot& c = K().handleCache.slotOf(h);
  Kernel& k = K();
  auto it = k.live.find(h);
  if (it == k.live.end()) {
    return nullptr;
  }
  c = {h, it->second};
  return it->second;
}

void badHandle(const void* h, const char* fn) {
  fatal("%s: bad handle %p", fn, h);
}

void forget(Object* o) {
  K().live.erase(o);
  HandleCache::Slot& c = K().handleCache.slotOf(o);
  if (c.handle == o) {
    c = {};
  }
}

void setName(Object* o, const char* name) {
  if (name != nullptr) {
    o->name = name;
    o->hasName = true;
  }
}

// The osXxxGetName calls of every object kind but threads: null from an ISR,
// for a null handle and for an object made without a name.
const char* objectName(const void* h, Kind kind, const char* fn) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr || h == nullptr) {
    return nullptr;
  }
  const Object* o = lookup<Object>(h, kind, fn);
  return o ? nameOf(o) : nullptr;
}

void bury(Object* o) {
  Kernel& k = K();
  k.graveyard.push_back(o);
  while (k.graveyard.size() > kGraveyardSize) {
    delete k.graveyard.front();
    k.graveyard.pop_front();
  }
}

void retire(Object* o) {
  Kernel& k = K();
  forget(o);
  if (o->charge != nullptr) {
    (void)k.heap.free(o->charge);
    o->charge = nullptr;
  }
  bury(o);
}

}  // namespace rtos_kernel

using namespace rtos_kernel;
