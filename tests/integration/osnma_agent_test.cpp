// The agent without a registered GNSS receiver: the trust bridge cannot
// start, which is one Error line, and start-up goes on.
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
using nlohmann::literals::operator""_json_pointer;

TEST(OsnmaAgent, WithoutAReceiverTheBridgeDoesNotStart) {
  TempDir dir;
  dir.Write("velkarin.yml", "output.console: {}\n", 0644);
  Process agent({VELKARIN_BINARY, {"--path.home", dir.path(), "--clock", "simulated"}, dir.path(), {}, {}});
  ASSERT_TRUE(agent.WaitForOutput("Failed to start OSNMA controller", 20s, false)) << agent.Stdout() << agent.Stderr();
  // Later start-up steps still run; give them a moment to log.
  std::this_thread::sleep_for(500ms);
  auto stopped = agent.SignalAndWait(SIGINT, 5s);
  ASSERT_TRUE(stopped.status);

  int failures = 0;
  int osnma_lines = 0;
  for (const auto& line : Lines(agent.Stdout())) {
    auto doc = json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    const std::string msg = doc.value("/clock_sync/host/log/msg"_json_pointer, "");
    if (msg.find("OSNMA") == std::string::npos) continue;
    ++osnma_lines;
    EXPECT_EQ(msg, "[ClockSync/Controller]: Failed to start OSNMA controller: GNSS device not available");
    EXPECT_EQ(doc.value("/clock_sync/host/log/level"_json_pointer, ""), "error");
    ++failures;
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(osnma_lines, 1);
  EXPECT_EQ(agent.Stdout().find("Started OSNMA Trust Bridge Controller"), std::string::npos);
}

}  // namespace
}  // namespace velkarin::integration
