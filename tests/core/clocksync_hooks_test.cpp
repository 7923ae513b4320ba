// The process's controller takes its hooks once, when it is made: a setting
// that could no longer take effect stops the program instead of being
// ignored.
#include <gtest/gtest.h>

#include "core/clocksync/controller.h"
#include "core/clocksync/startup_checks.h"
#include "platform/net_interfaces.h"

namespace velkarin::core::clocksync {
namespace {

TEST(ControllerHooksDeathTest, HooksSetAfterTheControllerIsMadeAbort) {
  EXPECT_DEATH(
      {
        SetControllerHooks({});
        SetControllerHooks({});
      },
      "already made");
  EXPECT_DEATH(
      {
        (void)GetController();
        SetControllerHooks({});
      },
      "already made");
}

TEST(ControllerHooksTest, TheHooksSetFirstAreTheControllersOwn) {
  bool checked = false;
  ControllerHooks hooks;
  hooks.startup_checks.push_back([&](const Config&) {
    checked = true;
    return std::string("refused by a subsystem");
  });
  SetControllerHooks(std::move(hooks));
  const base::Status st = GetController().CheckSettings(DefaultConfig());
  EXPECT_TRUE(checked);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "refused by a subsystem");
}

TEST(StartupChecks, DurationsAreReadOnlyWhereStartUpReadsThem) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"step limit read by both sides", [](Config& c) { c.clock_sync.step_limit = "lots"; },
       "time string is not valid: lots"},
      {"step limit shadowed by both limits",
       [](Config& c) {
         c.clock_sync.step_limit = "lots";
         c.clock_sync.advanced.extended_step_limits.forward.limit = "1s";
         c.clock_sync.advanced.extended_step_limits.backward.limit = "2d";
       },
       ""},
      {"empty boundary means the default",
       [](Config& c) { c.clock_sync.advanced.extended_step_limits.forward.boundary = ""; }, ""},
      {"ntp poll interval",
       [](Config& c) {
         c.clock_sync.secondary_clocks.resize(1);
         c.clock_sync.secondary_clocks[0].protocol = "ntp";
         c.clock_sync.secondary_clocks[0].pollinterval = "0s";
       },
       "Poll interval 0s is invalid: time string is not valid: 0s"},
      {"a server-only ntp source polls nothing",
       [](Config& c) {
         c.clock_sync.primary_clocks.resize(1);
         c.clock_sync.primary_clocks[0].protocol = "ntp";
         c.clock_sync.primary_clocks[0].server_only = true;
         c.clock_sync.primary_clocks[0].pollinterval = "banana";
       },
       ""},
      {"ptp has no poll interval",
       [](Config& c) {
         c.clock_sync.primary_clocks.resize(1);
         c.clock_sync.primary_clocks[0].protocol = "ptp";
         c.clock_sync.primary_clocks[0].pollinterval = "banana";
       },
       ""},
  };
  for (const Case& c : cases) {
    Config config = DefaultConfig();
    c.change(config);
    base::Status st = CheckPollIntervals(config);
    if (st) st = CheckStepLimits(config);
    EXPECT_EQ(st.ok() ? std::string() : st.error(), c.error) << c.name;
  }
}

ClockConfig Source(const char* protocol, void (*change)(ClockConfig&)) {
  ClockConfig entry;
  entry.protocol = protocol;
  change(entry);
  return entry;
}

TEST(StartupChecks, AnUnknownWordOfAChoiceIsWarnedAboutWithWhatIsUsedInstead) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, {}},
      {"every accepted word",
       [](Config& c) {
         c.clock_sync.advanced.steering.algo = "beta";
         c.clock_sync.advanced.steering.outlier_filter_type = "relaxed";
         c.clock_sync.advanced.ptp_tuning.ptp_standard = "1588-2019";
         c.clock_sync.primary_clocks.push_back(Source("ptp", [](ClockConfig& e) {
           e.delay_strategy = "p2p";
           e.profile = "G.8275.2";
         }));
         c.clock_sync.external_devices.resize(1);
         c.clock_sync.external_devices[0].vendor = "orolia_securesync";
       },
       {}},
      {"words of the steering and PTP settings",
       [](Config& c) {
         c.clock_sync.advanced.steering.algo = "Sigma";
         c.clock_sync.advanced.steering.outlier_filter_type = "loose";
         c.clock_sync.advanced.ptp_tuning.ptp_standard = "1588-2020";
       },
       {"clock_sync.advanced.steering.algo: unknown value \"Sigma\" (accepted: sigma, rho, alpha, gamma, beta); "
        "sigma is used",
        "clock_sync.advanced.steering.outlier_filter_type: unknown value \"loose\" (accepted: strict, moderate, "
        "relaxed); strict is used",
        "clock_sync.advanced.ptp_tuning.ptp_standard: unknown value \"1588-2020\" (accepted: 1588-2008, "
        "1588-2019); 1588-2008 is used"}},
      {"a PTP source's words, named by list and index",
       [](Config& c) {
         c.clock_sync.secondary_clocks.push_back(Source("ptp", [](ClockConfig&) {}));
         c.clock_sync.secondary_clocks.push_back(Source("ptp", [](ClockConfig& e) {
           e.delay_strategy = "P2P";
           e.profile = "g.8265.1";
         }));
       },
       {"clock_sync.secondary_clocks.1.delay_strategy: unknown value \"P2P\" (accepted: e2e, p2p); e2e is used",
        "clock_sync.secondary_clocks.1.profile: unknown value \"g.8265.1\" (accepted: hybrid, enterprise-draft, "
        "G.8265.1, G.8275.2, G.8275.1, iec-ieee-61850-9-3); no profile rules apply"}},
      {"sources that never read them: disabled, or not PTP",
       [](Config& c) {
         c.clock_sync.primary_clocks.push_back(Source("ptp", [](ClockConfig& e) {
           e.disable = true;
           e.delay_strategy = "P2P";
         }));
         c.clock_sync.primary_clocks.push_back(Source("ntp", [](ClockConfig& e) { e.delay_strategy = "P2P"; }));
       },
       {}},
      {"a device without a known vendor, also without any",
       [](Config& c) {
         c.clock_sync.external_devices.resize(2);
         c.clock_sync.external_devices[0].vendor = "Arista_EOS";
       },
       {"clock_sync.external_devices.0.vendor: unknown value \"Arista_EOS\" (accepted: arista_eos, "
        "orolia_securesync, ocptap_temperature_sensor_v1); the device is not watched",
        "clock_sync.external_devices.1.vendor: unknown value \"\" (accepted: arista_eos, orolia_securesync, "
        "ocptap_temperature_sensor_v1); the device is not watched"}},
  };
  for (const Case& c : cases) {
    Config config = DefaultConfig();
    c.change(config);
    EXPECT_EQ(UnknownChoices(config), c.warnings) << c.name;
  }
}

TEST(ControllerChecks, RefusalsFailTheCheckOfTestConfigOnlyAndWarningsFollowTheChoices) {
  ControllerHooks hooks;
  hooks.refusals.push_back([](const Config&) { return std::string("unable to configure: no interface"); });
  hooks.startup_warnings.push_back([](const Config&) { return std::vector<std::string>{"a source has no server"}; });
  Config config = DefaultConfig();
  config.clock_sync.advanced.steering.algo = "delta";
  const platform::FakeNetInterfaces interfaces;
  const Controller controller(std::move(hooks), config, interfaces);
  // Run refuses only what it ends through Critical; the component logs its
  // refusal itself and the agent goes on.
  EXPECT_TRUE(controller.CheckSettings(config).ok());
  const base::Status st = controller.CheckStartup(config);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "unable to configure: no interface");
  const auto warnings = controller.StartupWarnings(config);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("clock_sync.advanced.steering.algo: unknown value \"delta\"", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1], "a source has no server");
}

}  // namespace
}  // namespace velkarin::core::clocksync
