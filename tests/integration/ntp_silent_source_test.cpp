// An NTP source that never answers is reported: the agent polls an address
// of its network namespace where nothing listens, logs one Warning after 10
// polls without a good exchange, and one Info once chronyd (-x) starts
// answering there. The agent runs on its simulated clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fixtures/ntp_netns.h"
#include "support/chronyd.h"
#include "support/process.h"
#include "support/simulated_agent.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(NtpSilentSource, IsReportedAfterTenPollsAndAgainWhenChronydAnswersThere) {
  if (!Have("/usr/sbin/chronyd")) GTEST_SKIP() << "chronyd not installed";
  if (!ntp::testing::EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  Process agent(SimulatedAgent(
      dir, "clock_sync:\n  primary_clocks:\n    - protocol: ntp\n      ip: 127.0.0.1\n      pollinterval: 1s\n"));

  // Nothing listens on port 123: each exchange is refused at once, so the
  // tenth poll ends a little after 10 s.
  const std::string warning = "No good exchange with NTP server 127.0.0.1 in 10 polls, last error: ";
  ASSERT_TRUE(agent.WaitForOutput(warning, 90s)) << agent.Stderr();
  const auto warned = std::chrono::steady_clock::now() - started;
  std::printf("warned %.1f s after the start\n", std::chrono::duration<double>(warned).count());
  // The first poll comes one period after the client starts: ten cannot
  // be over sooner.
  EXPECT_GE(warned, 10s);
  const std::string err = agent.Stderr();
  EXPECT_NE(err.find(warning + "read udp 127.0.0.1:123: Connection refused"), std::string::npos) << err;

  dir.Write("chrony.conf", ChronydServerConfig(dir, "127.0.0.1", "server"));
  Process chronyd({"/usr/sbin/chronyd", {"-x", "-u", "root", "-d", "-f", dir.File("chrony.conf")}, dir.path(), {}, {}});
  ASSERT_TRUE(agent.WaitForOutput("NTP server 127.0.0.1 answers again", 90s)) << agent.Stderr() << chronyd.Stderr();

  auto stopped = agent.SignalAndWait(SIGTERM, 20s);
  EXPECT_EQ(stopped.status, 0);
  const std::string all = agent.Stderr();
  EXPECT_EQ(Count(all, warning), 1u) << all;
  EXPECT_EQ(Count(all, "NTP server 127.0.0.1 answers again"), 1u) << all;
  // Each failed exchange itself is passed over without a line.
  EXPECT_EQ(Count(all, "Connection refused"), 1u) << all;
}

}  // namespace
}  // namespace velkarin::integration
