#include "Brio-integIO.h"

#include <array>

#include "Tavik-Disc-Io.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/task-map.h"
#include "main.h"

namespace {

struct Pin {
  GPIO_TypeDef* port;
  uint16_t pin;
};
struct ChannelPins {
  Pin inputMode;
  Pin currentMode;
  Pin output;
};
// Board wiring of the four channels (internal numbers 0-3).
const std::array<ChannelPins, kIoChannels> ioCfgPins{{
    {{GPIOE, GPIO_PIN_7}, {GPIOF, GPIO_PIN_11}, {GPIOB, GPIO_PIN_2}},
    {{GPIOE, GPIO_PIN_8}, {GPIOG, GPIO_PIN_1}, {GPIOG, GPIO_PIN_0}},
    {{GPIOE, GPIO_PIN_11}, {GPIOE, GPIO_PIN_10}, {GPIOE, GPIO_PIN_9}},
    {{GPIOE, GPIO_PIN_14}, {GPIOE, GPIO_PIN_13}, {GPIOE, GPIO_PIN_12}},
}};

// Scan order: the channel inputs, ADC input 16 (unused), the temperature
// sensor.
constexpr std::array<uint32_t, 6> kScan{ADC_CHANNEL_12, ADC_CHANNEL_13, ADC_CHANNEL_14,
                                        ADC_CHANNEL_15, ADC_CHANNEL_16, ADC_CHANNEL_TEMPSENSOR};
constexpr size_t kTempRank = 5;
constexpr uint32_t kPeriodTicks = 5;
// Six conversions of 247.5 + 12.5 cycles take well under 1 ms at any ADC
// clock the board uses; 2 ticks covers one tick of phase.
constexpr uint32_t kScanTimeoutTicks = 2;

struct ChannelSettings {
  bool inputMode;
  bool currentMode;
  bool outputEnable;
  uint8_t countRising;
  uint8_t countFalling;
};

std::array<ChannelSettings, kIoChannels> settings{};
std::array<volatile uint8_t, kIoChannels> ioOpPins{};
std::array<uint32_t, kScan.size()> adcSamp{};
volatile uint32_t tempSample = 0;
float tempCalVolts30 = 0.0f;
float tempCalSlope = 0.0f;
volatile bool calibrated = false;
volatile bool haveTempSample = false;
uint32_t ads1015cyc = 0;
volatile uint32_t failedScans = 0;
volatile bool lastScanFailed = false;
// Levels last driven on each channel's input-mode, current-mode and output
// pins. Rewriting a pin at its level does nothing on the port, so a pass
// writes only the pins that change.
std::array<std::array<int8_t, 3>, kIoChannels> driven{};
volatile bool pinsDirty = true;
osThreadId_t ioTask = nullptr;

ChannelSettings settingsFor(uint8_t mode) {
  ChannelSettings s{};
  switch (mode) {
    case kIoModeDigitalInput:
    case kIoModeInIntRising:
    case kIoModeInIntFalling:
    case kIoModeInIntChange:
    case kIoModeCountRising:
    case kIoModeCountFalling:
    case kIoModeCountChange: s.inputMode = true; break;
    case kIoModeCurrentInput: s.currentMode = true; break;
    case kIoModeDigitalOutput:
    case kIoModeOutOneShot:
    case kIoModeOutPwm: s.outputEnable = true; break;
    default: break;
  }
  s.countRising = mode == kIoModeCountRising || mode == kIoModeCountChange;
  s.countFalling = mode == kIoModeCountFalling || mode == kIoModeCountChange;
  return s;
}

void deriveSettings() {
  for (uint32_t ch = 0; ch < kIoChannels; ++ch) settings[ch] = settingsFor(cfgUtilGetIoChannelMode(ch));
}

void write(const Pin& p, bool high) {
  HAL_GPIO_WritePin(p.port, p.pin, high ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

void initPins() {
  __HAL_RCC_GPIOB_CLK_ENABLE();
  __HAL_RCC_GPIOE_CLK_ENABLE();
  __HAL_RCC_GPIOF_CLK_ENABLE();
  __HAL_RCC_GPIOG_CLK_ENABLE();
  GPIO_InitTypeDef out{};
  out.Mode = GPIO_MODE_OUTPUT_PP;
  out.Pull = GPIO_NOPULL;
  out.Speed = GPIO_SPEED_FREQ_LOW;
  for (const ChannelPins& c : ioCfgPins) {
    for (const Pin* p : {&c.inputMode, &c.currentMode, &c.output}) {
      write(*p, false);
      out.Pin = p->pin;
      HAL_GPIO_Init(p->port, &out);
    }
  }
  for (auto& levels : driven) levels = {0, 0, 0};
  pinsDirty = true;
}

void calibrateTemperature() {
  tempCalVolts30 = static_cast<float>(*TEMPSENSOR_CAL1_ADDR) * 3.0f / 4095.0f;
  tempCalSlope = (static_cast<float>(*TEMPSENSOR_CAL2_ADDR) * 3.0f / 4095.0f - tempCalVolts30) * 0.01f;
  calibrated = tempCalSlope != 0.0f;
}

bool initAdc() {
  hadc1.Instance = ADC1;
  hadc1.Init.ClockPrescaler = ADC_CLOCK_ASYNC_DIV1;
  hadc1.Init.Resolution = ADC_RESOLUTION_12B;
  hadc1.Init.DataAlign = ADC_DATAALIGN_RIGHT;
  hadc1.Init.ScanConvMode = ADC_SCAN_ENABLE;
  hadc1.Init.EOCSelection = ADC_EOC_SINGLE_CONV;
  hadc1.Init.ContinuousConvMode = DISABLE;
  hadc1.Init.NbrOfConversion = kScan.size();
  hadc1.Init.ExternalTrigConv = ADC_SOFTWARE_START;
  hadc1.Init.ExternalTrigConvEdge = ADC_EXTERNALTRIGCONVEDGE_NONE;
  hadc1.Init.DMAContinuousRequests = DISABLE;
  hadc1.Init.Overrun = ADC_OVR_DATA_OVERWRITTEN;
  if (HAL_ADC_Init(&hadc1) != HAL_OK) return false;
  for (size_t rank = 0; rank < kScan.size(); ++rank) {
    ADC_ChannelConfTypeDef c{};
    c.Channel = kScan[rank];
    c.Rank = static_cast<uint32_t>(rank + 1);
    c.SamplingTime = ADC_SAMPLETIME_247CYCLES_5;
    c.SingleDiff = ADC_SINGLE_ENDED;
    c.OffsetNumber = ADC_OFFSET_NONE;
    if (HAL_ADC_ConfigChannel(&hadc1, &c) != HAL_OK) return false;
  }
  return HAL_ADCEx_Calibration_Start(&hadc1, ADC_SINGLE_ENDED) == HAL_OK;
}

// One scan, each conversion polled with a bound; false when one does not
// complete. Polled rather than waited for by DMA: six conversions take some
// 80 us, and a completion interrupt every 5 ms costs the kernel more than
// the wait. A single scan ends by itself; the converter stays enabled for
// the next one and is stopped only after a failure.
bool collectScan() {
  if (HAL_ADC_Start(&hadc1) != HAL_OK) return false;
  for (uint32_t& sample : adcSamp) {
    if (HAL_ADC_PollForConversion(&hadc1, kScanTimeoutTicks) != HAL_OK) {
      (void)HAL_ADC_Stop(&hadc1);
      return false;
    }
    sample = HAL_ADC_GetValue(&hadc1);
  }
  return true;
}

void drive(uint32_t ch, size_t which, const Pin& p, bool high) {
  int8_t& last = driven[ch][which];
  if (last == (high ? 1 : 0)) return;
  write(p, high);
  last = high ? 1 : 0;
}

// The pins go first, so that the conditioning of a new mode applies to the
// sample of this pass and a change shows within one period.
// Only after a change of settings or output state: the levels hold between.
void drivePins() {
  if (!pinsDirty) return;
  pinsDirty = false;
  for (uint32_t ch = 0; ch < kIoChannels; ++ch) {
    const ChannelSettings& s = settings[ch];
    const ChannelPins& p = ioCfgPins[ch];
    drive(ch, 0, p.currentMode, s.currentMode);
    drive(ch, 1, p.inputMode, s.inputMode);
    drive(ch, 2, p.output, s.outputEnable && ioOpPins[ch] != 0);
  }
}

void processSamples() {
  bool reported = false;
  const uint32_t* sample = adcSamp.data();
  const ChannelSettings* s = settings.data();
  for (uint32_t ch = 0; ch < kIoChannels; ++ch, ++sample, ++s) {
    if (tavDiscIoProcessIp(ch, ads1015cyc, *sample, s->countRising, s->countFalling)) {
      tavDiscIoSetIpReport(ch, 1);
      reported = true;
    }
  }
  tempSample = adcSamp[kTempRank];
  haveTempSample = true;
  ads1015cyc = ads1015cyc >= kIoSampleSlots - 1 ? 0 : ads1015cyc + 1;
  if (reported) tavDiscIoRequestReport();
}

void samplePass() {
  drivePins();
  const bool ok = collectScan();
  lastScanFailed = !ok;
  // A scan that did not complete leaves no sample: the channels keep their
  // state rather than filter a stale or half-written buffer.
  if (ok) {
    processSamples();
  } else {
    failedScans = failedScans + 1;
  }
}

void reloadOnChange() {
  if ((osThreadFlagsGet() & CFG_FLAG_IO) == 0) return;
  deriveSettings();
  tavDiscIoLoadConfiguration();
  pinsDirty = true;
  (void)osThreadFlagsClear(CFG_FLAG_ALL);
}

}  // namespace

void brioIntegIoTask(void*) {
  calibrateTemperature();
  initPins();
  if (!initAdc()) failedScans = failedScans + 1;
  tavDiscIoInit();
  deriveSettings();
  tavDiscIoLoadConfiguration();
  uint32_t wake = osKernelGetTickCount();
  for (;;) {
    // Ahead of the pass, so that a new mode drives the pins in this one.
    reloadOnChange();
    samplePass();
    wake += kPeriodTicks;
    // A wake time already past (the task was starved) is refused: start
    // again from now instead of running passes back to back.
    if (osDelayUntil(wake) != osOK) {
      wake = osKernelGetTickCount() + 1;
      (void)osDelayUntil(wake);
    }
  }
}

void brioIntegIoInit() {
  if (ioTask != nullptr) return;
  ioTask = taskMapCreate(TaskId::BrioIntegIo);
  cfgRegisterThreadToNotify(ioTask);
}

void brioIntegIoDeinit() {
  if (ioTask == nullptr) return;
  (void)osThreadTerminate(ioTask);
  ioTask = nullptr;
  (void)HAL_ADC_Stop(&hadc1);
}

uint8_t brioIntegIoGetDoState(uint32_t channel) {
  return channel < kIoChannels && ioOpPins[channel] != 0 ? 1 : 0;
}

void brioIntegIoSetDoState(uint32_t channel, uint8_t state) {
  if (channel >= kIoChannels) return;
  ioOpPins[channel] = state;
  pinsDirty = true;
}

float brioIo_getMcuTemp() {
  // Before the first scan a zero sample would read as some -240 C.
  if (!calibrated || !haveTempSample) return 0.0f;
  return (static_cast<float>(tempSample) * 0.0005f - tempCalVolts30) / tempCalSlope + 30.0f;
}

uint32_t brioIntegIoFailedScans() {
  return failedScans;
}

void brioIntegIoSelfTest(json_object* report) {
  json_object* gpio = json_object_new_object();
  if (gpio == nullptr) return;
  if (lastScanFailed) json_object_object_add(gpio, "ADC", json_object_new_string("FAIL"));
  json_object_object_add(report, "GPIO", gpio);
}
