/*
 * Supplies the defaults behind a monitor's environment and the once-a-second loop that drives its
 * polling.
 */
#include "devices/controller/external_device.h"

#include "base/ticker.h"

namespace velkarin::devices::controller {

base::TimeBase& MonitorEnvironment::Time() const { return time != nullptr ? *time : base::RealTimeBase(); }

core::EventSink& MonitorEnvironment::Sink() const { return sink != nullptr ? *sink : core::ProcessEventSink(); }

void MonitorEnvironment::PublishOnPool(std::function<void(core::EventSink&)> publish) const {
  // Resolved now, so the task does not refer back to this environment; the sink itself must
  // outlive the task.
  core::EventSink* target = &Sink();
  base::TaskPool& p = pool != nullptr ? *pool : MonitorPool();
  auto task = [publish, target] { publish(*target); };
  // Posted as a named object so that it can still be run here if refused.
  if (!p.TryPost(task)) task();
}

base::TaskPool& MonitorPool() {
  static auto* pool = new base::TaskPool(2, 256);
  return *pool;
}

void RunPoller(const MonitorEnvironment& env, std::stop_token done, const std::function<void()>& tick) {
  base::Ticker ticker(env.Time(), base::kSecond);
  while (ticker.Next(done)) {
    // Runs on the caller's task, so a stop request is noticed by Next after the tick returns.
    tick();
    if (env.after_tick) env.after_tick();
  }
}

}  // namespace velkarin::devices::controller
