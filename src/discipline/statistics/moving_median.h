#pragma once
// The median of the last n values. The slots held are kept in an order list
// sorted by value and updated by one removal and one insertion per sample,
// so a sample costs time linear in the window and never a full sort.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "discipline/statistics/path_delay_smoother.h"

namespace velkarin::discipline {

class MovingMedian : public PathDelaySmoother {
 public:
  // A window of at least one value (0 is taken as 1); NewMovingMedian
  // refuses windows below 1.
  explicit MovingMedian(std::size_t window);

  void Reset() override;
  // The median of the held values; with an even count the two middle
  // values added and halved, truncated toward zero.
  std::int64_t Sample(std::int64_t value) override;
  std::int64_t GetMovingMedian() const { return last_moving_median_; }

 private:
  void RemoveFromOrder(std::size_t slot);
  void InsertIntoOrder(std::size_t slot);

  std::size_t count_ = 0;
  std::size_t index_ = 0;
  std::vector<std::size_t> order_;
  std::vector<std::int64_t> samples_;
  std::int64_t last_moving_median_ = 0;
};

// None for a window of 0 or less.
std::unique_ptr<MovingMedian> NewMovingMedian(int window);

}  // namespace velkarin::discipline
