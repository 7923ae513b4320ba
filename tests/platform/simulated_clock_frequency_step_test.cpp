// A step of the simulated clock's natural frequency takes effect from the
// moment it is made: the phase gathered before it is kept.
#include <gtest/gtest.h>

#include "base/virtual_time_base.h"
#include "platform/simulated_clock_services.h"

namespace velkarin::platform {
namespace {

TEST(SimulatedClockFrequencyStep, AppliesFromNowOn) {
  base::VirtualTimeBase time;
  SimulatedClockServices sim(time, {.drift_ppb = 20'000});
  time.Advance(10 * base::kSecond);
  sim.StepNaturalFrequency(1'000);  // 200 µs gathered at 20 ppm before the step
  EXPECT_DOUBLE_EQ(sim.EffectiveFrequencyPpb(), 21'000);
  time.Advance(10 * base::kSecond);
  EXPECT_EQ(sim.TrueOffset(), 410 * base::kMicrosecond);
  sim.StepNaturalFrequency(-21'000);
  time.Advance(10 * base::kSecond);
  EXPECT_EQ(sim.TrueOffset(), 410 * base::kMicrosecond);
}

}  // namespace
}  // namespace velkarin::platform
