#pragma once
// Statistics over a ring of the last n values. An empty ring answers 10^9
// for its deviation, variance and mean, so that a source with no values
// looks maximally uncertain.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "discipline/statistics/ttest_sample.h"

namespace velkarin::discipline {

class StdDev : public TTestSample {
 public:
  static constexpr double kEmpty = 1e9;

  // A ring of n values (0 is taken as 1).
  explicit StdDev(std::size_t size);

  void AddValue(double value);
  // The sample standard deviation of the held values, also recorded in the
  // results ring; one value gives not a number.
  double GetStdDev();
  double GetVariance() const;
  double GetMean() const;
  std::size_t GetN() const;
  // The filled part of the ring, in slot order.
  std::vector<double> GetData() const;
  // The whole results ring in slot order (unwritten slots 0).
  const std::vector<double>& GetResults() const { return results_; }

  double Mean() const override { return GetMean(); }
  double Variance() const override { return GetVariance(); }
  double Weight() const override { return static_cast<double>(GetN()); }

 private:
  std::vector<double> data_;
  std::uint64_t seq_no_ = 0;
  std::vector<double> results_;
  std::uint64_t result_no_ = 0;
};

}  // namespace velkarin::discipline
