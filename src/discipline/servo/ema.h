#pragma once
// Exponential moving average of a stream of nanosecond values, seeded by
// the plain mean of its first 20 values and then moving by 2/21 of each new
// value's difference.
#include <array>
#include <cstdint>

namespace velkarin::discipline {

class EMA {
 public:
  static constexpr int kSeedValues = 20;
  static constexpr double kAlpha = 2.0 / (kSeedValues + 1);

  // The average after the value: 0 while seeding, the seed mean when the
  // 21st value arrives (that value itself is not used), then the moving
  // average.
  std::int64_t AddValue(std::int64_t value);
  std::int64_t GetValue() const { return last_ema_; }
  // Starts seeding again; the current average is kept until the new seed
  // completes.
  void reset() { iteration_ = 0; }

 private:
  std::int64_t last_ema_ = 0;
  std::uint64_t iteration_ = 0;
  std::array<std::int64_t, kSeedValues> initial_sma_{};
};

}  // namespace velkarin::discipline
