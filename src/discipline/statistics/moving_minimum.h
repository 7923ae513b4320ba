#pragma once
// The smallest of the last n values.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "discipline/statistics/path_delay_smoother.h"

namespace velkarin::discipline {

class MovingMinimum : public PathDelaySmoother {
 public:
  // A window of at least one value (0 is taken as 1); every slot starts
  // at 1. NewMovingMinimum refuses windows below 1.
  explicit MovingMinimum(std::size_t window);

  // Forgets the held values; the slots keep their contents but are ignored
  // until rewritten.
  void Reset() override;
  std::int64_t Sample(std::int64_t value) override;

 private:
  std::size_t count_ = 0;
  std::size_t index_ = 0;
  std::vector<std::int64_t> samples_;
};

// None for a window of 0 or less.
std::unique_ptr<MovingMinimum> NewMovingMinimum(int window);

}  // namespace velkarin::discipline
