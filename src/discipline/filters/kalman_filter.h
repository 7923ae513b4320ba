#pragma once
// A two-state (value and rate) linear Kalman filter over one measured
// value. Host clocks make one at creation and after every step; nothing
// feeds it, so it has no effect on steering.
#include <array>
#include <string>

namespace velkarin::discipline {

class KalmanFilter {
 public:
  explicit KalmanFilter(std::string id);

  // Takes one measurement and the time since the previous one (s) and
  // answers the new estimate of the value.
  double AddValue(double value, double elapsed_s);
  const std::string& Id() const { return id_; }

 private:
  using Vec = std::array<double, 2>;
  using Mat = std::array<std::array<double, 2>, 2>;

  std::string id_;
  Vec state_{};                        // value, rate
  Mat covariance_{{{1e6, 0}, {0, 1e6}}};
  Vec control_{};                      // no control input
  double corr_ = 20.0;                 // measurement noise variance
  double process_noise_ = 1.0;
};

KalmanFilter NewKalmanFilter(std::string id);

}  // namespace velkarin::discipline
