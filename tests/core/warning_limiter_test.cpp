// The bound on repeated warnings, in virtual time: the first line of a
// text, the minute's count as one line, the end of a run, what makes two
// texts one, and the bound on what the limiter keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/virtual_time_base.h"
#include "core/logging/warning_limiter.h"
#include "support/log_capture.h"

namespace velkarin::core {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::LogLine;

class WarningLimiterTest : public ::testing::Test {
 protected:
  // Moves virtual time on by a minute and waits (real time, bounded) until
  // the limiter has handled the minute's end: n lines more, or none.
  void NextMinute(std::size_t lines_expected = 0) {
    ASSERT_TRUE(time_.WaitForSleepers(1));
    const std::size_t before = capture_.Lines().size();
    time_.Advance(WarningLimiter::kPeriod);
    for (int i = 0; i < 2000 && capture_.Lines().size() < before + lines_expected; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    // The timer's sleeper is back (another minute is pending) or gone (the
    // run ended): either way the minute's end has been handled.
    for (int i = 0; i < 2000 && time_.Sleepers() == 0 && limiter_.Followed() > 0; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : capture_.Lines()) out.push_back(l.msg);
    return out;
  }

  LogCapture capture_;
  base::VirtualTimeBase time_;
  base::TimerService timers_{time_};
  WarningLimiter limiter_{timers_, 4};
  Logger ntp_{"Test/NTP/Server"};
  Logger ptp_{"Test/PTP/UDPSocket"};
};

TEST_F(WarningLimiterTest, FirstLineThenOneCountedLineAMinuteUntilAQuietMinute) {
  for (int i = 0; i < 5; ++i) limiter_.Log(ntp_, LogLevel::kWarn, "Unable to decode incoming ntp message: {}", "EOF");
  EXPECT_EQ(capture_.Lines(), (std::vector<LogLine>{
                                  {"Test/NTP/Server", LogLevel::kWarn, "Unable to decode incoming ntp message: EOF"}}));

  NextMinute(1);
  limiter_.Log(ntp_, LogLevel::kWarn, "Unable to decode incoming ntp message: {}", "EOF");
  limiter_.Log(ntp_, LogLevel::kWarn, "Unable to decode incoming ntp message: {}", "EOF");
  NextMinute(1);
  NextMinute();  // a minute without one ends the run
  EXPECT_EQ(limiter_.Followed(), 0u);
  limiter_.Log(ntp_, LogLevel::kWarn, "Unable to decode incoming ntp message: {}", "EOF");

  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Unable to decode incoming ntp message: EOF",
                            "Unable to decode incoming ntp message: EOF (repeated 4 times in the last minute)",
                            "Unable to decode incoming ntp message: EOF (repeated 2 times in the last minute)",
                            "Unable to decode incoming ntp message: EOF",
                        }));
  for (const auto& l : capture_.Lines()) EXPECT_EQ(l.level, LogLevel::kWarn);
}

TEST_F(WarningLimiterTest, LinesArePublishedAsEventsAtTheirLevel) {
  std::vector<std::string> events;
  const auto old = SetLogMirror([&](LogLevel level, const std::string& text) {
    events.push_back(std::string(LevelWord(level)) + " " + text);
  });
  limiter_.Log(ptp_, LogLevel::kError, "UDPSocket error: {}", "message too long");
  limiter_.Log(ptp_, LogLevel::kError, "UDPSocket error: {}", "message too long");
  NextMinute(1);
  SetLogMirror(old);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "error [Test/PTP/UDPSocket]: UDPSocket error: message too long",
                        "error [Test/PTP/UDPSocket]: UDPSocket error: message too long (repeated 1 times in the last "
                        "minute)",
                    }));
}

// A text is its logger, level and format; the values put into it are not
// part of it, and the counted line shows the last ones.
TEST_F(WarningLimiterTest, ValuesFromTheDatagramDoNotMakeANewText) {
  for (int type = 0; type < 1000; ++type) {
    limiter_.Log(ptp_, LogLevel::kError, "TLV type in signalling message is not supported: {}", type);
  }
  limiter_.Log(ptp_, LogLevel::kWarn, "TLV type in signalling message is not supported: {}", 7);  // another level
  limiter_.Log(ntp_, LogLevel::kError, "TLV type in signalling message is not supported: {}", 8);  // another logger
  limiter_.Log(ptp_, LogLevel::kError, "Unable to determine interval");                            // another format
  EXPECT_EQ(limiter_.Followed(), 4u);
  NextMinute(1);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "TLV type in signalling message is not supported: 0",
                            "TLV type in signalling message is not supported: 7",
                            "TLV type in signalling message is not supported: 8",
                            "Unable to determine interval",
                            "TLV type in signalling message is not supported: 999 (repeated 999 times in the last "
                            "minute)",
                        }));
}

// More texts than the limiter follows: each new one takes the place of
// the one followed longest, whose count is logged first, so neither the
// memory nor any count is lost.
TEST_F(WarningLimiterTest, PastItsCapacityTheOldestTextGivesWay) {
  std::vector<Logger> loggers;
  for (int i = 0; i < 6; ++i) loggers.emplace_back("Test/Port/" + std::to_string(i));
  for (int i = 0; i < 4; ++i) {
    limiter_.Log(loggers[i], LogLevel::kWarn, "In sendDelayResponse - read failed");
    limiter_.Log(loggers[i], LogLevel::kWarn, "In sendDelayResponse - read failed");
  }
  capture_.Clear();
  limiter_.Log(loggers[4], LogLevel::kWarn, "In sendDelayResponse - read failed");
  limiter_.Log(loggers[5], LogLevel::kWarn, "In sendDelayResponse - read failed");
  EXPECT_EQ(limiter_.Followed(), 4u);
  EXPECT_EQ(capture_.Texts(), (std::vector<std::string>{
                                  "warning Test/Port/0: In sendDelayResponse - read failed (repeated 1 times in the "
                                  "last minute)",
                                  "warning Test/Port/4: In sendDelayResponse - read failed",
                                  "warning Test/Port/1: In sendDelayResponse - read failed (repeated 1 times in the "
                                  "last minute)",
                                  "warning Test/Port/5: In sendDelayResponse - read failed",
                              }));
  // The evicted texts' minutes end without a line; the others' give theirs.
  NextMinute(2);
  EXPECT_EQ(capture_.Lines().size(), 6u) << ::testing::PrintToString(capture_.Texts());
}

TEST_F(WarningLimiterTest, ClearForgetsEveryText) {
  limiter_.Log(ntp_, LogLevel::kWarn, "Unable to encode ntp server packet{}", "short buffer");
  limiter_.Log(ntp_, LogLevel::kWarn, "Unable to encode ntp server packet{}", "short buffer");
  limiter_.Clear();
  EXPECT_EQ(limiter_.Followed(), 0u);
  limiter_.Log(ntp_, LogLevel::kWarn, "Unable to encode ntp server packet{}", "short buffer");
  NextMinute();  // the forgotten run's minute ends without a line
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Unable to encode ntp server packetshort buffer",
                                                  "Unable to encode ntp server packetshort buffer"}));
}

TEST(WarningLimiterLifetime, AnExpiryAfterTheLimiterIsGoneDoesNothing) {
  LogCapture capture;
  base::VirtualTimeBase time;
  base::TimerService timers(time);
  {
    WarningLimiter limiter(timers);
    const Logger logger("Test/Gone");
    limiter.Log(logger, LogLevel::kWarn, "gone");
    limiter.Log(logger, LogLevel::kWarn, "gone");
  }
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(WarningLimiter::kPeriod);
  for (int i = 0; i < 2000 && time.Sleepers() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(capture.Lines().size(), 1u);
}

}  // namespace
}  // namespace velkarin::core
