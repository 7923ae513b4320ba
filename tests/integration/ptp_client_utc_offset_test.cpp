// The master's UTC offset: ptp4l with software stamps announces an
// arbitrary timescale, so the agent applies no correction; once pmc makes
// it announce the PTP timescale with a valid offset of 37 s (while still
// sending UTC), a monitor-only agent's offsets move by -37 s, the TAI
// offset is reported once, and ptp4l's own slave moves by +37 s.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/ptp_client_harness.h"

namespace velkarin::integration {
namespace ptp_client_utc_offset {

using namespace std::chrono_literals;

// Waits until the predicate holds for the agent's offsets.
template <class P>
bool WaitForOffsets(Process& agent, std::chrono::seconds timeout, P holds) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds(TsOffsets(agent.Stdout()))) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

TEST(PtpClientUtcOffset, PtpTimescaleMovesOffsetsBy37Seconds) {
  constexpr std::int64_t k37s = 37'000'000'000;
  constexpr std::int64_t kSlack = 5'000'000;  // drift and noise over the wait
  PtpNetwork net;
  ClientRig rig(net, ModeNamed("multicast E2E"), "t");
  AgentSettings settings;
  settings.monitor_only = true;
  Process& agent = rig.StartAgent(settings);
  ASSERT_TRUE(WaitForOffsets(agent, 90s, [](const auto& o) { return o.size() >= 20; })) << agent.Stderr();
  const std::int64_t before = TsOffsets(agent.Stdout()).back();
  EXPECT_LT(std::llabs(before), 10'000'000) << "offsets before the change are the clock's own few ms";
  EXPECT_EQ(agent.Stderr().find("TAI set from"), std::string::npos);

  const auto set = Pmc(net.Dir(), rig.MasterName(), 0,
                       "SET GRANDMASTER_SETTINGS_NP clockClass 248 clockAccuracy 0xfe offsetScaledLogVariance 0xffff "
                       "currentUtcOffset 37 leap61 0 leap59 0 currentUtcOffsetValid 1 ptpTimescale 1 timeTraceable 0 "
                       "frequencyTraceable 0 timeSource 0xa0");
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  ASSERT_TRUE(agent.WaitForOutput("TAI set from ptp (ptp:0:", 30s)) << agent.Stderr();
  ASSERT_TRUE(WaitForOffsets(agent, 30s, [&](const auto& o) { return std::llabs(o.back() - before + k37s) < kSlack; }))
      << "last offset " << TsOffsets(agent.Stdout()).back() << " ns, before " << before << " ns";
  // ptp4l's slave sees its master 37 s behind once it corrects for UTC.
  const auto slave_moved = [&] {
    const auto s = rig.SlaveOffsets();
    return !s.empty() && std::fabs(s.back() - static_cast<double>(k37s)) < kSlack;
  };
  for (int i = 0; i < 20 && !slave_moved(); ++i) std::this_thread::sleep_for(1s);
  EXPECT_TRUE(slave_moved()) << rig.Slave().Stdout();

  std::this_thread::sleep_for(5s);  // more Announces with 37 report nothing more
  const std::string log = agent.Stderr();
  std::size_t reports = 0;
  for (std::size_t at = 0; (at = log.find("TAI set from ptp (ptp:0:", at)) != std::string::npos; ++at) ++reports;
  EXPECT_EQ(reports, 1u) << log;
  EXPECT_EQ(log.find("Stepping to: "), std::string::npos);
}

}  // namespace ptp_client_utc_offset
}  // namespace velkarin::integration
