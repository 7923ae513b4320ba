#pragma once
// A ring of (time, value) points and the least-squares gradient through
// them: the derivative term of the PID and the holdover frequency of a host
// clock.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace velkarin::discipline {

struct DataPoint {
  std::int64_t XValue = 0;
  std::int64_t YValue = 0;
  bool operator==(const DataPoint&) const = default;
};

struct ExtremeValue {
  DataPoint value;
  std::int64_t position = -1;
};

class BestFitFiltered {
 public:
  // A ring of n points (0 is taken as 1).
  explicit BestFitFiltered(std::size_t size);

  // Overwrites the oldest slot.
  void AddValue(DataPoint point);
  // 10^7 times the least-squares slope of Y over X of all slots, oldest
  // first; 0 until every slot has been written and whenever the slope is
  // not finite. Also refreshes the mean of the Y values (unwritten slots
  // count as 0).
  double GetLeastSquaresGradientFiltered();
  // The mean of Y after a fresh gradient computation.
  double GetMean();
  double GetAbsMean() const;
  std::int64_t GetClosest() const { return closest_.value.YValue; }

  // The slots oldest first, X rebased on the oldest slot's X (saturated).
  std::vector<DataPoint> TransposeXValues() const;
  // The slots starting after the oldest one, wrapping; nothing is removed.
  std::vector<DataPoint> RemoveExtremes() const;
  void DetermineExtremes();
  void ResetFilter();
  void SetDebug(bool debug) { debug_ = debug; }

  const ExtremeValue& Lowest() const { return lowest_; }
  const ExtremeValue& Highest() const { return highest_; }

 private:
  std::size_t Oldest() const { return static_cast<std::size_t>(seq_number_ % slots_.size()); }

  std::vector<DataPoint> slots_;
  std::uint64_t seq_number_ = 0;
  double y_mean_ = 0;
  ExtremeValue closest_;
  ExtremeValue lowest_;
  ExtremeValue highest_;
  bool debug_ = false;
};

}  // namespace velkarin::discipline
