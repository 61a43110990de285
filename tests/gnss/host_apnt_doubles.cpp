// The +APNT handlers as the AT engine's own tests see them: rows that
// answer nothing. Their behaviour is tested with the STL receiver, on the
// board (tests/gnss).
#include "host/user-serial-cmds.h"

int32_t userSerialRspApntuk(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspApntwk(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspApntgs(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspApntcfg(char*, uint8_t, uint32_t) {
  return 0;
}
int32_t userSerialRspApnt(char*, uint8_t, uint32_t) {
  return 0;
}
