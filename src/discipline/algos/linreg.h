#pragma once
// Linear-regression steering: fits lines through up to 64 recent (local
// time, source time) points, over 4, 8, 16, 32 and 64 points, keeps the
// fit that predicts best, and steers to its frequency plus a correction of
// the remaining offset.
#include <array>
#include <cstdint>

#include "discipline/algos/algorithm.h"
#include "discipline/algos/servo_params.h"

namespace velkarin::discipline {

struct linreg_servo {
  static constexpr int kMaxPoints = 64;
  static constexpr int kMinSizeLog2 = 2;
  static constexpr int kMaxSizeLog2 = 6;
  static constexpr int kResults = kMaxSizeLog2 - kMinSizeLog2 + 1;

  struct point {
    std::int64_t x = 0;
    std::int64_t y = 0;
    double w = 0;
  };
  struct result {
    double slope = 0;  // 0 = no usable fit
    double intercept = 0;
    double err = 0;
    int err_updates = 0;
  };

  ServoParams servo;
  std::array<point, kMaxPoints> points{};
  point reference;
  int num_points = 0;
  int last_point = 0;
  double x_remainder = 0;
  std::int64_t last_update = 0;
  std::array<result, kResults> results{};
  int size = 0;  // log2 of the chosen fit size, 0 = none
  double clock_freq = 0;
  double update_interval = 1.0;
  double frequency_ratio = 1.0;

  double linreg_sample(std::int64_t offset, std::int64_t local_ts, double weight, int& state);
  void update_reference(std::int64_t local_ts);
  void regress();
  void reset();

 private:
  void add_point(std::int64_t offset, double weight);
  void choose_size();
  void update_error(result& res, double y0);
};

class LinReg : public Algorithm {
 public:
  LinReg(std::int64_t maxAdjust, double initialFrequency);

  AlgoAnswer CalculateFrequency(double offset, base::WallTime time) override;
  void ResetServo() override { servo_.reset(); }
  void SetTSType(int /*type*/) override {}
  void UpdateClockFreq(double ppb) override { servo_.clock_freq = -ppb; }
  void UpdatePPS(std::int8_t interval) override;

  const linreg_servo& Servo() const { return servo_; }

 private:
  linreg_servo servo_;
  std::int64_t max_adjust_;
  std::int64_t last_ppb_;
};

}  // namespace velkarin::discipline
