// The M10's UBX side in-process: the decoders on crafted frames, the set-up
// frames as they leave UART5, and reports from the M10 through the intake
// and the decoding task to the accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Tavik-GNSS-control.h"
#include "cmsis_os2.h"
#include "Tavik-GNSS-spoof.h"
#include "Tavik-GNSS-ubx.h"
#include "Tavik-GNSS.h"
#include "fakes.h"
#include "hal_sim.h"
#include "main.h"
#include "rtos_sim.h"
#include "sentences.h"

namespace {

using gnss_test::fakes;
using gnss_test::receive;
using gnss_test::runMs;
using Bytes = std::vector<uint8_t>;

// A frame with sync, length and checksum around class, id and payload.
Bytes ubx(uint8_t cls, uint8_t id, const Bytes& payload) {
  Bytes f{0xB5, 0x62, cls, id, static_cast<uint8_t>(payload.size()),
          static_cast<uint8_t>(payload.size() >> 8)};
  f.reserve(payload.size() + 8);
  for (uint8_t b : payload) f.push_back(b);
  uint8_t a = 0;
  uint8_t b = 0;
  for (size_t i = 2; i < f.size(); ++i) {
    a = static_cast<uint8_t>(a + f[i]);
    b = static_cast<uint8_t>(b + a);
  }
  f.push_back(a);
  f.push_back(b);
  return f;
}

Bytes monRf(uint8_t flags, uint8_t blocks = 1) {
  Bytes p{0x00, blocks, 0x00, 0x00};
  for (uint8_t k = 0; k < blocks; ++k) {
    Bytes block(24, 0);
    block[1] = flags;
    p.insert(p.end(), block.begin(), block.end());
  }
  return ubx(0x0A, 0x38, p);
}

Bytes navStatus(uint8_t flags2) {
  Bytes p(16, 0);
  p[4] = 0x03;
  p[7] = flags2;
  return ubx(0x01, 0x03, p);
}

Bytes monVer(const std::string& text) {
  Bytes p(40, 0);
  std::memcpy(p.data(), text.data(), std::min<size_t>(text.size(), 40));
  return ubx(0x0A, 0x04, p);
}

void feed(const Bytes& f) {
  ubxDispatch(f.data(), static_cast<uint32_t>(f.size()));
}

class UbxDecoders : public ::testing::Test {
 protected:
  void SetUp() override { gnss_test::freshGnss(); }
};

TEST_F(UbxDecoders, StatesAndVersionFromWellFormedFrames) {
  EXPECT_EQ(gnssGetJamStatus(), 0);
  EXPECT_EQ(gnssGetSpoofStatus(), 0);
  EXPECT_EQ(ubxGetFwVersion(0), 0u);
  EXPECT_STREQ(ubxGetFwType(), "");
  feed(monRf(0x02));
  EXPECT_EQ(gnssGetJamStatus(), 2);
  feed(monRf(0xFF, 2));  // the first block's low two bits only
  EXPECT_EQ(gnssGetJamStatus(), 3);
  feed(navStatus(0x10));
  EXPECT_EQ(gnssGetSpoofStatus(), 2);
  feed(navStatus(0x1F));  // bits 3-4: 3; the others do not count
  EXPECT_EQ(gnssGetSpoofStatus(), 3);
  feed(monVer("ROM SPG 5.10 (7b202e)"));
  EXPECT_EQ(ubxGetFwVersion(0), 5u);
  EXPECT_EQ(ubxGetFwVersion(1), 10u);
  EXPECT_EQ(ubxGetFwVersion(2), 0u);
  EXPECT_STREQ(ubxGetFwType(), "SPG");
  EXPECT_STREQ(ubxFwVersionFull, "ROM SPG 5.10 (7b202e)");
}

// Frames that must change nothing: each starts from jamming 1, spoofing 1
// and version 5.10.
TEST_F(UbxDecoders, ShortOrForeignFramesChangeNothing) {
  struct Case {
    const char* what;
    Bytes frame;
  };
  Bytes rfCut = monRf(0x03);
  rfCut.resize(12);  // announces 28 payload bytes, holds 4
  Bytes navCut = navStatus(0x18);
  navCut.resize(10);
  Bytes rfTwoBlocksOneSent = ubx(0x0A, 0x38, [] {
    Bytes p{0x00, 0x02, 0x00, 0x00};
    Bytes block(24, 0);
    block[1] = 0x03;
    p.insert(p.end(), block.begin(), block.end());
    return p;
  }());
  const Case cases[] = {
      {"MON-RF without a block", monRf(0x03, 0)},
      {"MON-RF with fewer blocks than announced", rfTwoBlocksOneSent},
      {"MON-RF cut short", rfCut},
      {"MON-RF of a header alone", ubx(0x0A, 0x38, {0x00, 0x01})},
      {"NAV-STATUS of 8 bytes", ubx(0x01, 0x03, Bytes{0, 0, 0, 0, 3, 0, 0, 0x18})},
      {"NAV-STATUS cut short", navCut},
      {"class 0x02", ubx(0x02, 0x38, Bytes(28, 0x03))},
      {"MON-VER without payload", ubx(0x0A, 0x04, {})},
      {"MON-VER of another form", monVer("FWVER=SPG 6.00")},
      {"six bytes", Bytes{0xB5, 0x62, 0x0A, 0x38, 0x00, 0x00}},
      {"three bytes", Bytes{0xB5, 0x62, 0x0A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    feed(monRf(0x01));
    feed(navStatus(0x08));
    feed(monVer("ROM SPG 5.10 (7b202e)"));
    feed(c.frame);
    EXPECT_EQ(gnssGetJamStatus(), 1);
    EXPECT_EQ(gnssGetSpoofStatus(), 1);
    EXPECT_EQ(ubxGetFwVersion(0), 5u);
    EXPECT_EQ(ubxGetFwVersion(1), 10u);
  }
}

// A version text that fills the whole field has no terminator of its own:
// the copy is cut to 31 characters and ends there.
TEST_F(UbxDecoders, VersionTextWithoutTerminatorIsCut) {
  feed(monVer(std::string("ROM SPG 5.10 ") + std::string(27, 'X')));
  EXPECT_EQ(std::strlen(ubxFwVersionFull), 31u);
  EXPECT_EQ(ubxFwVersionFull[31], '\0');
  EXPECT_EQ(ubxGetFwVersion(1), 10u);
}

class M10Setup : public ::testing::Test {
 protected:
  struct Byte {
    uint64_t us;
    uint8_t value;
  };
  void SetUp() override {
    gnss_test::freshGnss();
    hal_sim::setUartTxSink([this](int uart, hal_sim::Time t, uint16_t v, const auto&) {
      if (uart == 5) uart5.push_back({t, static_cast<uint8_t>(v)});
    });
  }
  void TearDown() override { hal_sim::setUartTxSink(nullptr); }
  void boot() {
    gnssInit(&huart3, fakes().config.localM10 != 0 ? &huart5 : nullptr, &hrtc);
    runMs(120000);
  }
  // UBX frames sent on UART5, each with the time of its last byte.
  std::vector<std::pair<uint64_t, Bytes>> frames() const {
    std::vector<std::pair<uint64_t, Bytes>> out;
    for (size_t i = 0; i + 8 <= uart5.size();) {
      if (uart5[i].value != 0xB5 || uart5[i + 1].value != 0x62) {
        ++i;
        continue;
      }
      const size_t n = 8 + (uart5[i + 4].value | uart5[i + 5].value << 8);
      if (i + n > uart5.size()) break;
      Bytes f;
      for (size_t k = 0; k < n; ++k) f.push_back(uart5[i + k].value);
      out.emplace_back(uart5[i + n - 1].us, f);
      i += n;
    }
    return out;
  }
  std::vector<Byte> uart5;
};

TEST_F(M10Setup, AntennaThenVersionPollAndRatesTwoHundredMillisecondsApart) {
  boot();
  const auto f = frames();
  ASSERT_EQ(f.size(), 9u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(f[i].second[3], 0x8A) << i;  // antenna VALSETs
  EXPECT_EQ(f[5].second, (Bytes{0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34}));
  // Keys, little-endian at payload offset 4: NAV-STATUS rate, interference
  // monitor, MON-RF rate.
  const uint32_t keys[] = {0x2091001B, 0x1041000D, 0x2091035A};
  const uint8_t values[] = {1, 1, 5};
  for (size_t k = 0; k < 3; ++k) {
    const Bytes& b = f[6 + k].second;
    ASSERT_EQ(b.size(), 17u);
    const uint32_t key = b[10] | b[11] << 8 | b[12] << 16 | static_cast<uint32_t>(b[13]) << 24;
    EXPECT_EQ(key, keys[k]);
    EXPECT_EQ(b[14], values[k]);
    // 200 ms between the end of one and the start of the next (a 17-byte
    // frame takes 17.7 ms at 9600 baud).
    const double gapMs = static_cast<double>(f[6 + k].first - f[5 + k].first) / 1000.0;
    EXPECT_NEAR(gapMs, 200.0 + 17.0 * 10 / 9.6, 2.0) << k;
  }
}

TEST_F(M10Setup, NothingWithoutALocalM10) {
  fakes().config.localM10 = 0;
  boot();
  EXPECT_TRUE(uart5.empty());
}

TEST_F(M10Setup, ReportsReachTheAccessorsAndOneTaskDecodesThem) {
  boot();
  // The intake frames what has come at each line feed, as the M10's
  // sentences bring one every second.
  auto send = [](const Bytes& f) {
    receive(5, std::string(f.begin(), f.end()) + gnss_test::sentence("GNTXT,01,01,02,x"));
  };
  send(monRf(0x02));
  send(navStatus(0x10));
  send(monVer("ROM SPG 5.10 (7b202e)"));
  runMs(50);
  EXPECT_EQ(gnssGetJamStatus(), 2);
  EXPECT_EQ(gnssGetSpoofStatus(), 2);
  EXPECT_EQ(ubxGetFwVersion(0), 5u);
  EXPECT_STREQ(ubxGetFwType(), "SPG");
  // Further loads of the configuration leave one decoding task.
  ASSERT_TRUE(gnss_test::runOnTask([] { gnssLoadConfiguration(); }, 30000));
  ASSERT_TRUE(gnss_test::runOnTask([] { gnssLoadConfiguration(); }, 30000));
  osThreadId_t threads[64];
  const uint32_t n = osThreadEnumerate(threads, 64);
  int ubxTasks = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const char* name = osThreadGetName(threads[i]);
    if (name != nullptr && std::strcmp(name, "gnssUbxRxTask") == 0) ++ubxTasks;
  }
  EXPECT_EQ(ubxTasks, 1);
}

}  // namespace
