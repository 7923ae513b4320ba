#include "discipline/algos/algo_pid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.h"

namespace velkarin::discipline {

namespace {
constexpr int kTunerHistory = 20;
constexpr double kTunerLearningRate = 0.001;
constexpr double kTunerExploration = 0.01;
}  // namespace

AlgoPID::AlgoPID(const PIDOptions& options, const CoefficientStore& store)
    : store_(store),
      last_frequency_(base::SaturatingCast<std::int64_t>(options.initialFrequency)),
      integral_(static_cast<double>(last_frequency_)),
      logger_(core::NewLogger("Servo/Algos/PID/" + options.uri)),
      enable_logging_(options.enableLogging),
      uri_(options.uri),
      max_adjust_(options.maxAdjust),
      sw_ts_(options.timestampType) {
  UpdatePPS(0);
  if (options.usePIDTuner) {
    pid_tuner_ = std::make_unique<tuner::OnlinePIDTuner>(kTunerHistory, kTunerLearningRate, kTunerExploration,
                                                         coefficients_.KP, coefficients_.KI, coefficients_.KD);
    pid_tuner_->SetInterval(interval_);
  }
}

AlgoAnswer AlgoPID::CalculateFrequency(double offset, base::WallTime time) {
  return {CalculateNewFrequency(base::SaturatingCast<std::int64_t>(offset), time), kAlgoLocked};
}

void AlgoPID::SetTSType(int type) {
  sw_ts_ = type;
  UpdatePPS(interval_);
}

void AlgoPID::UpdatePPS(std::int8_t interval) {
  if (pid_tuner_) pid_tuner_->SetInterval(interval);
  interval_ = interval;
  UpdateCoefficients(sw_ts_ != 0 ? kCoefficientsHardware : kCoefficientsSoftware);
}

void AlgoPID::UpdateCoefficients(int type) {
  if (auto set = store_.GetCoefficientsForType(type, interval_)) coefficients_ = *set;
}

std::pair<std::int64_t, bool> AlgoPID::enforceAdjustmentLimit(std::int64_t adjustment) const {
  std::int64_t limit = coefficients_.STEERINGLIMIT;
  if (reasonable_frequency_ != 0) {
    limit = max_adjust_ != 0 ? std::min(reasonable_frequency_, max_adjust_) : reasonable_frequency_;
  } else if (max_adjust_ != 0) {
    limit = max_adjust_;
  }
  // A negative limit would invert the band; its size is what counts.
  limit = limit == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                            : std::abs(limit);
  if (adjustment > limit) return {limit, true};
  if (adjustment < -limit) return {-limit, true};
  return {adjustment, false};
}

void AlgoPID::SetMovingMinimum(bool enable, int n) {
  if (enable == (moving_median_ != nullptr)) return;
  moving_median_ = enable ? NewMovingMedian(n) : nullptr;
}

// KD x gradient x log10(|mean|): nothing until seven points exist, and
// nothing when the mean offset is 0 or the product is not finite.
double AlgoPID::DerivativeTerm() {
  const double gradient = best_fit_d_.GetLeastSquaresGradientFiltered();
  const double mean = best_fit_d_.GetAbsMean();
  const double d = coefficients_.KD * gradient * std::log10(mean);
  return std::isfinite(d) ? d : 0.0;
}

core::AlgoLogEntry AlgoPID::CalculateNewFrequency(std::int64_t offset, base::WallTime time) {
  if (pid_tuner_) {
    pid_tuner_->Update(static_cast<double>(offset));
    const tuner::Gains gains = pid_tuner_->Predict();
    coefficients_.KP = gains.kp;
    coefficients_.KI = gains.ki;
    coefficients_.KD = gains.kd;
  }
  if (moving_median_) offset = moving_median_->Sample(offset);
  best_fit_d_.AddValue({time.UnixNanos(), offset});

  const double d = DerivativeTerm();
  const double integral_step = coefficients_.KI * static_cast<double>(offset);
  const double i = integral_ + integral_step;
  const double p = coefficients_.KP * static_cast<double>(offset);
  const auto [adjustment, limited] = enforceAdjustmentLimit(base::SaturatingCast<std::int64_t>(i + p + d));
  // Anti-windup: the integral stays where it is while the output saturates.
  if (!limited) integral_ += integral_step;
  last_frequency_ = adjustment;
  last_offset_ = offset;

  core::AlgoLogEntry entry;
  entry.URI = uri_;
  entry.Frequency = adjustment;
  entry.PComponent = std::trunc(p);
  entry.IComponent = std::trunc(i);
  entry.DComponent = std::trunc(d);
  entry.LoggingEnabled = enable_logging_;
  entry.WindowsFreqDelta = adjustment;
  return entry;
}

std::unique_ptr<AlgoPID> NewAlgoPIDWithTuner(const std::string& uri, std::int64_t maxAdjust,
                                             double initialFrequency, int timestampType,
                                             bool usePIDTuner, bool enableLogging) {
  PIDOptions options{uri, maxAdjust, initialFrequency, timestampType, usePIDTuner, enableLogging};
  return std::make_unique<AlgoPID>(options, GetCoefficientStore());
}

}  // namespace velkarin::discipline
