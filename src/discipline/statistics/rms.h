#pragma once
// Root mean square of a stream of nanosecond values. The sum of squares is
// 128 bits wide: squares of nanosecond values overflow 64 bits quickly.
#include <cstdint>

#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline {

class RMS {
 public:
  void Add(std::int64_t value);
  // 0 with no values; else the square root of (sum of squares / count in
  // integer division), truncated.
  std::int64_t Get() const;
  void Reset();

 private:
  UInt128 sum_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace velkarin::discipline
