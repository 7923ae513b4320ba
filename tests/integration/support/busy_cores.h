#pragma once
// A bounded load: spinning threads on the cores this process may run on,
// all of them but `keep_free`, until the load is destroyed or its time
// limit passed, whichever comes first, so a test that fails part way does
// not leave the machine loaded.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velkarin::integration {

class BusyCores {
 public:
  BusyCores(int keep_free, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < std::max(1, UsableCores() - keep_free); ++i) {
      threads_.emplace_back([this, until] {
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 100'000; ++k) x = x + 1;
          if (std::chrono::steady_clock::now() >= until) break;
        }
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

  int Threads() const { return static_cast<int>(threads_.size()); }

  // The cores of this process's affinity mask (a taskset run has fewer).
  static int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace velkarin::integration
