// The simulated clock's trace: one whole line a second from its own task,
// read while the clock runs in virtual time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/virtual_time_base.h"
#include "platform/simulated_clock_services.h"

namespace velkarin::platform {
namespace {

using base::kMillisecond;
using base::kSecond;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/velkarin-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/trace";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string path_;
};

TEST_F(TraceTest, AppendsTrueTimeOffsetAndFrequencyEverySecond) {
  base::VirtualTimeBase time;
  SimulatedClockServices sim(time, {.offset = kMillisecond, .drift_ppb = 10'000});
  {
    std::ofstream(path_) << "earlier line\n";
    auto trace = SimulatedClockTrace::Start(sim, time, path_);
    ASSERT_TRUE(trace.ok()) << trace.error();
    ASSERT_TRUE(time.WaitForSleepers(1));
    time.Advance(kSecond);
    ASSERT_TRUE(time.WaitForSleepers(1));
    time.Advance(kSecond / 2);  // no line until the next whole second
    ASSERT_TRUE(time.WaitForSleepers(1));
  }
  const std::int64_t start = base::VirtualTimeBase::kDefaultWallStart.UnixNanos();
  const std::vector<std::string> expected = {
      "earlier line",
      std::to_string(start) + " 1000000 10000.000",
      std::to_string(start + 1'000'000'000) + " 1010000 10000.000",
  };
  EXPECT_EQ(ReadLines(path_), expected);
}

TEST_F(TraceTest, AFileThatCannotBeOpenedIsAnError) {
  base::VirtualTimeBase time;
  SimulatedClockServices sim(time, {});
  auto trace = SimulatedClockTrace::Start(sim, time, dir_ + "/missing/trace");
  ASSERT_FALSE(trace.ok());
  EXPECT_NE(trace.error().find("missing/trace"), std::string::npos) << trace.error();
}

}  // namespace
}  // namespace velkarin::platform
