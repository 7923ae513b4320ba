#include "discipline/statistics/std_dev.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "discipline/statistics/sample_stats.h"

namespace velkarin::discipline {

StdDev::StdDev(std::size_t size)
    : data_(std::max<std::size_t>(size, 1), 0.0), results_(std::max<std::size_t>(size, 1), 0.0) {}

void StdDev::AddValue(double value) {
  data_[seq_no_ % data_.size()] = value;
  ++seq_no_;
}

std::size_t StdDev::GetN() const {
  return static_cast<std::size_t>(std::min<std::uint64_t>(seq_no_, data_.size()));
}

std::vector<double> StdDev::GetData() const {
  return {data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(GetN())};
}

double StdDev::GetStdDev() {
  if (seq_no_ == 0) return kEmpty;
  const double result = std::sqrt(GetVariance());
  results_[result_no_ % results_.size()] = result;
  ++result_no_;
  return result;
}

double StdDev::GetVariance() const {
  if (seq_no_ == 0) return kEmpty;
  return SampleVariance(std::span<const double>(data_.data(), GetN()));
}

double StdDev::GetMean() const {
  if (seq_no_ == 0) return kEmpty;
  return discipline::Mean(std::span<const double>(data_.data(), GetN()));
}

}  // namespace velkarin::discipline
