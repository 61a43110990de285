// Interim bodies of the command groups not built yet: their commands stay
// silent. The messaging commands live in user-serial-imt.cpp, the test
// command in user-serial-ctst.cpp.
#include "user-serial-cmds.h"

int32_t userSerialRspCsq(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspGnss(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspCttn(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspCtok(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspCrbt(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspCfgr(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspCfgw(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspCpow(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspMdev(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspCdfu(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspCmem(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspCsum(char*, uint8_t, uint32_t) {
  return 0;
}
