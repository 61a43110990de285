/*
 * Turns a task's table row into CMSIS-RTOS2 thread attributes and creates it.
 */
#include "task-map.h"

osThreadId_t taskMapCreate(TaskId id) {
  const TaskSpec& spec = taskSpec(id);
  osThreadAttr_t attr{};
  attr.name = spec.name;
  attr.stack_size = spec.stackBytes;
  attr.priority = spec.priority;
  return osThreadNew(spec.entry, nullptr, &attr);
}
