/*
 * Steers a clock by straight lines fitted to recent samples: a slope's distance from 1 is the
 * frequency error, and the intercept at the reference is the remaining offset with opposite sign.
 * Each sample moves the reference to its time, stores its point, scores and redoes the fits, then
 * picks one to steer by. The intercepts are relative to that shared reference, so whatever moves
 * it must adjust them too. The servo keeps clock_freq with the sign opposite to the frequency it
 * returns.
 */
#include "discipline/algos/linreg.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline {

namespace {
constexpr int kInitialErrorUpdates = 10;
constexpr double kErrorSmoothing = 0.02;
constexpr double kBetterFit = 1.05;

long double Since(std::int64_t v, std::int64_t reference) {
  return static_cast<long double>(static_cast<Int128>(v) - reference);
}
}  // namespace

// Carries the reference point forward to local time t: y counts local
// time, x the same time corrected by the frequency in force.
void linreg_servo::update_reference(std::int64_t local_ts) {
  if (last_update != 0) {
    const std::int64_t y_interval = SaturatingSub(local_ts, last_update);
    // The fraction of a nanosecond is carried over so that rounding does not build up in x. With
    // clock_freq 1000 and an interval of 1 s this gives 999999000.001: x moves by 999999000 and
    // 0.001 waits for the next sample.
    double x_interval = static_cast<double>(y_interval) / (1 + clock_freq / 1e9) + x_remainder;
    double whole = 0;
    x_remainder = std::modf(x_interval, &whole);
    if (!std::isfinite(x_remainder)) x_remainder = 0;
    const std::int64_t x_step = base::SaturatingCast<std::int64_t>(whole);
    reference.x = SaturatingAdd(reference.x, x_step);
    reference.y = SaturatingAdd(reference.y, y_interval);
    for (result& res : results) {
      res.intercept += res.slope * static_cast<double>(x_step) - static_cast<double>(y_interval);
    }
  }
  last_update = local_ts;
}

void linreg_servo::add_point(std::int64_t offset, double weight) {
  last_point = (last_point + 1) % kMaxPoints;
  // Seen from the reference, the newest point lies at x = 0 and y = -offset, so a good fit's
  // intercept is close to -offset.
  points[last_point] = {reference.x, SaturatingSub(reference.y, offset), weight};
  num_points = std::min(num_points + 1, kMaxPoints);
}

void linreg_servo::update_error(result& res, double y0) {
  const double e = std::fabs(res.intercept - y0);
  if (res.err_updates < kInitialErrorUpdates) {
    // A plain mean for the first ten errors, so an early one does not dominate: a mean of 100 over
    // 4 errors and a new error of 200 give 120. Later the same error would move 100 only to 102.
    res.err = (res.err * res.err_updates + e) / (res.err_updates + 1);
    ++res.err_updates;
  } else {
    res.err += kErrorSmoothing * (e - res.err);
  }
}

// Fits over 4, 8, ... points, newest first; the sums of one size carry on
// into the next. A fit without a finite slope (all x equal) is marked
// unusable by a zero slope.
void linreg_servo::regress() {
  const auto y0 = static_cast<double>(Since(points[last_point].y, reference.y));
  long double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  int taken = 0;
  for (int log2 = kMinSizeLog2; log2 <= kMaxSizeLog2; ++log2) {
    const int n = 1 << log2;
    if (n > num_points) break;
    result& res = results[log2 - kMinSizeLog2];
    // Must come before the refit: res still holds the line fitted without the newest point, so its
    // intercept is a true prediction of y0.
    if (res.slope != 0) update_error(res, y0);
    for (; taken < n; ++taken) {
      const point& p = points[(last_point - taken + kMaxPoints) % kMaxPoints];
      const long double x = Since(p.x, reference.x);
      const long double y = Since(p.y, reference.y);
      sw += p.w;
      sx += p.w * x;
      sy += p.w * y;
      sxx += p.w * x * x;
      sxy += p.w * x * y;
    }
    const long double denominator = sxx - sx * sx / sw;
    const auto slope = static_cast<double>((sxy - sx * sy / sw) / denominator);
    if (denominator == 0 || !std::isfinite(slope)) {
      res.slope = 0;
      continue;
    }
    res.slope = slope;
    res.intercept = static_cast<double>((sy - slope * sx) / sw);
  }
}

// The first usable fit, replaced by a longer one whose settled prediction
// error is not worse by more than 5 %.
void linreg_servo::choose_size() {
  size = 0;
  for (int i = 0; i < kResults; ++i) {
    const result& res = results[i];
    if (res.slope == 0) continue;
    const bool first = size == 0;
    // Each size is compared with the one chosen so far, not with the best: errors of 100, 104 and
    // 109 end at the third, since 109 is below 1.05 x 104.
    if (first || (res.err < kBetterFit * results[size - kMinSizeLog2].err &&
                  res.err_updates >= kInitialErrorUpdates)) {
      size = i + kMinSizeLog2;
    }
  }
}

double linreg_servo::linreg_sample(std::int64_t offset, std::int64_t local_ts, double weight, int& state) {
  update_reference(local_ts);
  add_point(offset, weight);
  regress();
  choose_size();
  state = kAlgoUnlocked;
  if (size < kMinSizeLog2) return -clock_freq;

  result& res = results[size - kMinSizeLog2];
  const double correction_span = size <= 4 ? 1 : size / 2;
  // An offset in ns spread over seconds is a rate in ppb. Sizes 5 and 6 spread it over 2 and 3
  // intervals (integer division), so an intercept of -3000 ns at size 6 and a 1 s interval adds
  // -1000 ppb.
  const double freq = 1e9 * (res.slope - 1) + res.intercept / update_interval / correction_span;
  if (!std::isfinite(freq)) return -clock_freq;  // no fit to steer by

  if (servo.WantsJump(std::fabs(res.intercept))) {
    // A jump takes the offset out of local time. The reference, the intercepts and last_update
    // shift with it, or the next interval would count the step as elapsed time.
    reference.y = SaturatingSub(reference.y, offset);
    for (result& r : results) r.intercept += static_cast<double>(offset);
    last_update = SaturatingSub(last_update, offset);
    state = kAlgoJump;
  } else {
    state = kAlgoLocked;
  }
  const double max = servo.MaxFrequency();
  clock_freq = std::clamp(freq, -max, max);
  frequency_ratio = res.slope / (1 + clock_freq / 1e9);
  return -clock_freq;
}

void linreg_servo::reset() {
  num_points = 0;
  last_update = 0;
  size = 0;
  frequency_ratio = 1.0;
  for (result& res : results) {
    // The err may stay, because with err_updates at 0 the next error replaces it. The clock_freq
    // is kept as well, so steering resumes from the frequency in force.
    res.slope = 0;
    res.err_updates = 0;
  }
}

LinReg::LinReg(std::int64_t maxAdjust, double initialFrequency)
    : max_adjust_(maxAdjust), last_ppb_(base::SaturatingCast<std::int64_t>(initialFrequency)) {
  servo_.clock_freq = -initialFrequency;
  servo_.servo.max_frequency = static_cast<double>(maxAdjust);
}

AlgoAnswer LinReg::CalculateFrequency(double offset, base::WallTime time) {
  AlgoAnswer answer;
  const double ppb =
      servo_.linreg_sample(base::SaturatingCast<std::int64_t>(offset), time.UnixNanos(), 1.0, answer.state);
  if (answer.state == kAlgoJump || answer.state == kAlgoLocked) servo_.servo.first_update = 0;
  const auto unlimited = base::SaturatingCast<std::int64_t>(ppb);
  // The next update_reference divides by clock_freq's rate, so that must match the limited
  // frequency, not the one the fit asked for.
  const std::int64_t out = RateLimited(unlimited, last_ppb_, max_adjust_);
  // The servo keeps the correction with its own sign.
  if (out != unlimited) servo_.clock_freq = -static_cast<double>(out);
  last_ppb_ = out;
  answer.entry.Frequency = out;
  return answer;
}

void LinReg::UpdatePPS(std::int8_t interval) { servo_.update_interval = std::ldexp(1.0, interval); }

}  // namespace velkarin::discipline
