#pragma once
// The step limits of the host clocks: a boundary is the offset beyond which
// a step is considered, a limit the largest step allowed. Forward applies
// to positive offsets (the clock is moved forward), backward to zero and
// negative ones.
#include "base/time.h"

namespace velkarin::discipline::hostclocks {

struct StepLimits {
  base::Duration forwardStepBoundary{0};
  base::Duration forwardStepLimit{0};
  base::Duration backwardStepBoundary{0};
  base::Duration backwardStepLimit{0};
};

}  // namespace velkarin::discipline::hostclocks
