/*
 * Exercises the process-wide holders: a test installs a Config, changes the live one through a
 * runtime setter or a shared YAML tree, and checks that the startup copy and the caller's object
 * keep the loaded values. The holders are state shared by these tests, so each test sets what it
 * reads. The last test passes an agent record and a client through their own holders.
 */
#include "core/config/holders.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace velkarin::core {
namespace {

struct RuntimeFlag {
  std::string name;
  std::function<void(bool)> set;
  std::function<bool(const Config&)> get;
};

// Pairs a setter with the member it must reach, so a setter wired to another flag fails under its
// row's name.
const RuntimeFlag kRuntimeFlags[] = {
    {"hardware_timestamping", SetHardwareTimestamping,
     [](const Config& c) { return c.clock_sync.advanced.linux_specific.hardware_timestamping.load(); }},
    {"enable_ptp_global_sockets", SetEnablePtpGlobalSockets,
     [](const Config& c) { return c.clock_sync.advanced.ptp_tuning.enable_ptp_global_sockets.load(); }},
    {"osnma_enabled", SetOsnmaEnabled,
     [](const Config& c) { return c.clock_sync.trust_bridge.osnma_enabled.load(); }},
};

TEST(ConfigHolders, StartupConfigKeepsTheLoadedValues) {
  Config loaded = DefaultConfig();
  loaded.clock_sync.advanced.cli.bind_port = 2222;
  for (const auto& flag : kRuntimeFlags) {
    // Negating the loaded value makes the change visible whichever way the default stands.
    const bool as_loaded = flag.get(loaded);
    SetAppConfig(loaded);
    flag.set(!as_loaded);
    EXPECT_EQ(flag.get(AppConfig()), !as_loaded) << flag.name;
    EXPECT_EQ(flag.get(StartupConfig()), as_loaded) << flag.name;
    EXPECT_EQ(flag.get(loaded), as_loaded) << flag.name;  // the caller's value is a copy too
    EXPECT_EQ(StartupConfig().clock_sync.advanced.cli.bind_port, 2222);
  }
}

TEST(ConfigHolders, CopiesOfAConfigCarryTheFlagValues) {
  Config a = DefaultConfig();
  a.clock_sync.trust_bridge.osnma_enabled = true;
  Config b = a;
  b.clock_sync.trust_bridge.osnma_enabled = false;
  EXPECT_TRUE(a.clock_sync.trust_bridge.osnma_enabled);
  EXPECT_FALSE(b.clock_sync.trust_bridge.osnma_enabled);
}

TEST(ConfigHolders, FrameworkSectionsAreNotShared) {
  Config loaded = DefaultConfig();
  loaded.autodiscover = FrameworkSection(YAML::Load("{providers: 1}"));
  SetAppConfig(loaded);
  // A YAML::Node copy shares its tree: writing through one reaches every
  // holder of the same tree.
  YAML::Node alias = AppConfig().autodiscover.tree();
  // Writes into the live tree itself, so a holder sharing it would read 2 instead of 1.
  alias["providers"] = 2;
  EXPECT_EQ(StartupConfig().autodiscover.tree()["providers"].Scalar(), "1");
  EXPECT_EQ(loaded.autodiscover.tree()["providers"].Scalar(), "1");
}

class NullClient : public framework::Client {
 public:
  void Publish(framework::Event) override {}
  void Close() override {}
};

TEST(ConfigHolders, KeepTheAgentRecordAndThePublisher) {
  framework::AgentRecord record;
  record.name = "edge-7";
  SetAgentRecord(record);
  EXPECT_EQ(GetAgentRecord().name, "edge-7");
  auto client = std::make_shared<NullClient>();
  SetPublisherClient(client);
  // Compares pointers, so the very same client object has to come back.
  EXPECT_EQ(GetPublisherClient(), client);
}

}  // namespace
}  // namespace velkarin::core
