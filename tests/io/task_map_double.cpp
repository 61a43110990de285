// The task map's creation call for runs without the core: the I/O and
// indicator tasks, with their rows' names, stacks and priorities.
#include <cstdio>
#include <cstdlib>

#include "core/task-map.h"

namespace {
template <TaskId I>
osThreadId_t create() {
  static constexpr TaskSpec spec = taskSpec(I);
  osThreadAttr_t attr{};
  attr.name = spec.name;
  attr.stack_size = spec.stackBytes;
  attr.priority = spec.priority;
  return osThreadNew(spec.entry, nullptr, &attr);
}
}  // namespace

#ifdef IO_TASKS
osThreadId_t taskMapCreate(TaskId id) {
  switch (id) {
    case TaskId::BrioIntegIo: return create<TaskId::BrioIntegIo>();
    case TaskId::I2cSensors: return create<TaskId::I2cSensors>();
    default: break;
  }
  std::fprintf(stderr, "unexpected task %d\n", static_cast<int>(id));
  std::abort();
}
#else
osThreadId_t taskMapCreate(TaskId id) {
  switch (id) {
    case TaskId::Led: return create<TaskId::Led>();
    case TaskId::Buzzer: return create<TaskId::Buzzer>();
    default: break;
  }
  std::fprintf(stderr, "unexpected task %d\n", static_cast<int>(id));
  std::abort();
}
#endif
