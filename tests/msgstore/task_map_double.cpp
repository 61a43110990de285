// The task map's creation call for runs without the core: only the store's
// housekeeping task is ever asked for.
#include <cstdio>
#include <cstdlib>

#include "core/task-map.h"

osThreadId_t taskMapCreate(TaskId id) {
  if (id != TaskId::MsgUtil) {
    std::fprintf(stderr, "unexpected task %d\n", static_cast<int>(id));
    std::abort();
  }
  osThreadAttr_t attr{};
  attr.name = "msgUtilTask";
  attr.stack_size = 2048;
  attr.priority = osPriorityLow;
  return osThreadNew(msgUtilTask, nullptr, &attr);
}
