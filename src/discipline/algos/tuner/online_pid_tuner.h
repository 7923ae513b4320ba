#pragma once
// Fixed PID gains suit one path and one oscillator; this learner adjusts
// them to the host it runs on by watching how the recent offsets respond.
// It is optional because a learner can also wander: its proposals are
// clamped per interval. The raw offsets are too noisy to learn from, so a
// scalar Kalman filter smooths them first, tuning its own noise estimates
// since the path's noise is not known in advance.
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace velkarin::discipline::tuner {

class KalmanFilter {
 public:
  // Takes one measurement and answers the new estimate.
  double Update(double z);
  double Estimate() const { return x_; }

 private:
  double x_ = 0;
  double p_ = 1.0;
  double q_ = 0.00001;
  double r_ = 0.001;
  bool auto_tune_ = true;
  double smoothing_ = 0.95;
  double innovation_ma_ = 0;
  static constexpr double kMinR = 0.000001, kMaxR = 0.1;
  static constexpr double kMinQ = 0.0000001, kMaxQ = 0.01;
};

struct Gains {
  double kp = 0;
  double ki = 0;
  double kd = 0;
};

class OnlinePIDTuner {
 public:
  // `seed` makes the random weights and exploration noise repeatable.
  OnlinePIDTuner(int history_size, double learning_rate, double exploration, double kp, double ki,
                 double kd, std::uint64_t seed = std::random_device{}());

  // Learns from one offset (ns).
  void Update(double offset);
  // The proposed gains, each clamped to its range for the interval, and
  // printed on standard output as "PID Coefficients: [P I D]". Must follow
  // at least one Update.
  Gains Predict();
  void SetInterval(std::int8_t interval) { interval_ = interval; }

 private:
  std::mt19937_64 random_;
  std::normal_distribution<double> normal_{0.0, 1.0};
  int step_count_ = 0;
  std::array<std::vector<double>, 3> weights_;
  std::array<double, 3> biases_{};
  std::vector<double> offset_history_;  // newest first
  bool history_filled_ = false;
  double learning_rate_;
  double exploration_;
  std::int8_t interval_ = 0;
  KalmanFilter kalman_filter_;
};

}  // namespace velkarin::discipline::tuner
