#pragma once
// Parameters shared by the PI and linear-regression servos, and the rate
// limit both put on their output.
#include <cstdint>

#include "discipline/algos/algorithm.h"

namespace velkarin::discipline {

struct ServoParams {
  double max_frequency = 0;         // ppb; 0 (what host clocks pass) = the PID's own limit
  double step_threshold = 0;        // ns; 0 = never
  double first_step_threshold = 0;  // ns; 0 = never
  int first_update = 1;

  // The clamp of every output. A maximum of 0 means the limit the PID
  // uses, so that a servo made with no maximum still steers.
  double MaxFrequency() const {
    return max_frequency > 0 ? max_frequency : static_cast<double>(kReasonableFrequency);
  }
  // Whether an offset (ns) asks for a jump.
  bool WantsJump(double abs_offset) const {
    return (first_update != 0 && first_step_threshold != 0 && abs_offset > first_step_threshold) ||
           (step_threshold != 0 && abs_offset > step_threshold);
  }
};

// out moved at most max_adjust away from last (no limit when max_adjust
// is 0 or less).
std::int64_t RateLimited(std::int64_t out, std::int64_t last, std::int64_t max_adjust);

}  // namespace velkarin::discipline
