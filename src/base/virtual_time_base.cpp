#include "base/virtual_time_base.h"

#include <algorithm>

namespace velkarin::base {

VirtualTimeBase::VirtualTimeBase(WallTime wall_start) : wall_start_(wall_start.StripMonotonic()) {}

Duration VirtualTimeBase::Monotonic() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime VirtualTimeBase::WallNow() const {
  const Duration now = Monotonic();
  const Duration wall = AddSaturated(Duration(wall_start_.UnixNanos()), now);
  return WallTime::FromUnixNanos(wall.count(), now.count());
}

int VirtualTimeBase::WaitUntil(Wakeup& wakeup, Duration monotonic_deadline) {
  {
    std::lock_guard lock(mu_);
    if (monotonic_deadline <= now_) {
      wakeup.TryFire(Wakeup::kDeadline);
      return wakeup.Reason();
    }
    sleepers_.push_back({monotonic_deadline, &wakeup});
    changed_.notify_all();
  }
  const int reason = wakeup.Wait();
  // The entry must be gone before the wakeup (on the caller's stack) is.
  std::lock_guard lock(mu_);
  std::erase_if(sleepers_, [&](const Sleeper& s) { return s.wakeup == &wakeup; });
  changed_.notify_all();
  return reason;
}

void VirtualTimeBase::Advance(Duration d) {
  if (d <= Duration::zero()) return;
  std::lock_guard lock(mu_);
  MoveToLocked(AddSaturated(now_, d));
}

void VirtualTimeBase::AdvanceTo(Duration t) {
  std::lock_guard lock(mu_);
  if (t > now_) MoveToLocked(t);
}

void VirtualTimeBase::MoveToLocked(Duration t) {
  now_ = t;
  std::erase_if(sleepers_, [&](const Sleeper& s) {
    if (s.deadline > now_) return false;
    s.wakeup->TryFire(Wakeup::kDeadline);
    return true;
  });
  changed_.notify_all();
}

std::size_t VirtualTimeBase::PendingLocked() const {
  return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) {
    return s.wakeup->Reason() == Wakeup::kPending;
  }));
}

bool VirtualTimeBase::WaitForSleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return PendingLocked() >= n; });
}

std::size_t VirtualTimeBase::Sleepers() const {
  std::lock_guard lock(mu_);
  return PendingLocked();
}

}  // namespace velkarin::base
