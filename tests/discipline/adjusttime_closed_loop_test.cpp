// End to end in virtual time: a simulated clock 300 µs and 20 ppm off is
// brought within 1 µs by a plain proportional-integral loop that measures
// through GetPreciseTime and steers through SetFrequency, under the precise
// and the ordinary convention. A wrong sign or unit anywhere between the
// loop and the clock's rate makes the offset grow instead.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "base/virtual_time_base.h"
#include "discipline/adjusttime/adjusttime.h"
#include "platform/simulated_clock_services.h"

namespace velkarin::discipline::adjusttime {
namespace {

using platform::Library;
using platform::Procedure;

struct Convention {
  const char* name;
  bool precise;
  std::vector<platform::ProcedureLocation> missing;
};

class ClosedLoopTest : public ::testing::TestWithParam<Convention> {};

TEST_P(ClosedLoopTest, ProportionalIntegralLoopConverges) {
  constexpr base::Duration kInterval = base::kSecond / 8;
  constexpr double kIntervalSeconds = 0.125;
  constexpr double kProportional = 2.0;  // ppb per ns of offset
  constexpr double kIntegral = 0.5;      // ppb per ns·s of accumulated offset

  base::VirtualTimeBase time;
  platform::SimulatedClockConfig config;
  config.offset = 300 * base::kMicrosecond;
  config.drift_ppb = 20'000;
  config.missing = GetParam().missing;
  platform::SimulatedClockServices sim(time, config);
  AdjustTime unit(sim, time);
  ASSERT_EQ(unit.Start(false), GetParam().precise);

  double integral = 0;
  std::int64_t worst_late = 0;
  for (int step = 1; step <= 120 * 8; ++step) {
    time.Advance(kInterval);
    const std::int64_t offset = unit.GetPreciseTime().UnixNanos() - sim.TrueNow().UnixNanos();
    integral += static_cast<double>(offset) * kIntervalSeconds;
    // The rate change that closes the offset: positive speeds the clock up.
    const double faster = -(kProportional * static_cast<double>(offset) + kIntegral * integral);
    // A positive ppb slows the clock under the precise convention.
    const auto ppb = static_cast<std::int64_t>(std::llround(unit.Precise() ? -faster : faster));
    unit.SetFrequency(0, ppb);
    if (step > 60 * 8) worst_late = std::max(worst_late, std::abs(offset));
  }
  EXPECT_LT(worst_late, 1'000) << "ns, over the last minute";
  EXPECT_LT(std::abs(sim.TrueOffset().count()), 1'000);
  // The loop has learnt the drift, to the unit's resolution.
  EXPECT_NEAR(sim.EffectiveFrequencyPpb(), 0, static_cast<double>(unit.FrequencyScale()));
}

INSTANTIATE_TEST_SUITE_P(
    BothConventions, ClosedLoopTest,
    ::testing::Values(Convention{"precise", true, {}},
                      Convention{"ordinary",
                                 false,
                                 {{Library::kKernelBase, Procedure::kGetSystemTimeAdjustmentPrecise},
                                  {Library::kKernelBase, Procedure::kSetSystemTimeAdjustmentPrecise}}}),
    [](const ::testing::TestParamInfo<Convention>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkarin::discipline::adjusttime
