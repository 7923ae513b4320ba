// Cost per sample of the outlier filter (window 200, the relaxed type) and
// of the path-delay smoothers (window 150), next to a full sort of the
// same window per sample for scale.
//
// Reproduce: cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
//            cmake --build build/rel --target bench_filters && build/rel/bench/bench_filters
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "discipline/filters/none_gaussian_filter.h"
#include "discipline/statistics/moving_median.h"
#include "discipline/statistics/moving_minimum.h"

namespace {

using namespace velkarin::discipline;

// Offsets of a locked source: a few microseconds of noise, now and then a
// delay spike.
std::vector<std::int64_t> Offsets() {
  std::mt19937_64 random(1);
  std::normal_distribution<double> noise(0, 2000);
  std::vector<std::int64_t> v(4096);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<std::int64_t>(noise(random)) + (i % 97 == 0 ? 500'000 : 0);
  }
  return v;
}

void BM_IsFiltered(benchmark::State& state) {
  auto filter = NewNoneGausianFilter(static_cast<int>(state.range(0)), true, "Bench");
  const auto offsets = Offsets();
  for (std::size_t i = 0; i < 1000; ++i) filter->IsFiltered(offsets[i]);  // past the warm-up
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter->IsFiltered(offsets[i++ % offsets.size()]));
  }
  state.SetLabel("window " + std::to_string(filter->Config().filterSize));
}
BENCHMARK(BM_IsFiltered)->Arg(kFilterRelaxed)->Arg(kFilterStrict)->Arg(kFilterHostClock);

template <class Smoother>
void BM_Smoother(benchmark::State& state) {
  Smoother smoother(static_cast<std::size_t>(state.range(0)));
  const auto offsets = Offsets();
  for (std::size_t i = 0; i < 1000; ++i) smoother.Sample(offsets[i]);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(smoother.Sample(offsets[i++ % offsets.size()]));
}
BENCHMARK_TEMPLATE(BM_Smoother, MovingMedian)->Arg(150)->Arg(15);
BENCHMARK_TEMPLATE(BM_Smoother, MovingMinimum)->Arg(150)->Arg(15);

// For scale: what a sample would cost if the window were sorted each time.
void BM_FullSortPerSample(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto offsets = Offsets();
  std::vector<std::int64_t> window(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::int64_t> sorted(n);
  std::size_t i = 0;
  for (auto _ : state) {
    window[i % n] = offsets[i % offsets.size()];
    ++i;
    std::copy(window.begin(), window.end(), sorted.begin());
    std::sort(sorted.begin(), sorted.end());
    benchmark::DoNotOptimize(sorted[n / 2]);
  }
}
BENCHMARK(BM_FullSortPerSample)->Arg(200)->Arg(150);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("reproduce: %s (RelWithDebInfo build, target bench_filters)\n", argv[0]);
  return 0;
}
