// The real agent started from the shipped configuration file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Returns the log objects in the order they were printed, which the banner comparison relies on.
std::vector<json> LogEvents(const std::string& out) {
  std::vector<json> events;
  for (const auto& line : Lines(out)) {
    // The last argument turns parse exceptions off: a line that is not JSON comes back as
    // discarded and is skipped.
    auto doc = json::parse(line, nullptr, false);
    // Annotations and measurements share the stream; only log lines count here.
    if (doc.is_discarded()) continue;
    // A JSON document without this path yields null, which the object test then drops.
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
    // rfind with position 0 is a prefix test, so a message that merely contains the tag further on
    // is left out.
    if (msg.rfind("[Velkarin]: ", 0) == 0) {
      EXPECT_EQ(e["level"], "info");
      banner.push_back(msg);
    }
  }
  // Comparing whole vectors fixes the order and also fails on a repeated or additional banner
  // line.
  EXPECT_EQ(banner, (std::vector<std::string>{"[Velkarin]: Velkarin version 2.3.5 started!",
                                              "[Velkarin]: Operating System: linux",
                                              "[Velkarin]: System architecture is: amd64"}));
  // The 5 s only bound the wait; the stop itself has to take less than 2 s. Status 0 means that
  // the agent handled the interrupt and ended by itself, since a process killed by SIGINT would
  // conventionally show 128 + 2 = 130.
  auto stopped = agent.SignalAndWait(SIGINT, 5s);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(*stopped.status, 0) << agent.Stderr();
  EXPECT_LT(stopped.took, 2s);
}

TEST(AgentStart, ConfigurationErrorNamesTheKeyAndExitsOne) {
  TempDir dir;
  dir.Write("velkarin.yml", "output.discard: {}\nclock_sync.advanced.logging.buffer_size: -1\n", 0644);
  // The negative size has to end the run with status 1 and an error that gives the full dotted
  // key, so a user can find the setting.
  auto r = RunToEnd({VELKARIN_BINARY, {"--path.home", dir.path()}, dir.path(), {}, {}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error reading config file: clock_sync.advanced.logging.buffer_size"), std::string::npos)
      << r.err;
}

TEST(AgentStart, ExportConfigShowsDefaultsAndMasksThePassword) {
  TempDir dir;
  dir.Write("velkarin.yml", "output.discard: {}\nclock_sync.advanced.cli.password: hunter2\n", 0644);
  auto r = RunToEnd({VELKARIN_BINARY, {"--path.home", dir.path(), "export", "config"}, dir.path(), {}, {}});
  // Asserted first, because a failed run with empty output would pass the password search below.
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is searched, so the password may not show up under another key either.
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bind_port: 65129"), std::string::npos) << r.out;
  // The framework's own keys, defaults included.
  for (const std::string& text : std::vector<std::string>{"queue:\n  mem:\n    events: 4096", "output:\n  discard:\n    enabled: true",
                                  "logging:\n  level: info", "path:\n  home: " + dir.path(),
                                  "  logs: " + dir.path() + "/logs"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

TEST(AgentStart, TheLogFileHasTheStartUpLinesWhileRunningAndAfterAKill) {
  TempDir dir;
  dir.Write("velkarin.yml", "output.discard: {}\n", 0644);
  Process agent({VELKARIN_BINARY, {"--path.home", dir.path(), "--clock", "simulated"}, dir.path(), {}, {}});
  const std::string log = dir.File("logs/velkarin");
  // Reads the file afresh on each call, so the same check serves while the agent runs and after it
  // is dead. The three texts are looked for in no particular order.
  auto has_start_lines = [&] {
    const std::string text = ReadFile(log);
    return text.find("Clock services: simulated") != std::string::npos &&
           text.find("velkarin version 2.3.5 (amd64) starting") != std::string::npos &&
           text.find("Generated Time Sources") != std::string::npos;
  };
  // The file appears and fills at the agent's own pace, so it is polled every 50 ms for up to 10 s
  // instead of being read once after a fixed sleep.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!has_start_lines() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(has_start_lines()) << "while running: " << ReadFile(log) << agent.Stderr();
  std::this_thread::sleep_for(2s);
  // SIGKILL cannot be caught, so the agent gets no chance to flush or close its log. What is found
  // afterwards had already left the process before the kill.
  auto killed = agent.SignalAndWait(SIGKILL, 5s);
  ASSERT_TRUE(killed.status);
  // A death by signal is reported the way a shell does it: 128 + 9 = 137.
  EXPECT_EQ(*killed.status, 128 + SIGKILL);
  EXPECT_TRUE(has_start_lines()) << "after the kill: " << ReadFile(log);
}

}  // namespace
}  // namespace velkarin::integration
