// The GNSS module built into its tests, with a way back to its power-on
// state between tests (in-process tests share one set of statics, and a
// reset kernel forgets every object the module had made).
#include "gnss/Tavik-GNSS-control.cpp"
#include "gnss/Tavik-GNSS-intake.cpp"
#include "gnss/Tavik-GNSS-spoof.cpp"
#include "gnss/Tavik-GNSS-epe.cpp"
#include "gnss/Tavik-GNSS-stl.cpp"
#include "gnss/Tavik-GNSS-store.cpp"
#include "gnss/Tavik-GNSS.cpp"
#include "gnss/Tavik-GNSS-ubx.cpp"
#include "marine/can-receive.cpp"
#include "marine/nmea2000.cpp"
#include "storage/alloc-QSPI-RAM.cpp"

namespace gnss_test {

// Puts the module's file-scope variables back to their starting values one by one, which works
// because the sources are included above and share this translation unit. Handles and pointers are
// just dropped, not deleted or freed, so it belongs with a kernel reset, when no task of the
// module is left running. A variable added to those sources needs a line here too, or its value
// carries over into the next test.
void resetModule() {
  primaryGnss = GnssRxPort{};
  // A fresh port has to be tied to its own ring buffer again.
  primaryGnss.ring = gnssRxBuffer;
  secondaryGnss = GnssRxPort{};
  secondaryGnss.ring = gnssRxSecondaryBuffer;
  gnssRxPollSemaphore = nullptr;
  pollTask = nullptr;
  eStlRxState = StlRxState::Reply;
  gnssRxQueue = nullptr;
  gnssRxUbxQueue = nullptr;
  configLoadInProgressFlag = 0;
  std::memset(stlRxBuffer, 0, sizeof stlRxBuffer);
  std::memset(stlResponseMsgBuffer, 0, sizeof stlResponseMsgBuffer);
  std::memset(stlTraceMsgBuffer, 0, sizeof stlTraceMsgBuffer);
  stlCharCount = 0;
  bStlInitialised = 0;

  gnssFixData = GnssFix{};
  apntFixData = GnssFix{};
  filteredGnssFixData = GnssFix{};
  filteredApntFixData = GnssFix{};
  spoofedGnssFixData = GnssFix{};
  bRtcSynced = 0;
  gnssRtcMutex = nullptr;
  rtcHandle = nullptr;
  stlFitted = false;

  bGnssEnabled = 0;
  bGnssInitalised = 0;
  gnssPrimaryUart = nullptr;
  gnssSecondaryUart = nullptr;

  pjltStatFrame = PjltStatFrame{};
  pjltPosFrame = PjltPosFrame{};
  bGnssOk = 0;
  // Head, tail and size describe one list and are cleared together; a leftover tail would point at
  // an entry of the previous test.
  cachedSentenceLstStart = nullptr;
  cachedSentenceLstEnd = nullptr;
  cachedNmeaSize = 0;
  gnssCacheSem = nullptr;
  rxTask = nullptr;
  cullTask = nullptr;
  positionNoted = false;
  gnssPkts = 0;
  gnssGdPkts = 0;

  bStlOk = 0;
  fwVersion = FwVersion{};
  serialNumber = {};
  subscriptionStart = {};
  subscriptionEnd = {};
  subscriptionValid = {};
  subscriptionStatus = {};
  subscriptionFeature = {};
  featureCut = 0;
  geolocSetting = {};
  powerSetting = {};
  kalmanFilter = {};
  sensitivitySetting = {};
  kalmanSettings = KalmanSettings{};
  std::memset(stlKeyData, 0, sizeof stlKeyData);
  // This text starts as a word, so zeroing it like the buffers would not restore it.
  std::snprintf(epeText, sizeof epeText, "Pending");
  stlLock = nullptr;

  aisPositionAlert = 0;
  aisUtcTimeAlert = 0;
  aisValidityAlert = 0;
  aisPfomAlert = 0;
  spoofingInProgress = 0;
  timeSpoofingInProgress = 0;
  currentSpoofState = 0;
  currentJammingState = 0;
  std::memset(ubxFwVersionFull, 0, sizeof ubxFwVersionFull);
  ubxFwVersion = UbxFwVersion{};
  m10Uart = nullptr;
  ubxTask = nullptr;
  canRxQueue = nullptr;
  n2kTask = nullptr;

  pQspiRamBlockStart = nullptr;
  // No first block goes with a wholly free pool; a smaller count left over would shrink the pool
  // for the next test.
  qspiRamBlockFreeSpace = kQspiRamPoolSize;
  qspiRamBlockAllocMutex = nullptr;
}

}  // namespace gnss_test
