// The block-device module with a way back to its power-on state.
#include "lfs-qspi-bd.cpp"

void resetBlockDeviceStatics() {
  thisHospi = nullptr;
  bFlashOk = 0;
  bRamOk = 0;
  lfsQspiBdSem = nullptr;
  lfsQspiLfsMutex = nullptr;
  busBypassDepth = 0;
  usbMaskHolders = 0;
  lfsDiskA = lfs_t{};
  lfsDiskB = lfs_t{};
}

osMutexId_t lfsMutexForTest() {
  return lfsQspiLfsMutex;
}
