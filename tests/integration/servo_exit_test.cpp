// Whole-process ends of the servo on the simulated clock: shutdown without
// sources, a step-and-exit that times out, and a real-time-clock interval
// below one minute.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/simulated_agent.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

class ServoExitTest : public ::testing::Test {
 protected:
  ProcessOptions Options(const std::string& clock_sync) const {
    return SimulatedAgent(dir_, "clock_sync:\n" + clock_sync);
  }
  TempDir dir_;
};

TEST_F(ServoExitTest, SigtermWithoutSourcesLogsServoExitingAndEndsWithZero) {
  Process p(Options("  adjust_clock: false\n"));
  // The host clocks are made with the servo, before its loop starts.
  ASSERT_TRUE(p.WaitForOutput("Backward step limit", 20s)) << p.Stderr();
  std::this_thread::sleep_for(1s);
  const auto stopped = p.SignalAndWait(SIGTERM, 10s);
  ASSERT_TRUE(stopped.status) << p.Stderr();
  EXPECT_EQ(*stopped.status, 0) << p.Stderr();
  EXPECT_LT(stopped.took, 2s);
  EXPECT_NE(p.Stderr().find("Servo exiting"), std::string::npos) << p.Stderr();
}

TEST_F(ServoExitTest, StepAndExitTimeOutEndsThroughCritical) {
  const auto r = RunToEnd(Options("  advanced:\n    stepandexit_enable: true\n    stepandexit_timeout: 2s\n"), 30s);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out, "Panic: Exiting on: \"Step-and-Exit operation timed out\"\n") << r.err;
}

TEST_F(ServoExitTest, ARealTimeClockIntervalBelowAMinuteEndsAtStart) {
  const auto r = RunToEnd(Options("  advanced:\n    synchronise_rtc:\n      clock_interval: 30s\n"), 30s);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out, "Panic: Exiting on: \"RTC clock sync interval must be at least 1 minute\"\n") << r.err;
}

}  // namespace
}  // namespace velkarin::integration
