#pragma once
// Offsets measured over a network are not normally distributed: queueing
// adds a long one-sided tail, so a band of mean and standard deviation is
// dragged by the very outliers it should catch. Order statistics of a short
// window of recent values are not, so the band is built from two of them,
// widened by a factor. A source that really jumps looks like a run of
// outliers at first; capping the rejections in a row lets the servo follow
// it after a short delay instead of losing the source for good.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "discipline/filters/filter_config.h"

namespace velkarin::discipline {

class NoneGaussianFilter {
 public:
  static constexpr int kMaxOutliersInARow = 5;
  // Values this close to zero (ns) are never outliers.
  static constexpr std::int64_t kAlwaysAccepted = 10;

  // `name` is the owner's name; the filter logs as "<name>/Filter".
  NoneGaussianFilter(const FilterConfig& config, const std::string& name);

  // True when v (ns) is rejected. The value joins the window either way;
  // the first filterSize + 1 values are never rejected.
  bool IsFiltered(std::int64_t v);
  // True when v would be rejected by the band of the last IsFiltered;
  // changes nothing.
  bool IsFilteredCache(std::int64_t v) const;

  const FilterConfig& Config() const { return config_; }
  std::int64_t Position() const;

 private:
  void TakeOrderStatistics();
  bool OutsideBand(std::int64_t v) const;
  void ReplaceSorted(std::int64_t old_value, std::int64_t v);

  FilterConfig config_;
  core::Logger logger_;
  mutable std::mutex mu_;
  std::int64_t position_ = 0;
  std::vector<std::int64_t> data_;
  std::vector<std::int64_t> sorted_data_;
  std::int64_t higher_ = 0;
  std::int64_t lower_ = 0;
  int outliers_in_a_row_ = 0;
};

// None for a type other than 1, 2, 4 and 5.
std::unique_ptr<NoneGaussianFilter> NewNoneGausianFilter(int type, bool enabled, const std::string& name);

}  // namespace velkarin::discipline
