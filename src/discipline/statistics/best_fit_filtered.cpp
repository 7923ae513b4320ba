#include "discipline/statistics/best_fit_filtered.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "base/go_format.h"
#include "base/stdout.h"
#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline {

namespace {
constexpr ExtremeValue kNoLowest{{0, std::numeric_limits<std::int64_t>::max()}, -1};
constexpr ExtremeValue kNoHighest{{0, std::numeric_limits<std::int64_t>::min()}, -1};

std::string PointsText(const std::vector<DataPoint>& points) {
  std::string text = "[";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) text += ' ';
    text += fmt::format("{{{} {}}}", points[i].XValue, points[i].YValue);
  }
  return text + "]";
}
}  // namespace

BestFitFiltered::BestFitFiltered(std::size_t size)
    : slots_(std::max<std::size_t>(size, 1)), lowest_(kNoLowest), highest_(kNoHighest) {}

void BestFitFiltered::AddValue(DataPoint point) {
  slots_[Oldest()] = point;
  ++seq_number_;
}

// The slope is computed from deviations about the means in long double:
// mathematically the same as the textbook sums, but the squares of
// nanosecond time stamps neither overflow nor cancel.
double BestFitFiltered::GetLeastSquaresGradientFiltered() {
  const std::size_t n = slots_.size();
  const std::size_t start = Oldest();
  const std::int64_t x0 = slots_[start].XValue;
  long double sum_x = 0;
  Int128 sum_y = 0;
  for (const DataPoint& p : slots_) {
    sum_x += static_cast<long double>(static_cast<Int128>(p.XValue) - x0);
    sum_y += p.YValue;
  }
  const auto count = static_cast<long double>(n);
  const long double mean_x = sum_x / count;
  const long double mean_y = static_cast<long double>(sum_y) / count;
  y_mean_ = static_cast<double>(mean_y);

  double answer = 0;
  if (seq_number_ >= n) {
    long double sxy = 0, sxx = 0;
    for (const DataPoint& p : slots_) {
      const long double dx = static_cast<long double>(static_cast<Int128>(p.XValue) - x0) - mean_x;
      const long double dy = static_cast<long double>(p.YValue) - mean_y;
      sxy += dx * dy;
      sxx += dx * dx;
    }
    const auto slope = static_cast<double>(sxy / sxx);
    if (std::isfinite(slope)) answer = 1e7 * slope;
  }
  if (debug_) {
    base::PrintLine("Elements: " + PointsText(TransposeXValues()));
    base::PrintLine("a: " + base::FormatFloat64V(answer) + "\n");
  }
  return answer;
}

double BestFitFiltered::GetMean() {
  GetLeastSquaresGradientFiltered();
  return y_mean_;
}

double BestFitFiltered::GetAbsMean() const { return std::fabs(y_mean_); }

std::vector<DataPoint> BestFitFiltered::TransposeXValues() const {
  std::vector<DataPoint> points;
  points.reserve(slots_.size());
  const std::size_t start = Oldest();
  const std::int64_t x0 = slots_[start].XValue;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const DataPoint& p = slots_[(start + i) % slots_.size()];
    points.push_back({SaturatingSub(p.XValue, x0), p.YValue});
  }
  return points;
}

std::vector<DataPoint> BestFitFiltered::RemoveExtremes() const {
  std::vector<DataPoint> points;
  points.reserve(slots_.size());
  const std::size_t start = (Oldest() + 1) % slots_.size();
  for (std::size_t i = 0; i < slots_.size(); ++i) points.push_back(slots_[(start + i) % slots_.size()]);
  return points;
}

void BestFitFiltered::DetermineExtremes() {
  ResetFilter();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const auto pos = static_cast<std::int64_t>(i);
    if (slots_[i].YValue < lowest_.value.YValue) lowest_ = {slots_[i], pos};
    if (slots_[i].YValue > highest_.value.YValue) highest_ = {slots_[i], pos};
  }
}

void BestFitFiltered::ResetFilter() {
  lowest_ = kNoLowest;
  highest_ = kNoHighest;
}

}  // namespace velkarin::discipline
