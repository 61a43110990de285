/*
 * Backs the configuration getters with one settable struct and passes change flags to the threads
 * that registered for them. A test writes config, a task registers its thread and reads its
 * channel through the getters, and raiseFlag then signals every registered thread. All of it is
 * global state, so reset has to run between tests.
 */
#include "io_fakes.h"

#include "config/Tavik-cfgUtils.h"
#include "main.h"

ADC_HandleTypeDef hadc1;
I2C_HandleTypeDef hi2c2;
I2C_HandleTypeDef hi2c3;

namespace io_fakes {
Config config;
osThreadId_t registered[4];
unsigned registeredCount = 0;
unsigned reportEvents = 0;

void reset() {
  config = Config{};
  registeredCount = 0;
  reportEvents = 0;
  hadc1 = ADC_HandleTypeDef{};
  hi2c2 = I2C_HandleTypeDef{};
  hi2c3 = I2C_HandleTypeDef{};
}
void raiseFlag(uint32_t flag) {
  for (unsigned i = 0; i < registeredCount; ++i) osThreadFlagsSet(registered[i], flag);
}
uint8_t countReportEvent() {
  ++reportEvents;
  return 1;
}
}  // namespace io_fakes

using io_fakes::config;

void cfgRegisterThreadToNotify(osThreadId_t thread) {
  // A null thread or a fifth registration is dropped, keeping the index inside the four-entry
  // array.
  if (thread != nullptr && io_fakes::registeredCount < 4)
    io_fakes::registered[io_fakes::registeredCount++] = thread;
}
uint8_t cfgUtilGetIoChannelMode(uint32_t slot) {
  return slot < 4 ? config.channels[slot].mode : 0;
}
uint32_t cfgUtilGetIoChannelFilter(uint32_t slot) {
  return slot < 4 ? config.channels[slot].filter : 10;
}
uint32_t cfgUtilGetIoChannelReportPeriod(uint32_t slot) {
  return slot < 4 ? config.channels[slot].period : 0;
}
float cfgUtilGetIoChannelThres(uint32_t slot) {
  return slot < 4 ? config.channels[slot].thres : 1.5f;
}
float cfgUtilGetIoChannelHyst(uint32_t slot) {
  return slot < 4 ? config.channels[slot].hyst : 0.1f;
}
uint8_t cfgUtilGetIoChannelOutConf(uint32_t slot) {
  return slot < 4 ? config.channels[slot].outConf : 0;
}
uint8_t cfgutilsIsSensorsEnabled() {
  return config.sensorsEnabled;
}
