// The task map: every task the terminal creates, with its name, entry
// function, stack and priority, in one table. Every task creation goes
// through taskMapCreate so that the figures cannot drift apart.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "cmsis_os2.h"

// Entry functions; each is defined by the module that owns the task.
void StartDefaultTask(void* argument);
// Each signature must match osThreadFunc_t to fit the table. taskMapCreate passes a null argument,
// so no entry function may read through it.
void tavDefaultEventShedProcess(void* argument);
void brioUsbStatusTask(void* argument);
void brioIntegIoTask(void* argument);
void userSerialTask(void* argument);
void userSerialRxTask(void* argument);
void indicatorTask(void* argument);
void buzzerTask(void* argument);
void i2cSensorsTask(void* argument);
void bleTask(void* argument);
void bleMsgPump(void* argument);
void iridTask(void* argument);
void iridMoSegPump(void* argument);
void iridImtMsgPump(void* argument);
void iridRxTaskA(void* argument);
void iridRxDmaPollTaskA(void* argument);
void msgUtilTask(void* argument);
void gnssRxTask(void* argument);
void gnssCullCacheTask(void* argument);
void gnssRxDmaPollTask(void* argument);
void gnssUbxRxTask(void* argument);
void gnssNmea2000Task(void* argument);
void cdmImtTask(void* argument);
void cdmBleTask(void* argument);
void cdmMoTransferPump(void* argument);

// The value of each enumerator is the index of its row in kTaskMap. A new task needs an enumerator
// before Count and a row at the same position in the table.
enum class TaskId : uint8_t {
  DefaultTask,
  EventScheduler,
  BrioUsbStatus,
  BrioIntegIo,
  UserSerial,
  UserSerialRx,
  Led,
  Buzzer,
  I2cSensors,
  Ble,
  BleMsgPump,
  Iridium,
  IridSegPump,
  IridMsgPump,
  IridRx,
  IridRxDmaPoll,
  MsgUtil,
  GnssRx,
  GnssCullCache,
  GnssRxDmaPoll,
  GnssUbxRx,
  GnssNmea2000,
  CdmImt,
  CdmBle,
  CdmMoTransferPump,
  // Not a task but the number of tasks, now 25, which sizes the table. Passing it to taskSpec
  // would index one past the last row.
  Count,
};

// The rows use designated initialisers, which must follow the declaration order, so reordering
// these fields means reordering them in every row.
struct TaskSpec {
  // Repeats the row's own index. taskSpec does not read it; it exists so that rowsInIdOrder can
  // compare the row with its position.
  TaskId id;
  // Points at a string literal, so it stays valid for the whole run. FreeRTOS keeps only
  // configMAX_TASK_NAME_LEN characters, NUL included, so long names can look cut off in a
  // debugger.
  const char* name;
  osThreadFunc_t entry;
  // Bytes, as CMSIS-RTOS2 expects, not the words of the native FreeRTOS call: 4096 here is 1024
  // words. The 25 rows add up to 96768 bytes of heap when every task exists, so enlarging one
  // stack takes room from the others.
  uint32_t stackBytes;
  // The rows use three levels: Low, BelowNormal and Normal. A ready task of a higher level runs
  // ahead of lower ones, so a Normal task that never blocks would starve the rest.
  osPriority_t priority;
};

// A surplus row fails to compile, but a forgotten one would be filled with zeros. The order check
// catches that: with a 26th enumerator and no row for it, index 25 holds id 0, and 0 != 25 stops
// the build.
inline constexpr std::array<TaskSpec, static_cast<size_t>(TaskId::Count)> kTaskMap{{
    {.id = TaskId::DefaultTask,
     .name = "defaultTask",
     .entry = StartDefaultTask,
     .stackBytes = 4096,
     .priority = osPriorityNormal},
    {.id = TaskId::EventScheduler,
     .name = "EventScheduler",
     .entry = tavDefaultEventShedProcess,
     .stackBytes = 4096,
     .priority = osPriorityLow},
    {.id = TaskId::BrioUsbStatus,
     .name = "_brioUsbStatusTask",
     .entry = brioUsbStatusTask,
     .stackBytes = 4096,
     .priority = osPriorityLow},
    {.id = TaskId::BrioIntegIo,
     .name = "_brioIntegIoTask",
     .entry = brioIntegIoTask,
     .stackBytes = 4096,
     .priority = osPriorityLow},
    {.id = TaskId::UserSerial,
     .name = "userSerialTask",
     .entry = userSerialTask,
     .stackBytes = 2048,
     .priority = osPriorityNormal},
    {.id = TaskId::UserSerialRx,
     .name = "userSerialRxTask",
     .entry = userSerialRxTask,
     .stackBytes = 8192,
     .priority = osPriorityNormal},
    {.id = TaskId::Led,
     .name = "_ledTask",
     .entry = indicatorTask,
     .stackBytes = 512,
     .priority = osPriorityLow},
    {.id = TaskId::Buzzer,
     .name = "_buzTask",
     .entry = buzzerTask,
     .stackBytes = 4096,
     .priority = osPriorityLow},
    {.id = TaskId::I2cSensors,
     .name = "_i2cSensorsTask",
     .entry = i2cSensorsTask,
     .stackBytes = 2048,
     .priority = osPriorityLow},
    {.id = TaskId::Ble,
     .name = "BLETask",
     .entry = bleTask,
     .stackBytes = 3072,
     .priority = osPriorityNormal},
    {.id = TaskId::BleMsgPump,
     .name = "bleMsgPump",
     .entry = bleMsgPump,
     .stackBytes = 4096,
     .priority = osPriorityNormal},
    {.id = TaskId::Iridium,
     .name = "IridiumTask",
     .entry = iridTask,
     .stackBytes = 3072,
     .priority = osPriorityNormal},
    {.id = TaskId::IridSegPump,
     .name = "iridImtSegPump",
     .entry = iridMoSegPump,
     .stackBytes = 8192,
     .priority = osPriorityNormal},
    {.id = TaskId::IridMsgPump,
     .name = "iridImtMsgPump",
     .entry = iridImtMsgPump,
     .stackBytes = 8192,
     .priority = osPriorityBelowNormal},
    {.id = TaskId::IridRx,
     .name = "iridRxTaskA",
     .entry = iridRxTaskA,
     .stackBytes = 8192,
     .priority = osPriorityNormal},
    {.id = TaskId::IridRxDmaPoll,
     .name = "iridRxDmaPollTaskA",
     .entry = iridRxDmaPollTaskA,
     .stackBytes = 2048,
     .priority = osPriorityNormal},
    {.id = TaskId::MsgUtil,
     .name = "msgUtilTask",
     .entry = msgUtilTask,
     .stackBytes = 2048,
     .priority = osPriorityLow},
    {.id = TaskId::GnssRx,
     .name = "gnssRxTask",
     .entry = gnssRxTask,
     .stackBytes = 4096,
     .priority = osPriorityNormal},
    {.id = TaskId::GnssCullCache,
     .name = "gnssCullCacheTask",
     .entry = gnssCullCacheTask,
     .stackBytes = 2048,
     .priority = osPriorityLow},
    {.id = TaskId::GnssRxDmaPoll,
     .name = "gnssRxDmaPollTask",
     .entry = gnssRxDmaPollTask,
     .stackBytes = 2048,
     .priority = osPriorityNormal},
    {.id = TaskId::GnssUbxRx,
     .name = "gnssUbxRxTask",
     .entry = gnssUbxRxTask,
     .stackBytes = 4096,
     .priority = osPriorityNormal},
    {.id = TaskId::GnssNmea2000,
     .name = "gnssNmea2000Task",
     .entry = gnssNmea2000Task,
     .stackBytes = 4096,
     .priority = osPriorityLow},
    {.id = TaskId::CdmImt,
     .name = "CDMImtTask",
     .entry = cdmImtTask,
     .stackBytes = 3072,
     .priority = osPriorityLow},
    {.id = TaskId::CdmBle,
     .name = "CDMBleTask",
     .entry = cdmBleTask,
     .stackBytes = 2048,
     .priority = osPriorityLow},
    {.id = TaskId::CdmMoTransferPump,
     .name = "CDMMoTransferPump",
     .entry = cdmMoTransferPump,
     .stackBytes = 3072,
     .priority = osPriorityLow},
}};

namespace task_map_detail {
// Proves at compile time that indexing by TaskId finds the right row, including rows left out or
// swapped.
constexpr bool rowsInIdOrder() {
  for (size_t i = 0; i < kTaskMap.size(); ++i) {
    if (static_cast<size_t>(kTaskMap[i].id) != i) return false;
  }
  return true;
}
// Compares each pair once by starting j behind i; with 25 rows that is 25 * 24 / 2 = 300
// comparisons, all done by the compiler.
constexpr bool namesUnique() {
  for (size_t i = 0; i < kTaskMap.size(); ++i) {
    for (size_t j = i + 1; j < kTaskMap.size(); ++j) {
      // The string_view makes this compare the characters; two plain pointers would compare
      // addresses instead.
      if (std::string_view(kTaskMap[i].name) == kTaskMap[j].name) return false;
    }
  }
  return true;
}
}  // namespace task_map_detail
static_assert(task_map_detail::rowsInIdOrder(), "task map rows must follow TaskId");
static_assert(task_map_detail::namesUnique(), "task names must be unique");

// The row of a task.
constexpr const TaskSpec& taskSpec(TaskId id) {
  // There is no range check: id must be a real task, below Count. The order assertion is what
  // makes a plain index correct.
  return kTaskMap[static_cast<size_t>(id)];
}

// Creates the task of `id` with its row's name, stack and priority (detached,
// no static memory, null argument). Returns the handle, or null when the
// kernel could not create it (out of heap); the caller does not retry.
osThreadId_t taskMapCreate(TaskId id);
