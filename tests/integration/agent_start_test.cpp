// The real agent started from the shipped configuration file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::vector<json> LogEvents(const std::string& out) {
  std::vector<json> events;
  for (const auto& line : Lines(out)) {
    auto doc = json::parse(line, nullptr, false);
    // Annotations and measurements share the stream; only log lines count here.
    if (doc.is_discarded()) continue;
    const auto log = doc.value("/clock_sync/host/log"_json_pointer, nlohmann::json());
    if (log.is_object()) events.push_back(log);
  }
  return events;
}

TEST(AgentStart, ShippedConfigurationLogsTheBannerAndStopsOnInterrupt) {
  TempDir dir;
  dir.Write("velkarin.yml", ReadFile(std::string(VELKARIN_SOURCE_DIR) + "/velkarin.yml"), 0644);
  Process agent({VELKARIN_BINARY, {"--path.home", dir.path(), "-e"}, dir.path(), {}, {}});
  ASSERT_TRUE(agent.WaitForOutput("System architecture is", 20s, false)) << agent.Stdout() << agent.Stderr();

  auto events = LogEvents(agent.Stdout());
  std::vector<std::string> banner;
  for (const auto& e : events) {
    const std::string msg = e.value("msg", "");
    if (msg.rfind("[Velkarin]: ", 0) == 0) {
      EXPECT_EQ(e["level"], "info");
      banner.push_back(msg);
    }
  }
  EXPECT_EQ(banner, (std::vector<std::string>{"[Velkarin]: Velkarin version 2.3.5 started!",
                                              "[Velkarin]: Operating System: linux",
                                              "[Velkarin]: System architecture is: amd64"}));
  auto stopped = agent.SignalAndWait(SIGINT, 5s);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(*stopped.status, 0) << agent.Stderr();
  EXPECT_LT(stopped.took, 2s);
}

TEST(AgentStart, ConfigurationErrorNamesTheKeyAndExitsOne) {
  TempDir dir;
  dir.Write("velkarin.yml", "output.discard: {}\nclock_sync.advanced.logging.buffer_size: -1\n", 0644);
  auto r = RunToEnd({VELKARIN_BINARY, {"--path.home", dir.path()}, dir.path(), {}, {}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error reading config file: clock_sync.advanced.logging.buffer_size"), std::string::npos)
      << r.err;
}

TEST(AgentStart, ExportConfigShowsDefaultsAndMasksThePassword) {
  TempDir dir;
  dir.Write("velkarin.yml", "output.discard: {}\nclock_sync.advanced.cli.password: hunter2\n", 0644);
  auto r = RunToEnd({VELKARIN_BINARY, {"--path.home", dir.path(), "export", "config"}, dir.path(), {}, {}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bind_port: 65129"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velkarin::integration
