// Kernel start, module bring-up in its fixed order, and the event scheduler.
#include "freertos.h"

#include "Tavik-default-task.h"
#include "ble/Tavik-BLE.h"
#include "config/Tavik-cfgUtils.h"
#include "gnss/Tavik-GNSS.h"
#include "host/user-serial.h"
#include "indicators/Tavik-led-task.h"
#include "io/Brio-integIO.h"
#include "io/Tavik-Disc-Io.h"
#include "io/Tavik-I2C-Sensors.h"
#include "main.h"
#include "mgmt/Tavik-CDM.h"
#include "modem/Tavik-Iridium-9770.h"
#include "task-map.h"
#include "usb/Brio-USB-Status.h"

uint8_t bTasksUp = 0;
osThreadId_t defaultTaskHandle = nullptr;
const uint32_t* pHeader = nullptr;
const uint32_t* blVersion = reinterpret_cast<const uint32_t*>(kBootloaderVersionAddress);

void MX_FREERTOS_Init() {
  defaultTaskHandle = taskMapCreate(TaskId::DefaultTask);
}

void StartDefaultTask(void*) {
  tavDefaultTask();
}

void tasksUp() {
  // No results are checked: a module that fails to start leaves the others
  // running.
  indicatorsInit();
  brioUsbStatusInit();
  userSerialInit(&huart2);
  brioIntegIoInit();
  i2cSensorsInit(&hi2c2);
  bleInit(&huart1);
  iridiumInit(&huart4, nullptr, 1);
  osDelay(100);
  // Without an STL receiver the M10 on UART5 is the only receiver, whatever
  // the M10 flag says.
  if (cfgUtilsGetDeviceStlFitted()) {
    gnssInit(&huart3, cfgUtilsGetDeviceLocalM10() ? &huart5 : nullptr, &hrtc);
  } else {
    gnssInit(&huart5, nullptr, &hrtc);
  }
  cdmInit();
  taskMapCreate(TaskId::EventScheduler);
  bTasksUp = 1;
}

void tavDefaultEventShedProcess(void*) {
  gnssReportInit();
  tavDiscIoReportInit();
  for (;;) {
    const uint32_t start = osKernelGetTickCount();
    const uint64_t utc = gnssRtcGetUtc();
    // 0 is a clock not yet set: nothing is scheduled against it.
    if (utc != 0) {
      gnssReportProcess(utc);
      tavDiscIoReportProcess(static_cast<uint32_t>(utc));
    }
    // A fixed 1 s rhythm however long the work took.
    osDelayUntil(start + 1000);
  }
}
