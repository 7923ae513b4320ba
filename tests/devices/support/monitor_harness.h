#pragma once
// What the monitor tests share: virtual seconds stepped tick by tick, the
// log lines of every logger, and waiting for something to happen.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task_pool.h"
#include "base/virtual_time_base.h"
#include "core/events/recording_sink.h"
#include "core/logging/logger.h"
#include "core/support/log_capture.h"
#include "devices/controller/external_device.h"

namespace velkarin::devices::testing {

// Polls `done` until it holds or `limit` passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

using core::testing::LogCapture;
using core::testing::LogLine;

// A monitor environment on virtual time with a recording sink and a pool
// of its own; Tick() moves one second and waits for the poller's tick.
class MonitorHarness {
 public:
  MonitorHarness();
  ~MonitorHarness();
  controller::MonitorEnvironment Env();
  // Moves time one second at a time, waiting for each tick to finish;
  // false when a tick did not come.
  bool Tick(int count = 1);
  // The clock_sync.external_device bodies published so far (after the
  // pool has drained).
  std::vector<nlohmann::json> Entries(std::size_t at_least = 0);

  base::VirtualTimeBase time;
  core::RecordingEventSink sink;
  base::TaskPool pool{1, 1024};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ticks_ = 0;
};

}  // namespace velkarin::devices::testing
