// TAI offsets: the configured strategy, the arbitration of submissions,
// the hand-off to a waiting receiver and the per-interface clock offsets.
#include <gtest/gtest.h>

#include <thread>

#include "support/host_clock_harness.h"

namespace velkarin::discipline::hostclocks {
namespace {

using testing::HostClockHarness;
using testing::LogCapture;
using testing::LogLine;
using core::LogLevel;

// The name has to start with a prefix that LogCapture watches, here "Host/Clock/", or the expected
// lines would not be captured.
constexpr const char* kController = "Host/Clock/Controller";
// These three helpers build complete lines, so a comparison covers the logger, the level and the
// exact text.
LogLine Info(std::string msg) { return {kController, LogLevel::kInfo, std::move(msg)}; }
LogLine Warn(std::string msg) { return {kController, LogLevel::kWarn, std::move(msg)}; }
LogLine Error(std::string msg) { return {kController, LogLevel::kError, std::move(msg)}; }

// submitted is the offset that parsing hands back for a later submission. It is empty for
// strategies that have to wait for an outside source.
struct StrategyCase {
  std::string text;
  int strategy;
  std::optional<base::Duration> submitted;
  std::vector<LogLine> lines;
};

// Case is ignored and extra text is tolerated: "Auto-detect" counts as auto and "ptp only" as ptp.
// Text that is neither a known word nor an interval, the empty string included, selects no
// strategy and logs an error quoting it as written. An interval such as 37s logs nothing at this
// stage; its line follows once the offset has been submitted.
TEST(TAIStrategy, ConfiguredTextChoosesTheStrategy) {
  const std::vector<StrategyCase> cases = {
      {"auto", kTAIStrategyAuto, {}, {Info("TAI offset config: auto")}},
      {"Auto-detect", kTAIStrategyAuto, {}, {Info("TAI offset config: auto")}},
      {"NMEA", kTAIStrategyNmea, {}, {Info("TAI offset config: nmea")}},
      {"ptp only", kTAIStrategyPtp, {}, {Info("TAI offset config: ptp")}},
      {"37s", kTAIStrategyStatic, 37 * base::kSecond, {}},
      {"37S", kTAIStrategyStatic, 37 * base::kSecond, {}},
      {"Never", kTAIStrategyNone, {}, {Error("Unknown TAI offset config: Never")}},
      {"", kTAIStrategyNone, {}, {Error("Unknown TAI offset config: ")}},
  };
  LogCapture logs;
  const core::Logger logger(kController);
  for (const auto& c : cases) {
    // A new TAIConfig for each case keeps the strategy chosen by the previous text from hiding one
    // that was not set.
    TAIConfig tai;
    EXPECT_EQ(parseTAIStrategy(tai, c.text, logger), c.submitted) << c.text;
    EXPECT_EQ(tai.configuredTAIStrategy, c.strategy) << c.text;
    // Take also empties the capture, so each case is compared with its own lines only.
    EXPECT_EQ(logs.Take(), c.lines) << c.text;
  }
}

// accepted is the expected return value. False does not mean that nothing changed: a submission
// with an unchanged offset can still switch the active strategy.
struct Submission {
  int seconds;
  int strategy;
  std::string source;
  bool accepted;
  std::vector<LogLine> lines;
};

// The submissions are applied in order to one configuration, so the answer to each depends on
// those before it.
struct ArbitrationCase {
  const char* name;
  int configured;
  std::vector<Submission> submissions;
  int active;  // at the end
};

class TAIArbitration : public ::testing::TestWithParam<ArbitrationCase> {};

TEST_P(TAIArbitration, SubmissionsFollowTheConfiguredStrategy) {
  LogCapture logs;
  const core::Logger logger(kController);
  TAIConfig tai;
  tai.configuredTAIStrategy = GetParam().configured;
  for (const Submission& s : GetParam().submissions) {
    const base::Duration offset = s.seconds * base::kSecond;
    EXPECT_EQ(AcceptTAISubmission(tai, offset, s.strategy, s.source, logger), s.accepted)
        << s.seconds << "s from " << s.strategy;
    EXPECT_EQ(logs.Take(), s.lines) << s.seconds << "s from " << s.strategy;
    // After a refusal the offset is not compared, since it keeps whatever an earlier submission
    // left there.
    if (s.accepted) {
      EXPECT_EQ(tai.taiOffsetFromUtc, offset);
    }
  }
  // Checked after the whole sequence, so a refused last submission must also have left the right
  // strategy active.
  EXPECT_EQ(tai.activeTAIStrategy, GetParam().active);
}

// Under auto the first PTP offset is taken, a repeat of 37 is refused as unchanged, and 38 is
// accepted with a warning. NMEA replaces PTP, after which PTP's 39 is refused. If NMEA brings the
// same 37, the call returns false but the strategy still becomes NMEA. The fixed strategies accept
// only their own kind, and with none every submission is refused, including one with the unlisted
// number 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, TAIArbitration,
    ::testing::Values(
        ArbitrationCase{"auto_ptp",
                        kTAIStrategyAuto,
                        {{37, kTAIStrategyPtp, "gm-a", true, {Info("TAI set from ptp (gm-a) to: 37s")}},
                         {37, kTAIStrategyPtp, "gm-a", false, {}},
                         {38, kTAIStrategyPtp, "gm-b", true, {Warn("Changing TAI offset. Set from 4 (gm-b) to: 38s")}}},
                        kTAIStrategyPtp},
        ArbitrationCase{"static_refuses_ptp",
                        kTAIStrategyStatic,
                        {{37, kTAIStrategyStatic, "config-file", true, {Info("TAI set from static configuration to: 37s")}},
                         {38, kTAIStrategyPtp, "gm", false, {}},
                         {38, kTAIStrategyNmea, "gps", false, {}}},
                        kTAIStrategyStatic},
        ArbitrationCase{"ptp_only",
                        kTAIStrategyPtp,
                        {{36, kTAIStrategyNmea, "gps", false, {}},
                         {37, kTAIStrategyPtp, "gm", true, {Info("TAI set from ptp (gm) to: 37s")}},
                         {37, kTAIStrategyPtp, "gm", false, {}},
                         {38, kTAIStrategyPtp, "gm", true, {Warn("Changing TAI set from ptp (gm) to: 38s")}}},
                        kTAIStrategyPtp},
        ArbitrationCase{"auto_nmea_wins_over_ptp",
                        kTAIStrategyAuto,
                        {{37, kTAIStrategyPtp, "gm", true, {Info("TAI set from ptp (gm) to: 37s")}},
                         {38, kTAIStrategyNmea, "gps", true,
                          {Warn("Changing TAI strategy to nmea"), Warn("Changing TAI offset. Set from nmea (gps) to: 38s")}},
                         {39, kTAIStrategyPtp, "gm", false, {}}},
                        kTAIStrategyNmea},
        ArbitrationCase{"auto_nmea_same_offset_switches_quietly",
                        kTAIStrategyAuto,
                        {{37, kTAIStrategyPtp, "gm", true, {Info("TAI set from ptp (gm) to: 37s")}},
                         {37, kTAIStrategyNmea, "gps", false, {Warn("Changing TAI strategy to nmea")}}},
                        kTAIStrategyNmea},
        ArbitrationCase{"none_refuses_everything",
                        kTAIStrategyNone,
                        {{37, kTAIStrategyPtp, "gm", false, {}},
                         {37, kTAIStrategyNmea, "gps", false, {}},
                         {37, 9, "odd", false, {}}},
                        kTAIStrategyNone}),
    [](const auto& info) { return std::string(info.param.name); });

// An entry is a name and a value around exactly one colon. "bad" has one part and "eth3:1s:2s" has
// three, so both fail the count, while "eth2:x" has two parts but no valid interval. A bad entry
// is logged and skipped without stopping the rest.
TEST(PHCOffsets, EntriesAreParsedAndBadOnesLogged) {
  LogCapture logs;
  std::map<std::string, base::Duration> explicit_offsets;
  std::map<std::string, bool> on_tai;
  parseConfiguredPHCOffsets({"eth0:tai", "eth1:-37s", "bad", "eth2:x", "eth3:1s:2s"}, explicit_offsets, on_tai,
                            core::Logger(kController));
  // The word tai goes into a map of its own, because that offset is known only once a TAI offset
  // has been accepted. A fixed interval, negative ones included, goes into the other map.
  EXPECT_EQ(on_tai, (std::map<std::string, bool>{{"eth0", true}}));
  EXPECT_EQ(explicit_offsets, (std::map<std::string, base::Duration>{{"eth1", -37 * base::kSecond}}));
  EXPECT_EQ(logs.Take(),
            (std::vector<LogLine>{Error("phc_offsets definition improperly formatted (not two components): bad"),
                                  Error("phc_offsets definition improperly formatted (not valid time interval): eth2:x"),
                                  Error("phc_offsets definition improperly formatted (not two components): eth3:1s:2s")}));
}

// An explicit entry for any of the device's names wins, even when a name set to TAI is listed
// first: eth0 with eth1 gives 5 s, not 37 s. eth0 alone follows TAI by its own entry, and eth9
// does so only through "all".
TEST(PHCOffsets, DeviceOffsetPrefersAnExplicitNameThenTAIThenAll) {
  TAIConfig tai;
  tai.taiOffsetFromUtc = 37 * base::kSecond;
  tai.ifacesSetToTAI = {{"eth0", true}, {"all", true}};
  const std::map<std::string, base::Duration> explicit_offsets = {{"eth1", 5 * base::kSecond}};
  // Only the interface names are filled in, as the lookup is tested by name alone.
  const auto device = [](std::vector<std::string> names) {
    phc::PHCDevice d;
    d.Interface_name = std::move(names);
    return d;
  };
  using Answer = std::pair<base::Duration, int>;
  EXPECT_EQ(getPHCOffsetAndStrategy(device({"eth0", "eth1"}), explicit_offsets, tai),
            Answer(5 * base::kSecond, kPHCOffsetExplicit));
  EXPECT_EQ(getPHCOffsetAndStrategy(device({"eth0"}), explicit_offsets, tai), Answer(37 * base::kSecond, kPHCOffsetTAI));
  EXPECT_EQ(getPHCOffsetAndStrategy(device({"eth9"}), explicit_offsets, tai), Answer(37 * base::kSecond, kPHCOffsetTAI));
  // Without "all" nothing matches eth9, and the answer is a zero offset with the strategy none.
  tai.ifacesSetToTAI.erase("all");
  EXPECT_EQ(getPHCOffsetAndStrategy(device({"eth9"}), explicit_offsets, tai), Answer(base::Duration{0}, kPHCOffsetNone));
}

TEST(TAINotification, AcceptedOffsetReachesAWaitingReceiverOrIsReportedLost) {
  HostClockHarness h;
  h.Make();
  // Discards the lines logged while starting, so the comparison at the end sees only those of the
  // submissions.
  h.logs.Take();
  std::optional<base::Duration> received;
  {
    // The end of this block joins the thread, so received can be read afterwards without a lock.
    std::jthread receiver([&](std::stop_token stop) {
      received = h.controller->GetTAINotificationChan().ReceiveFor(h.time, base::kHour, stop);
    });
    // The hand-off needs a receiver that is already waiting. Submitting before the thread has
    // reached its timed wait could find nobody there and lose the offset.
    ASSERT_TRUE(h.time.WaitForSleepers(1));
    h.controller->NotifyTAIOffset(37 * base::kSecond, kTAIStrategyPtp, "gm");
  }
  EXPECT_EQ(received, 37 * base::kSecond);
  h.controller->NotifyTAIOffset(37 * base::kSecond, kTAIStrategyPtp, "gm");  // unchanged: nothing to send
  h.controller->NotifyTAIOffset(38 * base::kSecond, kTAIStrategyPtp, "gm");  // nobody waits
  // The repeated 37 s adds no line at all. The 38 s is accepted first and then reported as
  // undelivered, so a missing receiver does not undo the new offset.
  EXPECT_EQ(h.logs.Take(), (std::vector<LogLine>{Info("TAI set from ptp (gm) to: 37s"),
                                                  Warn("Changing TAI offset. Set from 4 (gm) to: 38s"),
                                                  Error("unable to notify of new tai offset: 38s")}));
  EXPECT_EQ(h.Master().GetStaticPHCOffset(), base::Duration{0}) << "the system clock does not run on TAI";
}

TEST(TAINotification, StaticOffsetIsSubmittedFiveSecondsAfterStart) {
  HostClockHarness h;
  // Set before Make, which builds the controller from this configuration.
  h.config.clock_sync.advanced.linux_specific.tai_offset = "37s";
  h.Make();
  EXPECT_TRUE(h.logs.Messages().size() > 0);
  // The delayed submission runs on a thread of its own. If time advanced before that thread was
  // asleep, its five seconds would start late and the two advances below would not reach the end.
  ASSERT_TRUE(h.time.WaitForSleepers(1));
  // At four seconds nothing has been submitted and the active strategy is still none; one more
  // second completes the delay.
  h.time.Advance(4 * base::kSecond);
  EXPECT_EQ(h.controller->GetTAIConfig().activeTAIStrategy, kTAIStrategyNone);
  h.time.Advance(base::kSecond);
  std::vector<LogLine> lines;
  // Advancing virtual time only wakes the other thread, which then needs real time to run. The
  // loop collects its lines for up to 2000 rounds of at least 1 ms and stops early once three have
  // come.
  for (int i = 0; i < 2000 && lines.size() < 3; ++i) {
    for (auto& l : h.logs.Take()) lines.push_back(l);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order shows the steps: the offset is stored, the hand-off finds no receiver, and the
  // configuration line comes last.
  EXPECT_EQ(lines, (std::vector<LogLine>{Info("TAI set from static configuration to: 37s"),
                                         Error("unable to notify of new tai offset: 37s"),
                                         Info("TAI offset config: static (37s)")}));
  // The static strategy stays in force, so a later PTP submission of 38 s leaves the offset at 37
  // s.
  h.controller->NotifyTAIOffset(38 * base::kSecond, kTAIStrategyPtp, "gm");
  EXPECT_EQ(h.controller->GetTAIConfig().taiOffsetFromUtc, 37 * base::kSecond);
}

}  // namespace
}  // namespace velkarin::discipline::hostclocks
