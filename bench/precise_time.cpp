// Cost of one precise clock read (adjusttime's GetPreciseTime) on both clock
// backends, next to a bare clock_gettime, and the heap allocations per read
// (there should be none). The system backend runs on read-only system calls,
// so nothing here can change this host's clock.
//
// Reproduce (or run `make bench`):
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build/release -j4 --target bench_precise_time
//   build/release/bench/bench_precise_time
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/time_base.h"
#include "discipline/adjusttime/adjusttime.h"
#include "framework/log.h"
#include "platform/simulated_clock_services.h"
#include "platform/system_clock_services.h"

#include "alloc_counter.h"

namespace {

using velkarin::discipline::adjusttime::AdjustTime;

AdjustTime& SystemUnit() {
  static velkarin::platform::SystemClockServices services(velkarin::platform::ReadOnlySystemCalls());
  static AdjustTime* unit = [] {
    auto* u = new AdjustTime(services, velkarin::base::RealTimeBase());
    u->Start(false);
    return u;
  }();
  return *unit;
}

AdjustTime& SimulatedUnit() {
  static velkarin::platform::SimulatedClockServices services(velkarin::base::RealTimeBase(),
                                                              {.offset = velkarin::base::kMillisecond * 5,
                                                               .drift_ppb = 20'000});
  static AdjustTime* unit = [] {
    auto* u = new AdjustTime(services, velkarin::base::RealTimeBase());
    u->Start(false);
    return u;
  }();
  return *unit;
}

void Reads(benchmark::State& state, AdjustTime& unit) {
  const long before = velkarin::bench::g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(unit.GetPreciseTime());
  state.counters["allocs/read"] = benchmark::Counter(static_cast<double>(velkarin::bench::g_allocations.load() - before) /
                                                     static_cast<double>(state.iterations()));
}

void BM_ClockGettimeRealtime(benchmark::State& state) {
  timespec ts{};
  for (auto _ : state) {
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeRealtime);

void BM_GetPreciseTimeSystem(benchmark::State& state) { Reads(state, SystemUnit()); }
BENCHMARK(BM_GetPreciseTimeSystem);

void BM_GetPreciseTimeSimulated(benchmark::State& state) { Reads(state, SimulatedUnit()); }
BENCHMARK(BM_GetPreciseTimeSimulated);

void BM_GetPreciseTimeSimulatedFourThreads(benchmark::State& state) { Reads(state, SimulatedUnit()); }
BENCHMARK(BM_GetPreciseTimeSimulatedFourThreads)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  // Start's log lines would only clutter the figures.
  velkarin::framework::LogSettings quiet;
  quiet.to_stderr = false;
  quiet.to_files = false;
  velkarin::framework::ConfigureLog(quiet);
  SystemUnit();
  SimulatedUnit();
  std::printf("GetPreciseTime per call, system backend (read-only calls) and simulated backend (real time)\n");
  std::printf("reproduce: cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo && "
              "cmake --build build/release -j4 --target bench_precise_time && "
              "build/release/bench/bench_precise_time\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
