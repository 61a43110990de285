#include "storage_fixture.h"

namespace storage_test {

void StorageTest::SetUp() {
  freshStorage();
  mem_ = std::make_unique<Memories>();
}

void StorageTest::TearDown() {
  EXPECT_EQ(flash().protocolErrors(), 0u) << flash().lastProtocolError();
  if (mem_->psram) {
    EXPECT_EQ(psram().protocolErrors(), 0u) << psram().lastProtocolError();
  }
  mem_.reset();
}

}  // namespace storage_test
