/*
 * Learns PID gains online from a stream of offsets. Update smooths an offset, puts it at the front
 * of the history and moves the weights and biases by how much the offset shrank or grew. Predict
 * forms each gain as a bias plus a weighted sum of that history plus noise, and writes nothing
 * back to the weights. Both the learning step and the noise fade with the square root of the step
 * count.
 */
#include "discipline/algos/tuner/online_pid_tuner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/go_format.h"
#include "base/stdout.h"

namespace velkarin::discipline::tuner {

double KalmanFilter::Update(double z) {
  p_ += q_;
  const double k = p_ / (p_ + r_);
  const double innovation = z - x_;
  x_ += k * innovation;
  p_ *= (1 - k);
  if (auto_tune_) {
    innovation_ma_ = smoothing_ * innovation_ma_ + (1 - smoothing_) * innovation * innovation;
    // The new noise estimates take effect from the next measurement. The clamps keep r_ above
    // zero, and q_ grows by 1 % an update until it reaches its ceiling.
    r_ = std::clamp(innovation_ma_, kMinR, kMaxR);
    q_ = std::clamp(1.01 * q_, kMinQ, kMaxQ);
  }
  return x_;
}

OnlinePIDTuner::OnlinePIDTuner(int history_size, double learning_rate, double exploration, double kp,
                               double ki, double kd, std::uint64_t seed)
    : random_(seed),
      biases_{kp, ki, kd},
      offset_history_(static_cast<std::size_t>(std::max(history_size, 1)), 0.0),
      learning_rate_(learning_rate),
      exploration_(exploration) {
  for (auto& row : weights_) {
    row.resize(offset_history_.size());
    for (double& w : row) w = 0.05 + 0.01 * normal_(random_);
  }
}

void OnlinePIDTuner::Update(double offset) {
  ++step_count_;
  const double rate = learning_rate_ / std::sqrt(static_cast<double>(step_count_));
  const double s = kalman_filter_.Update(offset);
  if (!history_filled_) {
    // Filling the history with the first estimate makes previous equal s, so the first update has
    // g = 0 and teaches nothing.
    std::fill(offset_history_.begin(), offset_history_.end(), s);
    history_filled_ = true;
  }
  std::copy_backward(offset_history_.begin(), offset_history_.end() - 1, offset_history_.end());
  offset_history_.front() = s;
  const double previous = offset_history_.size() > 1 ? offset_history_[1] : s;
  // Positive when the offset shrank: from 100 to 80 gives 45, from 80 to 100 gives -36. The small
  // term avoids division by zero at s = 0.
  const double g = (previous * previous - s * s) / (1e-9 + std::fabs(s));
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    for (std::size_t j = 0; j < offset_history_.size(); ++j) {
      weights_[i][j] += rate * g * offset_history_[j];
    }
    biases_[i] += rate * g;
  }
}

Gains OnlinePIDTuner::Predict() {
  const double u = std::ldexp(1.0, interval_);
  const double noise_scale = exploration_ / std::sqrt(static_cast<double>(std::max(step_count_, 1)));
  // The bounds scale with the interval: at interval 3, u is 8 and kp stays within 0.08 and 16. The
  // noise is added before the clamp, so exploration cannot leave them.
  const std::array<double, 3> lo{0.01 * u, 1e-9 * u, 0.01 * u};
  const std::array<double, 3> hi{2 * u, 0.01 * u, 50 * u};
  std::array<double, 3> gains{};
  for (std::size_t i = 0; i < gains.size(); ++i) {
    double g = biases_[i];
    for (std::size_t j = 0; j < offset_history_.size(); ++j) g += weights_[i][j] * offset_history_[j];
    g += noise_scale * normal_(random_);
    // A learner that has diverged proposes its smallest gain, not a
    // non-number that would stop the PID.
    gains[i] = std::isnan(g) ? lo[i] : std::clamp(g, lo[i], hi[i]);
  }
  base::PrintLine(fmt::format("PID Coefficients: [{} {} {}]", base::FormatFloat64V(gains[0]),
                              base::FormatFloat64V(gains[1]), base::FormatFloat64V(gains[2])));
  return {gains[0], gains[1], gains[2]};
}

}  // namespace velkarin::discipline::tuner
