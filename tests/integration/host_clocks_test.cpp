// The host clocks in the whole agent on the simulated clock: the start-up
// lines of the controller, the static TAI offset and a refused step limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/simulated_agent.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

// "level\tlogger\tmessage" of the framework log's lines from the loggers of
// the host clocks.
std::vector<std::string> HostClockLines(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : Lines(err)) {
    const auto level = line.find('\t');
    if (level == std::string::npos) continue;
    const std::string rest = line.substr(level + 1);
    if (rest.find("\tHost/Clock/Controller\t") != std::string::npos ||
        rest.find("\tClient/Clock/system\t") != std::string::npos) {
      out.push_back(rest);
    }
  }
  return out;
}

class HostClocksProcess : public ::testing::Test {
 protected:
  ProcessOptions Options(const std::string& config) const { return SimulatedAgent(dir_, config); }
  TempDir dir_;
};

TEST_F(HostClocksProcess, StartUpLinesInOrder) {
  Process agent(Options(""));
  ASSERT_TRUE(agent.WaitForOutput("Electing system clock as new master", 20s)) << agent.Stderr();
  EXPECT_EQ(HostClockLines(agent.Stderr()),
            (std::vector<std::string>{
                "info\tHost/Clock/Controller\tForward step limit: 2562047h47m16.854775807s",
                "info\tHost/Clock/Controller\tForward step boundary: 500ms",
                "info\tHost/Clock/Controller\tBackward step boundary: 500ms",
                "info\tHost/Clock/Controller\tBackward step limit: 2562047h47m16.854775807s",
                "info\tHost/Clock/Controller\tTAI offset config: auto",
                "info\tClient/Clock/system\tsystem using sigma steering algo",
                "info\tHost/Clock/Controller\tNo master clock elected",
                "info\tHost/Clock/Controller\tElecting system clock as new master",
            }));
  const auto stopped = agent.SignalAndWait(SIGTERM, 5s);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(*stopped.status, 0) << agent.Stderr();
}

TEST_F(HostClocksProcess, StaticTAIOffsetIsSetAfterFiveSeconds) {
  Process agent(Options("clock_sync.advanced.linux_specific.tai_offset: 37s\n"));
  ASSERT_TRUE(agent.WaitForOutput("Electing system clock as new master", 20s)) << agent.Stderr();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.WaitForOutput("TAI offset config: static (37s)", 20s)) << agent.Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  std::vector<std::string> tai;
  for (const auto& line : HostClockLines(agent.Stderr())) {
    if (line.find("TAI") != std::string::npos || line.find("tai") != std::string::npos) tai.push_back(line);
  }
  EXPECT_EQ(tai, (std::vector<std::string>{
                     "info\tHost/Clock/Controller\tTAI set from static configuration to: 37s",
                     "error\tHost/Clock/Controller\tunable to notify of new tai offset: 37s",
                     "info\tHost/Clock/Controller\tTAI offset config: static (37s)",
                 }));
  agent.SignalAndWait(SIGTERM, 5s);
}

TEST_F(HostClocksProcess, ZeroStepLimitEndsWith255ThroughCritical) {
  const auto r = RunToEnd(Options("clock_sync.step_limit: 0s\n"), 60s);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out, "Panic: Exiting on: \"time string is not valid: 0s\"\n") << r.err;
  EXPECT_NE(r.err.find("error\tHost/Clock/Controller\ttime string is not valid: 0s"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velkarin::integration
