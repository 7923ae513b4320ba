#pragma once
// The steering algorithm of a host clock: it turns the clock's offset into
// a frequency correction and tells the clock whether to slew, step or wait.
#include <cstdint>

#include "base/time.h"
#include "core/events/algo_log_entry.h"

namespace velkarin::discipline {

enum AlgoState : int {
  kAlgoUnlocked = 0,  // apply nothing
  kAlgoJump = 1,      // step the clock, then apply the frequency
  kAlgoLocked = 2,    // apply the frequency
};

struct AlgoAnswer {
  core::AlgoLogEntry entry;
  int state = kAlgoUnlocked;
};

// The limit every algorithm keeps its output within when no other limit is
// given (ppb).
constexpr std::int64_t kReasonableFrequency = 100'000'000;

class Algorithm {
 public:
  virtual ~Algorithm() = default;
  // offset: ns, positive when the clock is behind its reference; time: the
  // local time stamp of the samples behind the offset.
  virtual AlgoAnswer CalculateFrequency(double offset, base::WallTime time) = 0;
  // Restarts the algorithm's internal state.
  virtual void ResetServo() = 0;
  // 1 for a hardware clock whose algorithm uses hardware gains, 0 otherwise.
  virtual void SetTSType(int type) = 0;
  // The frequency correction actually in force (ppb), read back after each
  // actuation.
  virtual void UpdateClockFreq(double ppb) = 0;
  // The servo interval as a log2 of seconds.
  virtual void UpdatePPS(std::int8_t interval) = 0;
};

}  // namespace velkarin::discipline
