// The text of "show startup-config".
#include "operator/ssh/startup_config.h"

#include <gtest/gtest.h>

#include "core/config/config_keys.h"

namespace velkarin::operators::ssh {
namespace {

core::Config Sample() {
  core::Config config = core::DefaultConfig();
  core::ClockConfig clock;
  clock.protocol = "ptp";
  clock.ip = "10.0.0.1";
  clock.unicast_master_table = {"10.0.0.2", "10.0.0.3"};
  clock.pps.input.index = 4;
  config.clock_sync.primary_clocks = {clock};
  core::ExternalDevice device;
  device.vendor = "arista";
  device.password = "pw1";
  config.clock_sync.external_devices = {device};
  config.clock_sync.tessarin.domains = {0, 1};
  config.clock_sync.advanced.steering.master.p_coefficient = 0.25;
  config.clock_sync.advanced.cli.username = "operator";
  config.clock_sync.advanced.cli.password = "hunter2";
  config.max_start_delay = base::Duration(90'000'000'000);
  return config;
}

TEST(StartupConfig, EveryKindOfValuePrintsByItsRule) {
  const std::string text = GenerateStartupConfig(Sample());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("pw1"), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> excerpts = {
      {"first line and first key", "velkarin\n  config\n    peerids: \n  clock_sync\n    adjust_clock: false\n"},
      {"list of records, field by field, with a list and a nested record inside",
       "    primary_clocks\n      [0]\n        protocol: ptp\n        use_layer2: false\n        domain: 0\n"
       "        ip: 10.0.0.1\n"},
      {"list inside a record in brackets", "        unicast_master_table: [10.0.0.2 10.0.0.3]\n"},
      {"nested records in braces", "        pps: {{ 4 0 0  false} { 0 0 0  false}}\n"},
      {"an empty list has only its name", "    secondary_clocks\n    external_devices\n      [0]\n"},
      {"secrets of list records masked, empty ones empty",
       "        username: \n        password: xxxxxx\n        enable_password: \n"},
      {"a record has no line of its own",
       "      steering\n        algo: sigma\n            p_coefficient: 0.25\n            i_coefficient: -1\n"
       "            d_coefficient: -1\n            denominator: -1\n            p_coefficient: -1\n"},
      {"record fields of the step limits",
       "      extended_step_limits\n            boundary: 500ms\n            limit: \n            boundary: 500ms\n"},
      {"list of plain values", "      domains\n        [0]\n          0\n        [1]\n          1\n"},
      {"user name shown, password masked", "        username: operator\n        password: xxxxxx\n"},
      {"framework keys last, absent sections as <nil>",
       "  modules\n  config\n    modules: <nil>\n  max_start_delay: 1m30s\n  autodiscover: <nil>\n"},
  };
  for (const auto& [name, excerpt] : excerpts) EXPECT_NE(text.find(excerpt), std::string::npos) << name << "\n" << text;
  EXPECT_TRUE(text.ends_with("autodiscover: <nil>\n"));
}

TEST(StartupConfig, EmptySecretsStayEmpty) {
  const std::string text = GenerateStartupConfig(core::DefaultConfig());
  EXPECT_NE(text.find("        username: \n        password: \n"), std::string::npos) << text;
}

}  // namespace
}  // namespace velkarin::operators::ssh
