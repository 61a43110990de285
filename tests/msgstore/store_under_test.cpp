// The message store built into its tests, with a way back to its power-on
// state between tests (in-process tests share one set of statics).
#include <initializer_list>

#include "msgstore/msgUtil.cpp"

namespace msgstore_test {

void resetStore() {
  for (MsgQueueHeader* q :
       {&moMsgLst, &mtMsgLst, &cdmMsgLst, &bleMoMsgLst, &bleMtMsgLst, &sntMsgLst}) {
    *q = MsgQueueHeader{};
  }
  msgUtilCrcMutex = nullptr;
  msgUtilId = 1;
  refIdCounter = 0;
  purgeRebased = false;
  moRebased = false;
  moHeld = nullptr;
}

}  // namespace msgstore_test
