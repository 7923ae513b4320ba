// The process's controller takes its hooks once, when it is made: a setting
// that could no longer take effect stops the program instead of being
// ignored.
#include <gtest/gtest.h>

#include "core/clocksync/controller.h"
#include "core/clocksync/startup_checks.h"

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

}  // namespace
}  // namespace velkarin::core::clocksync
