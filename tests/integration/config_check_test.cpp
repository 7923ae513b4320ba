// `test config` makes every check `run` makes before it starts a service:
// each bad file fails both the same way, and test config answers at once
// without starting anything.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/process.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

struct CheckCase {
  const char* name;
  const char* yaml;      // after the output section
  int run_status;        // 1: refused by the framework; 255: ended through Critical
  const char* text;      // the error (or, for status 0, the warning)
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ConfigCheckTest : public ::testing::TestWithParam<CheckCase> {
 protected:
  ProcessOptions Agent(std::vector<std::string> args) const {
    ProcessOptions o;
    o.program = VELKARIN_BINARY;
    o.args = {"--path.home", dir_.path(), "-c", "config.yml"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return o;
  }
  TempDir dir_;
};

TEST_P(ConfigCheckTest, TestConfigAnswersAtOnceAndRunFailsTheSameWay) {
  const CheckCase& c = GetParam();
  dir_.Write("config.yml", std::string("output.discard: {}\n") + c.yaml, 0644);

  const auto began = std::chrono::steady_clock::now();
  const RunResult checked = RunToEnd(Agent({"test", "config"}));
  // Well short of the 5 s that Critical waits, with room for a loaded
  // machine running the sanitizer build.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_NE(checked.err.find(c.text), std::string::npos) << checked.err;
  if (c.run_status == 0) {
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, "Config OK\n");
  } else {
    EXPECT_EQ(checked.status, 1) << checked.err;
    EXPECT_EQ(checked.out.find("Config OK"), std::string::npos) << checked.out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("logs"))) << "test config starts no log";
  EXPECT_EQ(checked.err.find("Generated Time Sources"), std::string::npos) << "test config starts nothing";

  if (c.run_status == 0) {
    Process agent(Agent({"-e"}));
    ASSERT_TRUE(agent.WaitForOutput("Generated Time Sources", 20s)) << agent.Stderr();
    EXPECT_NE(agent.Stderr().find(c.text), std::string::npos) << agent.Stderr();
    auto stopped = agent.SignalAndWait(SIGTERM, 10s);
    EXPECT_EQ(stopped.status, 0);
    return;
  }
  const RunResult run = RunToEnd(Agent({"-e"}), 60s);
  EXPECT_EQ(run.status, c.run_status) << run.err;
  EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigCheckTest,
    ::testing::Values(
        CheckCase{"bad_logging_level", "logging.level: loud\n", 1, "logging.level: \"loud\""},
        CheckCase{"unknown_protocol", "clock_sync.primary_clocks: [{protocol: sundial}]\n", 255,
                  "Unknown time source protocol: sundial"},
        CheckCase{"missing_ntp_interface",
                  "clock_sync.primary_clocks: [{protocol: ntp, ip: 192.0.2.20, interface: velk-none0}]\n", 255,
                  "Unknown interface: velk-none0 - route ip+net: no such network interface"},
        CheckCase{"bad_poll_interval", "clock_sync.primary_clocks: [{protocol: ntp, ip: 192.0.2.20, pollinterval: banana}]\n",
                  255, "Poll interval banana is invalid: time string is not valid: banana"},
        CheckCase{"bad_step_limit", "clock_sync.step_limit: lots\n", 255, "time string is not valid: lots"},
        CheckCase{"zero_step_limit", "clock_sync.step_limit: 0s\n", 255, "time string is not valid: 0s"},
        CheckCase{"bad_step_boundary", "clock_sync.advanced.extended_step_limits.backward.boundary: soon\n", 255,
                  "time string is not valid: soon"},
        CheckCase{"huge_queue", "queue.mem.events: 16000000\n", 1, "queue.mem.events: 16000000 is outside 1..65536"},
        CheckCase{"unknown_key", "clock_sync.adjust_clok: true\n", 0,
                  "unknown configuration key: clock_sync.adjust_clok"},
        CheckCase{"unknown_key_in_a_source", "clock_sync.primary_clocks: [{protocol: ntp, ip: 192.0.2.20, poll: 8s}]\n",
                  0, "unknown configuration key: clock_sync.primary_clocks.0.poll"}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigOverrides, AListIndexChangesOneFieldOfOneElement) {
  TempDir dir;
  dir.Write("config.yml",
            "output.discard: {}\nclock_sync.primary_clocks:\n  - {protocol: ntp, ip: 192.0.2.1}\n"
            "  - {protocol: ntp, ip: 192.0.2.2}\n",
            0644);
  const RunResult r = RunToEnd({VELKARIN_BINARY,
                                {"--path.home", dir.path(), "-c", "config.yml", "-E",
                                 "clock_sync.primary_clocks.0.ip=198.51.100.7", "export", "config"},
                                dir.path(), {}, {}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto first = r.out.find("198.51.100.7");
  const auto second = r.out.find("192.0.2.2");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_EQ(r.out.find("192.0.2.1\n"), std::string::npos) << r.out;
  const RunResult beyond = RunToEnd({VELKARIN_BINARY,
                                     {"--path.home", dir.path(), "-c", "config.yml", "-E",
                                      "clock_sync.primary_clocks.5.ip=198.51.100.7", "test", "config"},
                                     dir.path(), {}, {}});
  EXPECT_EQ(beyond.status, 1);
  EXPECT_NE(beyond.err.find("clock_sync.primary_clocks.5.ip"), std::string::npos) << beyond.err;
}

}  // namespace
}  // namespace velkarin::integration
