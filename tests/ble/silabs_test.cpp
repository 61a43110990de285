// The MO chunk hand-over of the GATT layer on the kernel stand-in: the
// pump's chunk goes into MO data 1 to 5, and a second one waits for the
// phone to take the first.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <vector>

#include "Tavik-silabs.h"
#include "ble-tallow-gatt.h"
#include "cmsis_os2.h"
#include "rtos_sim.h"

// What the GATT layer reads of the rest of the terminal.
std::uint64_t upTimeSecs = 0;
std::uint32_t cfgUtilsGetBleConnectionTimeout() {
  return 300;
}

namespace {

void tx(uint32_t, uint8_t*) {}
int32_t rx(uint32_t, uint8_t*) {
  return 0;
}
int32_t peek() {
  return 0;
}

struct Call {
  std::function<void()> fn;
  bool done = false;
};
void trampoline(void* arg) {
  auto* c = static_cast<Call*>(arg);
  c->fn();
  c->done = true;
  osThreadExit();
}
// Runs fn on a kernel task; true once it returned within limitMs.
bool onTask(std::function<void()> fn, std::uint32_t limitMs) {
  Call c{std::move(fn)};
  osThreadAttr_t attr{};
  attr.name = "pump";
  attr.stack_size = 8192;
  attr.priority = osPriorityNormal;
  if (osThreadNew(trampoline, &c, &attr) == nullptr) return false;
  const rtos_sim::Time end = rtos_sim::now() + std::uint64_t{limitMs} * rtos_sim::kUsPerTick;
  while (!c.done && rtos_sim::now() < end) rtos_sim::runFor(rtos_sim::kUsPerTick);
  return c.done;
}

TEST(SilabsMoWrite, FillsThePiecesAndRefusesASecondChunkUntilTaken) {
  rtos_sim::reset();
  osKernelInitialize();
  std::vector<std::uint8_t> chunk(45);
  std::iota(chunk.begin(), chunk.end(), std::uint8_t{1});
  std::uint8_t first = 9, second = 9, tooLong = 9;
  std::uint32_t waited = 0;
  ASSERT_TRUE(onTask(
      [&] {
        ASSERT_EQ(silabsInitaliseApi(tx, rx, peek), 1);
        first = silabsMoWrite(chunk.data(), static_cast<std::uint16_t>(chunk.size()));
        const std::uint32_t t0 = osKernelGetTickCount();
        second = silabsMoWrite(chunk.data(), 10);
        waited = osKernelGetTickCount() - t0;
        std::vector<std::uint8_t> big(101, 0xAB);
        tooLong = silabsMoWrite(big.data(), static_cast<std::uint16_t>(big.size()));
      },
      1000));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_GE(waited, 10u);
  EXPECT_EQ(tooLong, 0);
  // MO data 1 and 2 full, 3 holds 5 bytes, 4 and 5 empty; the first chunk
  // is still there after the refusals.
  const std::uint8_t want[5] = {20, 20, 5, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tallowBleData.length[kBleMoPiece0 + i], want[i]) << i;
  EXPECT_EQ(tallowBleData.value[kBleMoPiece0 + 2][4], 45);
  EXPECT_EQ(tallowBleData.value[kBleMoPiece0 + 1][0], 21);
}

}  // namespace
