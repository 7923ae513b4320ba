#include "discipline/servo/virtual_driver.h"

#include <algorithm>

namespace velkarin::discipline::servo {

VirtualDriver::VirtualDriver(Controller& servo, base::VirtualTimeBase& time, ManualScheduler& timers)
    : servo_(servo), time_(time), timers_(timers) {
  const base::Duration start = time_.Monotonic();
  if (servo_.StepAndExitEnabled()) servo_.EnableStepAndExitDieTimeout();
  wake_up_from_ = start + servo_.WakeUpDelay();
  next_tick_ = start + base::kSecond;
  next_second_ = start + base::kSecond;
}

void VirtualDriver::AddSource(base::Duration first, base::Duration every, Sampler sampler) {
  sources_.push_back({time_.Monotonic() + first, std::max(every, base::Duration{1}), std::move(sampler)});
}

base::Duration VirtualDriver::NextEvent(base::Duration until) const {
  base::Duration next = std::min({until, next_tick_, next_second_});
  for (const Source& s : sources_) next = std::min(next, s.next);
  if (base::Duration due; timers_.NextDeadline(due)) next = std::min(next, due);
  if (wake_up_from_ > time_.Monotonic()) next = std::min(next, wake_up_from_);
  return std::max(next, time_.Monotonic());
}

void VirtualDriver::DrainNotices() {
  if (time_.Monotonic() < wake_up_from_) return;
  while (auto notice = servo_.Notices().TryReceive()) {
    servo_.HandleNotice(*notice);
    ++notices_handled_;
  }
}

void VirtualDriver::Step(base::Duration now) {
  timers_.RunDue();
  for (Source& s : sources_) {
    if (s.next > now) continue;
    s.next += s.every;
    if (auto obs = s.sampler()) servo_.GetOffsets().RegisterObservation(std::move(*obs));
  }
  while (servo_.GetOffsets().ProcessQueuedObservation()) {
  }
  DrainNotices();
  if (next_tick_ <= now) {
    const auto period = servo_.MainLoopTick();
    next_tick_ = now + (period ? *period : servo_.ServoPeriod());
    DrainNotices();
  }
  if (next_second_ <= now) {
    next_second_ += base::kSecond;
    servo_.CheckIfWeShouldStep();
    servo_.LogClocks();
    if (now >= wake_up_from_) servo_.SlaveClockPass();
  }
}

std::size_t VirtualDriver::RunUntil(base::Duration until, std::size_t max_steps) {
  std::size_t steps = 0;
  while (steps < max_steps) {
    const base::Duration next = NextEvent(until);
    time_.AdvanceTo(next);
    Step(next);
    ++steps;
    if (next >= until) break;
  }
  return steps;
}

}  // namespace velkarin::discipline::servo
