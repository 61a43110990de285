// The file utilities with a way back to their power-on state.
#include "fileUtil.cpp"

void resetFileUtilStatics() {
  appLogAccessSem = nullptr;
}

osSemaphoreId_t appLogSemaphoreForTest() {
  return appLogAccessSem;
}
