// The interference monitor's states, its frequency bookkeeping and the
// back-off after an outside change, in virtual time; the compliance record.
#include <gtest/gtest.h>

#include <thread>

#include "base/virtual_time_base.h"
#include "core/events/recording_sink.h"
#include "discipline/hostclocks/host_compliance.h"
#include "discipline/hostclocks/interference_monitor.h"
#include "support/host_clock_harness.h"

namespace velkarin::discipline::hostclocks {
namespace {

using testing::LogCapture;
using testing::LogLine;

// The last case passes 7, which is none of the four states: an unlisted number gets the name
// UNKNOWN instead of failing.
TEST(InterferenceMonitor, StateNames) {
  EXPECT_EQ(InterferenceStateName(IN_ACTIVE), "IN_ACTIVE");
  EXPECT_EQ(InterferenceStateName(IN_PASSIVE), "IN_PASSIVE");
  EXPECT_EQ(InterferenceStateName(IN_INTERFERENCE), "IN_INTERFERENCE");
  EXPECT_EQ(InterferenceStateName(IN_MANUAL), "IN_MANUAL");
  EXPECT_EQ(InterferenceStateName(7), "UNKNOWN");
}

class InterferenceMonitorTest : public ::testing::Test {
 protected:
  core::RecordingEventSink events_;
  // Time moves only when a test calls Advance, so a back-off of minutes takes no real minutes.
  base::VirtualTimeBase time_;
  LogCapture logs_;
  // Declared last: its thread stops before the monitors it serves go.
  std::unique_ptr<base::TimerService> timers_ = std::make_unique<base::TimerService>(time_);
  void TearDown() override { timers_.reset(); }
};

// The first argument picks the starting state: true gives IN_ACTIVE, false gives IN_PASSIVE.
TEST_F(InterferenceMonitorTest, StartsActiveOrPassiveFromTheAdjustFlag) {
  InterferenceMonitor active(true, base::kMinute, "system", *timers_, events_);
  InterferenceMonitor passive(false, base::kMinute, "system", *timers_, events_);
  EXPECT_EQ(active.getState(), IN_ACTIVE);
  EXPECT_EQ(passive.getStateAsString(), "IN_PASSIVE");
  EXPECT_TRUE(active.FirstRun());
}

TEST_F(InterferenceMonitorTest, UnchangedAnswersTrueEvenForAnotherFrequency) {
  InterferenceMonitor m(true, base::kMinute, "system", *timers_, events_);
  m.commitFrequency(-4200);
  EXPECT_FALSE(m.FirstRun());
  EXPECT_EQ(m.LastFrequency(), -4200);
  // The answer is true although 9900 differs from the committed -4200. The call only notes 9900 as
  // the last attempt, so its result is no proof that the frequency matches.
  EXPECT_TRUE(m.isFrequencyUnchanged(9900));
  EXPECT_EQ(m.LastAttempted(), 9900);
  EXPECT_EQ(m.getState(), IN_ACTIVE);
}

TEST_F(InterferenceMonitorTest, InterferenceHoldsOffForTheBackoffThenResets) {
  InterferenceMonitor m(true, 5 * base::kMinute, "system", *timers_, events_);
  m.commitFrequency(100);
  // Called for its side effect: it stores 300 as the last attempt. The trigger then reports 300 as
  // the frequency read and the committed 100 as the expected one.
  m.isFrequencyUnchanged(300);
  m.triggerInterference();
  EXPECT_EQ(m.getState(), IN_INTERFERENCE);
  const std::string trigger =
      "Clock with ID system is being interfered with. Frequency read 300. We were expecting 100. Setting "
      "interference state to: IN_INTERFERENCE";
  EXPECT_EQ(logs_.Take(), (std::vector<LogLine>{{"Interference/Monitor/system", core::LogLevel::kError, trigger}}));

  // The timer thread has to be asleep on the virtual clock before time moves, so that the advances
  // below are measured against a back-off already being waited for.
  ASSERT_TRUE(time_.WaitForSleepers(1));
  // This stops at 4 min 59 s, one second short of the back-off, where the state must still hold.
  time_.Advance(5 * base::kMinute - base::kSecond);
  EXPECT_EQ(m.getState(), IN_INTERFERENCE);
  time_.Advance(base::kSecond);
  // The reset runs on the timer thread, so the test polls in real time for its event, the second
  // after the trigger's. The loop gives up after 2000 sleeps of 1 ms, so a lost reset fails the
  // checks below rather than hanging.
  for (int i = 0; i < 2000 && events_.Events().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(m.getState(), IN_ACTIVE);
  // The reset also forgets the committed 100, so the next frequency is treated as the first again.
  EXPECT_TRUE(m.FirstRun());
  const std::string reset = "Resetting interference state for clock with ID \"system\" to: IN_ACTIVE";
  // Only the reset line is left here, because the earlier Take already removed the trigger line.
  EXPECT_EQ(logs_.Take(), (std::vector<LogLine>{{"Interference/Monitor/system", core::LogLevel::kError, reset}}));
  const auto published = events_.Events();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].fields["clock_sync"]["host"]["annotation"],
            (nlohmann::json{{"text", trigger}, {"tags", "interference"}}));
  EXPECT_EQ(published[1].fields["clock_sync"]["host"]["annotation"]["text"], reset);
}

TEST(HostCompliance, FirstRecordsHaveNoAverage) {
  core::RecordingEventSink events;
  HostCompliance compliance;
  // Offsets run -10, -20 ... -210, with one record written after each.
  for (int i = 0; i < 21; ++i) {
    compliance.AddSystemAccuracy(-(i + 1) * 10);
    compliance.LogClientComplianceRecord(events);
  }
  const auto records = events.Events();
  ASSERT_EQ(records.size(), 21u);
  const auto& first = records[0].fields["clock_sync"]["host"]["compliance"];
  EXPECT_EQ(first, (nlohmann::json{{"accuracy", -10}, {"absaccuracy", 10}, {"accuracy_ema", 0}, {"absaccuracy_ema", 0}}));
  // The 20th record still shows 0: the average appears one record after the twentieth value. The
  // next one shows -(10 + ... + 200) / 20 = -105, without its own -210.
  EXPECT_EQ(records[19].fields["clock_sync"]["host"]["compliance"]["accuracy_ema"], 0);
  // The 21st record carries the mean of the first twenty.
  EXPECT_EQ(records[20].fields["clock_sync"]["host"]["compliance"]["accuracy_ema"], -105);
  EXPECT_EQ(records[20].fields["clock_sync"]["host"]["compliance"]["absaccuracy_ema"], 105);
}

TEST(HostCompliance, ExtremeOffsetsSaturate) {
  HostCompliance compliance;
  // The minimum has no positive counterpart in 64 bits, since 2^63 is one more than the maximum.
  // Its absolute value must therefore stop at the maximum instead of overflowing.
  compliance.AddSystemAccuracy(std::numeric_limits<std::int64_t>::min());
  compliance.AddNICAccuracy(-1);
  compliance.runCalculation();
  EXPECT_EQ(compliance.Accuracy, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(compliance.Absaccuracy, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace velkarin::discipline::hostclocks
