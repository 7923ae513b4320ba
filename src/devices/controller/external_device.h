#pragma once
// One monitored piece of timing equipment, and what every monitor runs on:
// a time base for its ticks, the event sink its entries go to, and the
// pool of short tasks that publish them.
#include <functional>
#include <stop_token>

#include "base/task_pool.h"
#include "base/time_base.h"
#include "core/events/event_sink.h"

namespace velkarin::devices::controller {

class ExternaLDevice {
 public:
  virtual ~ExternaLDevice() = default;
  // Runs the device's poller until the done channel closes.
  virtual void Start() = 0;
};

struct MonitorEnvironment {
  base::TimeBase* time = nullptr;   // the real time base when null
  core::EventSink* sink = nullptr;  // the process's sink when null
  base::TaskPool* pool = nullptr;   // the monitors' shared pool when null
  // Called after every finished poller tick; tests use it to step time.
  std::function<void()> after_tick;

  base::TimeBase& Time() const;
  core::EventSink& Sink() const;
  // Runs `publish` on a short task of the pool (on the caller's task when
  // the pool is full, so no entry is lost).
  void PublishOnPool(std::function<void(core::EventSink&)> publish) const;
};

// The pool the monitors publish from: made once, never destroyed.
base::TaskPool& MonitorPool();

// Calls `tick` once a second (the first one second after the start) until
// done fires; missed ticks are dropped.
void RunPoller(const MonitorEnvironment& env, std::stop_token done, const std::function<void()>& tick);

}  // namespace velkarin::devices::controller
