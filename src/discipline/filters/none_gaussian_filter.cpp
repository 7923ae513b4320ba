#include "discipline/filters/none_gaussian_filter.h"

#include <algorithm>

#include "base/numeric.h"
#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline {

namespace {
// A window of at least one value with both order statistics inside it.
FilterConfig Sane(FilterConfig config) {
  config.filterSize = std::max<std::size_t>(config.filterSize, 1);
  config.higherLimit = std::min(config.higherLimit, config.filterSize - 1);
  config.lowerLimit = std::min(config.lowerLimit, config.filterSize - 1);
  return config;
}
}  // namespace

NoneGaussianFilter::NoneGaussianFilter(const FilterConfig& config, const std::string& name)
    : config_(Sane(config)),
      logger_(core::NewLogger(name + "/Filter")),
      data_(config_.filterSize, 0),
      sorted_data_(config_.filterSize, 0) {}

std::int64_t NoneGaussianFilter::Position() const {
  std::lock_guard lock(mu_);
  return position_;
}

// Keeps the sorted copy in step with the ring without sorting it again:
// the old value leaves (later values move one place forward), then the new
// value enters at its place (later values move one place back).
void NoneGaussianFilter::ReplaceSorted(std::int64_t old_value, std::int64_t v) {
  auto& s = sorted_data_;
  auto at = std::lower_bound(s.begin(), s.end(), old_value);
  if (at != s.end()) std::copy(at + 1, s.end(), at);
  at = std::lower_bound(s.begin(), s.end(), v);
  if (at != s.end()) {
    std::copy_backward(at, s.end() - 1, s.end());
    *at = v;
  } else {
    s.back() = v;
  }
}

void NoneGaussianFilter::TakeOrderStatistics() {
  higher_ = sorted_data_[config_.higherLimit];
  lower_ = sorted_data_[config_.lowerLimit];
}

bool NoneGaussianFilter::OutsideBand(std::int64_t v) const {
  const Int128 spread = static_cast<Int128>(higher_) - lower_;
  const auto band = base::SaturatingCast<std::int64_t>(static_cast<long double>(spread) *
                                                       config_.rangeCoefficient);
  const bool outside = v > static_cast<Int128>(higher_) + band || v < static_cast<Int128>(lower_) - band;
  return outside && (v > kAlwaysAccepted || v < -kAlwaysAccepted);
}

bool NoneGaussianFilter::IsFiltered(std::int64_t v) {
  if (!config_.enabled) return false;
  std::lock_guard lock(mu_);
  const auto n = static_cast<std::int64_t>(data_.size());
  std::int64_t& slot = data_[static_cast<std::size_t>(position_ % n)];
  const std::int64_t old_value = slot;
  slot = v;
  if (position_ < n) {
    ++position_;
    return false;
  }
  if (position_ == n) {
    ++position_;
    sorted_data_ = data_;
    std::stable_sort(sorted_data_.begin(), sorted_data_.end());
    // The band of the full window, so that IsFilteredCache has one before
    // the first value is tested.
    TakeOrderStatistics();
    return false;
  }
  ReplaceSorted(old_value, v);
  TakeOrderStatistics();
  ++position_;
  if (OutsideBand(v) && outliers_in_a_row_ < kMaxOutliersInARow) {
    ++outliers_in_a_row_;
    return true;
  }
  outliers_in_a_row_ = 0;
  return false;
}

bool NoneGaussianFilter::IsFilteredCache(std::int64_t v) const {
  if (!config_.enabled) return false;
  std::lock_guard lock(mu_);
  if (position_ <= static_cast<std::int64_t>(data_.size())) return false;
  return OutsideBand(v) && outliers_in_a_row_ < kMaxOutliersInARow;
}

std::unique_ptr<NoneGaussianFilter> NewNoneGausianFilter(int type, bool enabled, const std::string& name) {
  auto config = NewFilterConfig(type, enabled);
  if (!config) return nullptr;
  return std::make_unique<NoneGaussianFilter>(*config, name);
}

}  // namespace velkarin::discipline
