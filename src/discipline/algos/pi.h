#pragma once
// Proportional-integral steering with a frequency estimate from its first
// two samples: it waits until the two lie far enough apart, estimates the
// drift from them, then steers with kp and ki, starting over when an offset
// exceeds the step threshold.
#include <array>
#include <cstdint>

#include "discipline/algos/algorithm.h"
#include "discipline/algos/servo_params.h"

namespace velkarin::discipline {

struct pi_servo {
  ServoParams servo;
  std::array<std::int64_t, 2> offset{};
  std::array<std::int64_t, 2> local{};  // ns since the Unix epoch
  double drift = 0;
  double kp = 0;
  double ki = 0;
  double last_freq = 0;
  int count = 0;
  double configured_pi_kp_scale = 0;
  double configured_pi_kp_exponent = -0.3;
  double configured_pi_kp_norm_max = 1.0;
  double configured_pi_ki_scale = 0;
  double configured_pi_ki_exponent = 0.3;
  double configured_pi_ki_norm_max = 2.0;

  // Sets the gains in force for a sync interval of x seconds.
  void pi_sync_interval(double x);
  void set_gain_scales(bool hardware);
  double pi_sample(std::int64_t off, std::int64_t local_ts, double weight, int& state);

 private:
  double second_sample(std::int64_t off, std::int64_t local_ts, int& state);
  double locked_sample(std::int64_t off, double weight, int& state);
};

class Pi : public Algorithm {
 public:
  static constexpr double kStepThreshold = 5'000'000;  // ns

  // An offset beyond stepThreshold (ns) restarts the servo; a host clock
  // passes its larger step boundary, so offsets it would not step keep
  // being steered.
  Pi(std::int64_t maxAdjust, double initialFrequency, bool hardwareGains, double stepThreshold = kStepThreshold);

  AlgoAnswer CalculateFrequency(double offset, base::WallTime time) override;
  void ResetServo() override { servo_.count = 0; }
  void SetTSType(int type) override;
  void UpdateClockFreq(double /*ppb*/) override {}
  void UpdatePPS(std::int8_t interval) override;

  const pi_servo& Servo() const { return servo_; }

 private:
  pi_servo servo_;
  std::int64_t max_adjust_;
  std::int64_t last_ppb_;
  std::int8_t interval_ = 0;
};

}  // namespace velkarin::discipline
