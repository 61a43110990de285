/*
 * Turns raw ADC samples into a debounced state, a pulse count and a moving sum for each input
 * channel, and marks channels that are due for a report. The sampling task calls tavDiscIoInit,
 * then tavDiscIoLoadConfiguration, then feeds tavDiscIoProcessIp one sample per channel and pass.
 * The getters read the resulting shared channel records. Edges, output changes and elapsed periods
 * set report flags, and a registered callback is told when to look at them.
 */
#include "Tavik-Disc-Io.h"

#include <array>

#include "Brio-integIO.h"
#include "config/Tavik-cfgUtils.h"

namespace {

// 1 V at a channel input is 198 counts: 0.05 x 3960.
constexpr double kCountsPerVolt = 0.05 * 3960.0;
// Applies to the moving sum, not to one sample: 3960 / 198 is 20 samples, so it must change
// together with the window length.
constexpr float kSumPerVolt = 3960.0f;
constexpr float kAmpsPerSumCount = 0.00025f;

struct InputChannel {
  uint8_t mode;
  // Equals the total of all slots at any time between samples; both start at zero.
  uint32_t movingSum;
  std::array<uint32_t, kIoSampleSlots> slots;
  uint32_t highCount;
  uint32_t lowCount;
  uint32_t upper;
  uint32_t lower;
  uint32_t filter;
  uint8_t state;
  uint32_t pulseCount;
  uint32_t reportPeriod;
  uint8_t report;
};

std::array<InputChannel, kIoChannels> ioIpPins{};
std::array<uint8_t, kIoChannels> ioOpCfgPins{};  // mode copied at load
TavDiscIoReportEvent reportEvent = nullptr;

uint32_t toCount(double volts) {
  const double c = volts * kCountsPerVolt;
  return c <= 0.0 ? 0U : static_cast<uint32_t>(c);
}

struct Thresholds {
  uint32_t upper;
  uint32_t lower;
};
// A threshold of 2.0 V with 0.5 V hysteresis gives 2.25 x 198 = 445 and 1.75 x 198 = 346,
// fractions cut off.
Thresholds thresholdsOf(float thres, float hyst) {
  return {toCount(static_cast<double>(thres) + static_cast<double>(hyst) / 2.0),
          toCount(static_cast<double>(thres) - static_cast<double>(hyst) / 2.0)};
}

bool reportsRising(uint8_t mode) {
  return mode == kIoModeInIntRising || mode == kIoModeInIntChange;
}
bool reportsFalling(uint8_t mode) {
  return mode == kIoModeInIntFalling || mode == kIoModeInIntChange;
}

}  // namespace

void tavDiscIoInit() {
  ioIpPins = {};
}

// Compares whole counts, not volts: 2.25 V with 0.002 V hysteresis gives 445 for both limits and
// is refused.
uint8_t tavDiscIoThresholdsValid(float thres, float hyst) {
  const Thresholds t = thresholdsOf(thres, hyst);
  return t.upper > t.lower ? 1 : 0;
}

// Only settings are replaced; state, run lengths, moving sum and pulse count carry on across a
// reload.
uint8_t tavDiscIoLoadConfiguration() {
  for (uint32_t ch = 0; ch < kIoChannels; ++ch) {
    InputChannel& c = ioIpPins[ch];
    Thresholds t = thresholdsOf(cfgUtilGetIoChannelThres(ch), cfgUtilGetIoChannelHyst(ch));
    // Equal thresholds would let one sample count as both high and low, an
    // edge every filter length on a steady level: keep a one-count dead band.
    if (t.upper <= t.lower) {
      // An upper limit of 0 is raised first, because 0 - 1 would wrap to a huge lower limit.
      if (t.upper == 0) t.upper = 1;
      t.lower = t.upper - 1;
    }
    c.upper = t.upper;
    c.lower = t.lower;
    c.mode = cfgUtilGetIoChannelMode(ch);
    c.filter = cfgUtilGetIoChannelFilter(ch);
    c.reportPeriod = cfgUtilGetIoChannelReportPeriod(ch);
    ioOpCfgPins[ch] = c.mode;
  }
  return 1;
}

// An edge needs filter + 1 consecutive samples beyond a threshold: with a filter of 3, three
// samples fill the run counter and the fourth flips the state. Samples between the thresholds
// reset both runs but keep the state. As the state starts at 0, an input already high at start-up
// produces a rising edge.
uint8_t tavDiscIoProcessIp(uint32_t channel, uint32_t cycle, uint32_t sample, uint8_t countRising,
                           uint8_t countFalling) {
  if (channel >= kIoChannels || cycle >= kIoSampleSlots) return 0;
  InputChannel& c = ioIpPins[channel];
  uint32_t& slot = c.slots[cycle];
  // The oldest sample leaves as the new one enters: 3960 - 198 + 200 = 3962.
  c.movingSum = c.movingSum - slot + sample;
  slot = sample;

  uint8_t report = 0;
  if (sample >= c.upper) {
    if (c.highCount >= c.filter) {
      if (c.state == 0) {
        if (countRising) ++c.pulseCount;
        if (reportsRising(c.mode)) report = 1;
        c.state = 1;
      }
    } else {
      ++c.highCount;
    }
  } else {
    c.highCount = 0;
  }

  if (sample > c.lower) {
    c.lowCount = 0;
    // A rising edge found above leaves through here, so its report must be passed on.
    return report;
  }
  if (c.lowCount < c.filter) {
    ++c.lowCount;
  } else if (c.state == 1) {
    if (countFalling) ++c.pulseCount;
    if (reportsFalling(c.mode)) report = 1;
    c.state = 0;
  }
  return report;
}

uint8_t tavDiscIoGetIpState(uint32_t channel) {
  return channel < kIoChannels ? ioIpPins[channel].state : 0;
}
uint32_t tavDiscIoGetIpPulseCount(uint32_t channel) {
  return channel < kIoChannels ? ioIpPins[channel].pulseCount : 0;
}
uint8_t tavDiscIoGetIpMode(uint32_t channel) {
  return channel < kIoChannels ? ioIpPins[channel].mode : 0;
}
// Reads low after tavDiscIoInit until every slot has been filled once.
float tavDiscIoGetChannelVoltage(uint32_t channel) {
  return channel < kIoChannels ? static_cast<float>(ioIpPins[channel].movingSum) / kSumPerVolt
                               : 0.0f;
}
float tavDiscIoGetChannelCurrent(uint32_t channel) {
  return channel < kIoChannels
             ? static_cast<float>(ioIpPins[channel].movingSum) * kAmpsPerSumCount
             : 0.0f;
}
uint32_t tavDiscIoGetChannelIndex(uint32_t channel) {
  return channel < kIoChannels ? channel + 1 : 0;
}
uint8_t tavDiscIoGetIpReport(uint32_t channel) {
  return channel < kIoChannels ? ioIpPins[channel].report : 0;
}
uint8_t tavDiscIoSetIpReport(uint32_t channel, uint8_t flag) {
  if (channel < kIoChannels) ioIpPins[channel].report = flag;
  return 1;
}

bool tavDiscIoIsOutput(uint32_t channel) {
  if (channel >= kIoChannels) return false;
  return ioOpCfgPins[channel] == kIoModeDigitalOutput ||
         ioOpCfgPins[channel] == kIoModeOutConfirmed;
}

// Returns 1 for off and 2 for on, the codes tavDiscIoSetOutputState takes, leaving 0 for an
// invalid channel.
uint8_t tavDiscIoGetOpState(uint32_t channel) {
  if (channel >= kIoChannels) return 0;
  return static_cast<uint8_t>(brioIntegIoGetDoState(channel) + 1);
}

uint8_t tavDiscIoSetOutputState(uint32_t channel, uint8_t state) {
  if (channel >= kIoChannels) return 0;
  uint8_t ok = 0;
  if (state == 1 || state == 2) {
    brioIntegIoSetDoState(channel, state == 2 ? 1 : 0);
    ok = 1;
  }
  if (cfgUtilGetIoChannelOutConf(channel)) ioIpPins[channel].report = 1;
  return ok;
}

void tavDiscIoSetReportEvent(TavDiscIoReportEvent event) {
  reportEvent = event;
}

uint8_t tavDiscIoRequestReport() {
  return reportEvent != nullptr ? reportEvent() : 0;
}

void tavDiscIoReportInit() {}

void tavDiscIoReportProcess(uint32_t utc) {
  bool any = false;
  for (InputChannel& c : ioIpPins) {
    // The zero test must come first to avoid a division by zero. Periods align to utc, not to the
    // load time: 60 is due at 120 and 180.
    if (c.reportPeriod != 0 && utc % c.reportPeriod == 0) {
      c.report = 1;
      any = true;
    }
  }
  if (any) tavDiscIoRequestReport();
}
