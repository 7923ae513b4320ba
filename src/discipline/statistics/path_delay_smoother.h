#pragma once
// Smoothing of a stream of path delays, one value per exchange.
#include <cstdint>

namespace velkarin::discipline {

class PathDelaySmoother {
 public:
  virtual ~PathDelaySmoother() = default;
  // Forgets the values held so far.
  virtual void Reset() = 0;
  // Takes one value (ns) and answers the smoothed value (ns).
  virtual std::int64_t Sample(std::int64_t value) = 0;
};

}  // namespace velkarin::discipline
