// Interim bodies of the command groups not built yet: their commands stay
// silent, no binary payload is ever accepted and the received-message queue
// reads as empty.
#include "user-serial-cmds.h"

int32_t userSerialRspCsq(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspUns(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspGnss(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspImtt(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspImtc(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspImtq(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspImts(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspImtwt(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspImtwb(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspImtmos(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspImtmts(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspImtrt(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspImtrb(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspImta(char*, uint8_t, uint32_t) {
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
int32_t userSerialRspImtwj(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspImtwu(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspMdev(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspCtst(char*, uint8_t, uint32_t) {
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

void userSerialBinRxByte(uint8_t) {}
uint8_t* userSerialBinGetReceiveBuffer(uint32_t, uint32_t* outLen) {
  *outLen = 0;
  return nullptr;
}
void userSerialBinReceived(uint32_t) {}
void userSerialBinTaskStep() {}
uint8_t userSerialRingStep() {
  return 0;
}
void userSerialRingRepeat(void*) {}
void userSerialImtWbTimeout(void*) {}
