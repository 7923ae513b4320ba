// The agent serving time to ptp4l in each way it can: multicast E2E,
// hybrid, negotiated unicast and peer delay. ptp4l must see the agent as
// its parent with the announced data sets, measure the simulated clock's
// 2 ms offset steadily with a small path delay, and hear nothing during the
// agent's first 2000 ticks.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <set>

#include "support/ptp_master_harness.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;
using master::MasterRig;

// The largest subscription counts the agent's load events reported.
std::map<std::string, std::int64_t> MaxSubscriptions(const std::string& out) {
  std::map<std::string, std::int64_t> most{{"announce", 0}, {"sync", 0}, {"delay_req", 0}};
  for (const auto& line : Lines(out)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    const auto s = doc.value("/clock_sync/host/ptpstats/subscriptions"_json_pointer, nlohmann::json());
    if (!s.is_object()) continue;
    for (auto& [key, value] : most) value = std::max<std::int64_t>(value, s.value(key, std::int64_t{0}));
  }
  return most;
}

class PtpMasterModes : public ::testing::TestWithParam<master::MasterMode> {};

TEST_P(PtpMasterModes, Ptp4lFollowsTheAgent) {
  PtpNetwork net;
  MasterRig rig(net, GetParam());
  rig.Start();
  const std::string selected = std::string("selected best master clock ") + master::kAgentIdentity;
  ASSERT_TRUE(rig.Slave().WaitForOutput(selected, 45s)) << rig.Slave().Stdout() << rig.Agent().Stderr();

  // Nothing goes out during the first 2000 ticks (15.625 s).
  const auto first_heard = master::FirstStamp(rig.Slave().Stdout(), "new foreign master");
  ASSERT_TRUE(first_heard) << rig.Slave().Stdout();
  EXPECT_GE(*first_heard - rig.AgentStarted(), 15.6) << rig.Slave().Stdout();

  // Wait for the first measured offset, then take 20 s of them.
  std::optional<MasterRig::Sample> sample;
  for (int i = 0; i < 30 && !(sample = rig.Measure(), sample && sample->offset != 0); ++i) std::this_thread::sleep_for(1s);
  ASSERT_TRUE(sample && sample->offset != 0) << rig.Slave().Stdout() << rig.Agent().Stderr();

  auto parent = rig.Get("PARENT_DATA_SET");
  EXPECT_EQ(parent["grandmasterIdentity"], master::kAgentIdentity);
  EXPECT_EQ(parent["parentPortIdentity"].substr(0, 18), master::kAgentIdentity);
  EXPECT_EQ(parent["grandmasterPriority1"], std::to_string(master::kPriority1));
  EXPECT_EQ(parent["grandmasterPriority2"], std::to_string(master::kPriority2));
  EXPECT_EQ(parent["gm.ClockClass"], "248");
  EXPECT_EQ(parent["gm.ClockAccuracy"], "0xfe");
  EXPECT_EQ(parent["gm.OffsetScaledLogVariance"], "0xffff");
  auto props = rig.Get("TIME_PROPERTIES_DATA_SET");
  EXPECT_EQ(props["currentUtcOffset"], "0");
  EXPECT_EQ(props["currentUtcOffsetValid"], "1");
  EXPECT_EQ(props["ptpTimescale"], "0");
  EXPECT_EQ(props["timeTraceable"], "0");
  EXPECT_EQ(props["frequencyTraceable"], "0");
  EXPECT_EQ(props["timeSource"], "0xa0");

  // Software stamps on a shared machine: a sender preempted between its
  // clock reading and its write delays that one Sync by a millisecond or
  // so. One such reading of the twenty is let through; two are a fault.
  std::set<std::string> ingress;
  std::vector<std::int64_t> outliers;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(1s);
    auto s = rig.Measure();
    ASSERT_TRUE(s);
    ingress.insert(s->ingress);
    if (std::abs(s->offset + 2'000'000) > 300'000) outliers.push_back(s->offset);
    EXPECT_GT(s->path_delay, 0) << "second " << i;
    EXPECT_LT(s->path_delay, 300'000) << "second " << i;
  }
  EXPECT_LE(outliers.size(), 1u) << ::testing::PrintToString(outliers);
  // Fresh Syncs all along, not one stale reading.
  EXPECT_GE(ingress.size(), 15u);

  if (GetParam().unicast) {
    const auto held = MaxSubscriptions(rig.Agent().Stdout());
    EXPECT_EQ(held, (std::map<std::string, std::int64_t>{{"announce", 1}, {"sync", 1}, {"delay_req", 1}}))
        << rig.Agent().Stdout();
    EXPECT_EQ(rig.Slave().Stdout().find("delay timeout"), std::string::npos) << rig.Slave().Stdout();
  }
  auto stopped = rig.Agent().SignalAndWait(SIGTERM, 10s);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(*stopped.status, 0) << rig.Agent().Stderr();
  EXPECT_NE(rig.Agent().Stderr().find("Server exiting: 999"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, PtpMasterModes, ::testing::ValuesIn(master::MasterModes()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkarin::integration
