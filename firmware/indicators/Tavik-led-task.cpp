/*
 * Two tasks run the board's indicators. The LED task redraws three LEDs every 250 ms from
 * blueState and redState, which indicatorsIridState sets, and re-reads its setting when the
 * configuration flag arrives. The buzzer task, created only if enabled at start-up, steps through
 * kBuzzerTune while bBuzzerState is set. Pins are prepared before the tasks start, and the tasks
 * end before the outputs are switched off.
 */
#include "Tavik-led-task.h"

#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/task-map.h"
#include "main.h"

volatile uint8_t blueState = 0;
volatile uint8_t redState = 0;
volatile uint8_t bLedsEnabled = 0;
volatile uint8_t bBuzzerState = 0;
volatile uint32_t buzzerNote = 0;

namespace {

constexpr uint16_t kRedPin = GPIO_PIN_2;
constexpr uint16_t kRunPin = GPIO_PIN_3;
constexpr uint16_t kBluePin = GPIO_PIN_4;
constexpr uint32_t kBlinkMs = 250;
constexpr uint32_t kDisabledPollMs = 1000;
constexpr uint32_t kNoteGapMs = 20;
constexpr uint32_t kTunePauseMs = 5000;
// Timer 4 counts at 100 kHz: its 12.5 MHz clock divided by 125.
constexpr uint32_t kBuzzerPrescaler = 125 - 1;

static_assert(sizeof kBuzzerScale / sizeof kBuzzerScale[0] == 24);
// buzzerTask indexes the scale without a check, so an entry above 23 must stop the build here.
constexpr bool tuneInScale() {
  for (const BuzzerNote& n : kBuzzerTune)
    if (n.scaleIndex >= 24) return false;
  return true;
}
static_assert(tuneInScale(), "every note of the tune is on the scale");

uint8_t iridState = 0;
osThreadId_t ledTask = nullptr;
osThreadId_t buzTask = nullptr;
TIM_HandleTypeDef htim4;

// The LEDs are lit while their pin is low.
void led(uint16_t pin, bool on) {
  HAL_GPIO_WritePin(GPIOE, pin, on ? GPIO_PIN_RESET : GPIO_PIN_SET);
}
void allOff() {
  led(kRedPin, false);
  led(kRunPin, false);
  led(kBluePin, false);
}
bool shown(uint8_t state, bool phase) {
  return state == 2 || (state == 1 && phase);
}

void initLedPins() {
  __HAL_RCC_GPIOE_CLK_ENABLE();
  // The pins are driven high before they become outputs, so the LEDs do not flash on during
  // set-up.
  allOff();
  GPIO_InitTypeDef out{};
  out.Mode = GPIO_MODE_OUTPUT_PP;
  out.Pull = GPIO_NOPULL;
  out.Speed = GPIO_SPEED_FREQ_LOW;
  out.Pin = kRedPin | kRunPin | kBluePin;
  HAL_GPIO_Init(GPIOE, &out);
}

// Takes the configured setting; a change switches every LED off first.
void takeSetting() {
  const uint8_t enabled = cfgUtilsIsLedsEnabled() ? 1 : 0;
  if (enabled != bLedsEnabled) {
    allOff();
    bLedsEnabled = enabled;
  }
}

void initBuzzerTimer() {
  htim4.Instance = TIM4;
  htim4.Init.Prescaler = kBuzzerPrescaler;
  htim4.Init.CounterMode = TIM_COUNTERMODE_UP;
  htim4.Init.Period = kBuzzerScale[0] - 1;
  htim4.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  htim4.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
  (void)HAL_TIM_PWM_Init(&htim4);
  TIM_OC_InitTypeDef oc{};
  oc.OCMode = TIM_OCMODE_PWM1;
  oc.Pulse = kBuzzerScale[0] / 2;
  oc.OCFastMode = TIM_OCFAST_DISABLE;
  oc.OCPolarity = TIM_OCPOLARITY_HIGH;
  (void)HAL_TIM_PWM_ConfigChannel(&htim4, &oc, TIM_CHANNEL_1);
  // The second pin inverted: the piezo sees twice the swing.
  oc.OCPolarity = TIM_OCPOLARITY_LOW;
  (void)HAL_TIM_PWM_ConfigChannel(&htim4, &oc, TIM_CHANNEL_2);
}

void buzzerStop() {
  (void)HAL_TIM_PWM_Stop(&htim4, TIM_CHANNEL_1);
  (void)HAL_TIM_PWM_Stop(&htim4, TIM_CHANNEL_2);
}

// Entry 255 gives a reload of 254 and a compare of 127: about 392 Hz at near half duty. Both
// channels need the same compare value to stay in antiphase.
void buzzerPlay(uint16_t period) {
  // The period in counts is the entry: the counter reloads at entry - 1.
  __HAL_TIM_SET_AUTORELOAD(&htim4, period - 1U);
  __HAL_TIM_SET_COMPARE(&htim4, TIM_CHANNEL_1, period / 2U);
  __HAL_TIM_SET_COMPARE(&htim4, TIM_CHANNEL_2, period / 2U);
  (void)HAL_TIM_PWM_Start(&htim4, TIM_CHANNEL_1);
  (void)HAL_TIM_PWM_Start(&htim4, TIM_CHANNEL_2);
}

}  // namespace

void indicatorTask(void*) {
  takeSetting();
  bool phase = false;
  for (;;) {
    if (bLedsEnabled) {
      led(kRunPin, true);
      led(kBluePin, shown(blueState, phase));
      led(kRedPin, shown(redState, !phase));  // alternate with blue when both blink
      osDelay(kBlinkMs);
      phase = !phase;
    }
    // The flag is only read here and the dark wait below leaves it set, so this branch handles a
    // change in both cases.
    if (osThreadFlagsGet() & CFG_FLAG_LEDS) {
      takeSetting();
      (void)osThreadFlagsClear(CFG_FLAG_ALL);
      continue;
    }
    // Dark: wake on the change flag at once rather than at the next second.
    if (!bLedsEnabled) {
      (void)osThreadFlagsWait(CFG_FLAG_LEDS, osFlagsWaitAny | osFlagsNoClear, kDisabledPollMs);
    }
  }
}

void buzzerTask(void*) {
  initBuzzerTimer();
  uint32_t note = 0;
  for (;;) {
    // A silent pass takes 1000 + 5000 ms, so a newly set bBuzzerState can go unnoticed for about 6
    // s. Clearing it mid-tune still lets the current note finish.
    if (!bBuzzerState) {
      osDelay(1000);
      buzzerStop();
      osDelay(kTunePauseMs);
      note = 0;
      continue;
    }
    buzzerNote = note;
    buzzerPlay(kBuzzerScale[kBuzzerTune[note].scaleIndex]);
    osDelay(kBuzzerTune[note].ms);
    buzzerStop();
    if (note + 1 < sizeof kBuzzerTune / sizeof kBuzzerTune[0]) {
      // The gap separates equal neighbours: notes 2 and 3 both use scale index 7 and would
      // otherwise run together.
      osDelay(kNoteGapMs);
      ++note;
    } else {
      osDelay(kTunePauseMs);
      note = 0;
    }
  }
}

void indicatorsInit() {
  initLedPins();
  if (ledTask == nullptr) {
    ledTask = taskMapCreate(TaskId::Led);
    cfgRegisterThreadToNotify(ledTask);
  }
  if (buzTask == nullptr && cfgUtilsIsBuzzerEnabled()) buzTask = taskMapCreate(TaskId::Buzzer);
}

void indicatorsDeinit() {
  if (ledTask != nullptr) {
    (void)osThreadTerminate(ledTask);
    ledTask = nullptr;
  }
  if (buzTask != nullptr) {
    (void)osThreadTerminate(buzTask);
    buzTask = nullptr;
    // The timer generates PWM without the task, so a note cut off by the termination would sound
    // on.
    buzzerStop();
  }
  allOff();
}

void indicatorsIridState(uint8_t state) {
  iridState = state;
  switch (state) {
    case 0: blueState = 0; redState = 0; break;
    case 1: blueState = 1; redState = 0; break;
    case 2: blueState = 2; redState = 0; break;
    // The LED task gives red the opposite phase, so the two blink in turn.
    case 3: blueState = 1; redState = 1; break;
    default: blueState = 0; redState = 0; break;
  }
}
