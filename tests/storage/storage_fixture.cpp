/*
 * Resets the kernel before building the chips for each test, then checks both models' protocol
 * errors before destroying them, and finally the collected kernel checks.
 */
#include "storage_fixture.h"

namespace storage_test {

void StorageTest::SetUp() {
  freshStorage();
  doubles().kernelChecks.clear();
  mem_ = std::make_unique<Memories>();
}

void StorageTest::TearDown() {
  EXPECT_EQ(flash().protocolErrors(), 0u) << flash().lastProtocolError();
  if (mem_->psram) {
    EXPECT_EQ(psram().protocolErrors(), 0u) << psram().lastProtocolError();
  }
  mem_.reset();
  EXPECT_TRUE(doubles().kernelChecks.empty()) << "kernel check: " << doubles().kernelChecks.front();
}

}  // namespace storage_test
