#include "support/monitor_harness.h"

namespace velkarin::devices::testing {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

MonitorHarness::MonitorHarness() = default;

MonitorHarness::~MonitorHarness() { pool.Stop(); }

controller::MonitorEnvironment MonitorHarness::Env() {
  controller::MonitorEnvironment env;
  env.time = &time;
  env.sink = &sink;
  env.pool = &pool;
  env.after_tick = [this] {
    std::lock_guard lock(mu_);
    ++ticks_;
    cv_.notify_all();
  };
  return env;
}

bool MonitorHarness::Tick(int count) {
  for (int i = 0; i < count; ++i) {
    int before;
    {
      std::lock_guard lock(mu_);
      before = ticks_;
    }
    if (!time.WaitForSleepers(1)) return false;
    time.Advance(base::kSecond);
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ticks_ > before; })) return false;
  }
  return true;
}

std::vector<nlohmann::json> MonitorHarness::Entries(std::size_t at_least) {
  WaitFor([&] { return sink.Events().size() >= at_least; });
  std::vector<nlohmann::json> out;
  for (const auto& e : sink.Events()) {
    if (e.fields.contains("clock_sync") && e.fields["clock_sync"].contains("external_device")) {
      out.push_back(e.fields["clock_sync"]["external_device"]);
    }
  }
  return out;
}

}  // namespace velkarin::devices::testing
