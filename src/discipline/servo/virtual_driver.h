#pragma once
// Runs a whole servo on one thread in virtual time, calling the step
// functions that its tasks would run: sources file observations, the
// intake takes them, the wake-up task handles the notices, the main loop
// ticks on the servo period, and the step check, clock logging and
// slave-clock pass run on their one-second grids, all from the moment the
// driver starts (as Run would). Timers run as virtual time reaches them.
// At one instant the order is: timers, sources, intake, notices, the main
// loop's tick and its notice, the step check, the clock logging, the
// slave pass. The same inputs give the same run.
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "base/virtual_time_base.h"
#include "core/sources/single_observation.h"
#include "discipline/servo/controller.h"
#include "discipline/servo/scheduler.h"

namespace velkarin::discipline::servo {

class VirtualDriver {
 public:
  // Called at each sample time; an observation to register, or none.
  using Sampler = std::function<std::optional<core::sources::SingleObservation>()>;

  VirtualDriver(Controller& servo, base::VirtualTimeBase& time, ManualScheduler& timers);

  // A source sampling every `every`, the first time `first` after now.
  void AddSource(base::Duration first, base::Duration every, Sampler sampler);
  // Runs until the monotonic time `until` (inclusive), or until it has
  // stepped `max_steps` instants, whichever comes first; returns the
  // instants stepped. A servo ticking at 128 Hz steps that many a second.
  std::size_t RunUntil(base::Duration until, std::size_t max_steps = kUnlimitedSteps);
  std::size_t RunFor(base::Duration d, std::size_t max_steps = kUnlimitedSteps) {
    return RunUntil(time_.Monotonic() + d, max_steps);
  }
  static constexpr std::size_t kUnlimitedSteps = static_cast<std::size_t>(-1);
  // The number of servo runs the notices started so far.
  std::size_t NoticesHandled() const { return notices_handled_; }

 private:
  struct Source {
    base::Duration next;
    base::Duration every;
    Sampler sampler;
  };
  base::Duration NextEvent(base::Duration until) const;
  void Step(base::Duration now);
  void DrainNotices();

  Controller& servo_;
  base::VirtualTimeBase& time_;
  ManualScheduler& timers_;
  std::vector<Source> sources_;
  base::Duration wake_up_from_;
  base::Duration next_tick_;
  base::Duration next_second_;
  std::size_t notices_handled_ = 0;
};

}  // namespace velkarin::discipline::servo
