#include "discipline/filters/kalman_filter.h"

#include <utility>

namespace velkarin::discipline {

KalmanFilter::KalmanFilter(std::string id) : id_(std::move(id)) {}

double KalmanFilter::AddValue(double value, double elapsed_s) {
  const double dt = elapsed_s;
  // Predict: x = F x + u, P = F P F' + Q with F = [1 dt; 0 1].
  Vec x{state_[0] + dt * state_[1] + control_[0], state_[1] + control_[1]};
  Mat& p = covariance_;
  const double p00 = p[0][0] + dt * (p[1][0] + p[0][1]) + dt * dt * p[1][1] + process_noise_;
  const double p01 = p[0][1] + dt * p[1][1];
  const double p10 = p[1][0] + dt * p[1][1];
  const double p11 = p[1][1] + process_noise_;
  // Update with the measurement of the value alone (H = [1 0]).
  const double s = p00 + corr_;
  const double k0 = p00 / s;
  const double k1 = p10 / s;
  const double innovation = value - x[0];
  x[0] += k0 * innovation;
  x[1] += k1 * innovation;
  p = {{{(1 - k0) * p00, (1 - k0) * p01}, {p10 - k1 * p00, p11 - k1 * p01}}};
  state_ = x;
  return state_[0];
}

KalmanFilter NewKalmanFilter(std::string id) { return KalmanFilter(std::move(id)); }

}  // namespace velkarin::discipline
