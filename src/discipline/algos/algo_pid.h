#pragma once
// PID steering: proportional and integral terms on the offset, and a
// derivative term from the least-squares gradient of the last seven
// offsets. The output is limited, and the integral is frozen while it is.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/logging/logger.h"
#include "discipline/algos/algorithm.h"
#include "discipline/algos/coefficient_store.h"
#include "discipline/algos/tuner/online_pid_tuner.h"
#include "discipline/statistics/best_fit_filtered.h"
#include "discipline/statistics/moving_median.h"

namespace velkarin::discipline {

struct PIDOptions {
  std::string uri;                 // the clock's name
  std::int64_t maxAdjust = 0;      // ppb, 0 = none
  double initialFrequency = 0;     // ppb in force at creation
  int timestampType = 0;
  bool usePIDTuner = false;
  bool enableLogging = false;      // clock_sync.advanced.steering.algo_logging
};

class AlgoPID : public Algorithm {
 public:
  static constexpr std::size_t kDerivativePoints = 7;

  AlgoPID(const PIDOptions& options, const CoefficientStore& store);

  AlgoAnswer CalculateFrequency(double offset, base::WallTime time) override;
  void ResetServo() override {}
  void SetTSType(int type) override;
  void UpdateClockFreq(double /*ppb*/) override {}
  void UpdatePPS(std::int8_t interval) override;

  core::AlgoLogEntry CalculateNewFrequency(std::int64_t offset, base::WallTime time);
  void UpdateCoefficients(int type);
  // The adjustment within the limit, and whether it had to be limited.
  std::pair<std::int64_t, bool> enforceAdjustmentLimit(std::int64_t adjustment) const;

  void SetReasonableFrequency(std::int64_t v) { reasonable_frequency_ = v; }
  std::int64_t GetLastAdjustment() const { return last_frequency_; }
  void SetIntegral(double v) { integral_ = v; }
  double GetIntegral() const { return integral_; }
  void SetMovingMinimum(bool enable, int n);
  const AlgoCoefficients& Coefficients() const { return coefficients_; }

 private:
  double DerivativeTerm();

  const CoefficientStore& store_;
  std::int64_t last_offset_ = 0;
  std::int64_t last_frequency_;
  double integral_;
  AlgoCoefficients coefficients_;
  BestFitFiltered best_fit_d_{kDerivativePoints};
  core::Logger logger_;
  bool enable_logging_;
  std::string uri_;
  std::int64_t max_adjust_;
  std::int8_t interval_ = 0;
  std::int64_t reasonable_frequency_ = kReasonableFrequency;
  std::unique_ptr<MovingMedian> moving_median_;  // set when smoothing
  int sw_ts_;
  std::unique_ptr<tuner::OnlinePIDTuner> pid_tuner_;  // set when learning
};

// The PID of a host clock, on the process's coefficient store.
std::unique_ptr<AlgoPID> NewAlgoPIDWithTuner(const std::string& uri, std::int64_t maxAdjust,
                                             double initialFrequency, int timestampType,
                                             bool usePIDTuner, bool enableLogging);

}  // namespace velkarin::discipline
