/*
 * Steers a clock by a proportional and an integral term, after estimating the drift from two
 * samples. The count selects the stage: 0 stores the first sample, 1 waits for a second one far
 * enough away, 2 steers. While unlocked the servo repeats last_freq, and a restart keeps the drift
 * learned so far. The gains depend on both the scales and the sync interval, so a change of either
 * must recompute them.
 */
#include "discipline/algos/pi.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline {

namespace {
// The drift estimate needs the two samples this far apart: 0.016 / ki
// seconds, at most 1000 s, with a margin of 0.1 %.
constexpr double kFrequencyEstimateMargin = 0.001;
constexpr double kMaxEstimateInterval = 1000.0;
// Keeps (10^9 - drift) x (offset difference) inside 128 bits.
constexpr std::int64_t kDriftBound = std::int64_t{1} << 62;
}  // namespace

void pi_servo::set_gain_scales(bool hardware) {
  configured_pi_kp_scale = hardware ? 0.7 : 0.1;
  configured_pi_ki_scale = hardware ? 0.3 : 0.001;
}

void pi_servo::pi_sync_interval(double x) {
  // The caps shrink with the interval so that long intervals do not overcorrect. With hardware
  // scales and x = 16 the power laws give about 0.30 and 0.69, and the caps reduce them to 0.0625
  // and 0.125.
  kp = std::min(configured_pi_kp_scale * std::pow(x, configured_pi_kp_exponent), configured_pi_kp_norm_max / x);
  ki = std::min(configured_pi_ki_scale * std::pow(x, configured_pi_ki_exponent), configured_pi_ki_norm_max / x);
}

double pi_servo::second_sample(std::int64_t off, std::int64_t local_ts, int& state) {
  offset[1] = off;
  local[1] = local_ts;
  state = kAlgoUnlocked;
  // Without forward time there is no rate to compute, and elapsed would be zero or negative as a
  // divisor below; the next sample starts a new pair.
  if (local[1] <= local[0]) {
    count = 0;
    return last_freq;
  }
  const Int128 elapsed = static_cast<Int128>(local[1]) - local[0];
  double d = static_cast<double>(elapsed) / 1e9;
  d += kFrequencyEstimateMargin * d;
  // A smaller ki needs a longer baseline: 0.001 asks for 16 s, which the margin lets a pair 15.99
  // s apart satisfy.
  const double wait = std::min(0.016 / ki, kMaxEstimateInterval);
  if (wait > d) return last_freq;  // the next sample replaces the second one

  const std::int64_t whole_drift = std::clamp(base::SaturatingCast<std::int64_t>(drift), -kDriftBound, kDriftBound);
  const Int128 change = (Int128{1'000'000'000} - whole_drift) * (static_cast<Int128>(offset[1]) - offset[0]);
  // The estimate is added to the drift already in force, because the offsets were measured under
  // it. From a drift of 0, an offset growing by 2000 ns in 16 s gives 125 ppb.
  drift += static_cast<double>(ClampToInt64(change / elapsed));
  const double max = servo.MaxFrequency();
  drift = std::clamp(drift, -max, max);
  state = servo.WantsJump(std::fabs(static_cast<double>(off))) ? kAlgoJump : kAlgoLocked;
  count = 2;
  return drift;
}

double pi_servo::locked_sample(std::int64_t off, double weight, int& state) {
  const double abs_offset = std::fabs(static_cast<double>(off));
  // The sample that trips the threshold is not stored; the one after it becomes the first of the
  // new pair.
  if (servo.step_threshold != 0 && abs_offset > servo.step_threshold) {
    state = kAlgoUnlocked;
    count = 0;
    return last_freq;
  }
  const double ki_term = ki * static_cast<double>(off) * weight;
  double ppb = kp * static_cast<double>(off) * weight + drift + ki_term;
  const double max = servo.MaxFrequency();
  if (ppb < -max) {
    ppb = -max;
  } else if (ppb > max) {
    ppb = max;
  } else {
    // The integral grows only while the output is within its limits, so it cannot wind up during
    // saturation. With kp 0.1, ki 0.001, drift 50 and an offset of 1000, the output is 151 and the
    // drift becomes 51.
    drift += ki_term;
  }
  state = kAlgoLocked;
  return ppb;
}

double pi_servo::pi_sample(std::int64_t off, std::int64_t local_ts, double weight, int& state) {
  double answer = last_freq;
  switch (count) {
    case 0:
      offset[0] = off;
      local[0] = local_ts;
      state = kAlgoUnlocked;
      count = 1;
      break;
    case 1: answer = second_sample(off, local_ts, state); break;
    default: answer = locked_sample(off, weight, state); break;
  }
  last_freq = answer;
  return answer;
}

Pi::Pi(std::int64_t maxAdjust, double initialFrequency, bool hardwareGains, double stepThreshold)
    : max_adjust_(maxAdjust), last_ppb_(base::SaturatingCast<std::int64_t>(initialFrequency)) {
  servo_.drift = initialFrequency;
  servo_.last_freq = initialFrequency;
  servo_.set_gain_scales(hardwareGains);
  servo_.servo.max_frequency = static_cast<double>(maxAdjust);
  servo_.servo.step_threshold = stepThreshold;
  // Must follow set_gain_scales: with the scales still 0, both gains would come out as 0.
  UpdatePPS(0);
}

AlgoAnswer Pi::CalculateFrequency(double offset, base::WallTime time) {
  AlgoAnswer answer;
  const double ppb = servo_.pi_sample(base::SaturatingCast<std::int64_t>(offset), time.UnixNanos(), 1.0, answer.state);
  if (answer.state == kAlgoJump || answer.state == kAlgoLocked) servo_.servo.first_update = 0;
  const std::int64_t out = RateLimited(base::SaturatingCast<std::int64_t>(ppb), last_ppb_, max_adjust_);
  last_ppb_ = out;
  answer.entry.Frequency = out;
  return answer;
}

void Pi::SetTSType(int type) {
  servo_.set_gain_scales(type != 0);
  servo_.pi_sync_interval(std::ldexp(1.0, interval_));
}

void Pi::UpdatePPS(std::int8_t interval) {
  interval_ = interval;
  servo_.pi_sync_interval(std::ldexp(1.0, interval));
}

}  // namespace velkarin::discipline
