// The announced clock quality: defaults from the settings, the accuracy
// table under both standards, the time-source table, subscriptions and the
// broadcast that never waits.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "core/config/config.h"
#include "discipline/servo/clock_quality.h"
#include "support/servo_fakes.h"

namespace velkarin::discipline::servo {
namespace {

using testing::LogCapture;

core::Config WithStandard(const std::string& standard) {
  core::Config c = core::DefaultConfig();
  c.clock_sync.advanced.ptp_tuning.ptp_standard = standard;
  return c;
}

TEST(ClockQuality, DefaultsComeFromTheSettingsCutToTheirFieldWidths) {
  ClockQuality q(core::DefaultConfig());
  const auto v = q.Get();
  EXPECT_EQ(v.ClockClass, 248);
  EXPECT_EQ(v.ClockAccuracy, 0x23);
  EXPECT_EQ(v.OffsetScaledLogVariance, 65535);
  EXPECT_EQ(v.TimeSource, 0xA0);
  EXPECT_FALSE(v.Traceable);
  EXPECT_TRUE(v.SourceIP.empty());

  core::Config c = core::DefaultConfig();
  c.clock_sync.advanced.ptp_tuning.clock_quality.clock_class = 256 + 6;
  c.clock_sync.advanced.ptp_tuning.clock_quality.variance = 65536 + 7;
  c.clock_sync.advanced.ptp_tuning.clock_quality.traceable = true;
  ClockQuality cut(c);
  EXPECT_EQ(cut.GetClockClass(99), 6);
  EXPECT_EQ(cut.Get().OffsetScaledLogVariance, 7);
  EXPECT_TRUE(cut.Get().Traceable);
}

TEST(ClockQuality, AccuracyCodeUnderBothStandards) {
  struct Case {
    std::int64_t offset;
    std::uint8_t code2008;
    std::uint8_t code2019;
  };
  const Case cases[] = {
      {0, 0x20, 0x1D},
      {-1, 0x20, 0x1E},
      {7, 0x20, 0x1F},
      {25, 0x21, 0x21},
      {999, 0x23, 0x23},
      {-1'000, 0x24, 0x24},
      {9'999'999'999, 0x30, 0x30},
      {30'000'000'000, 0x31, 0x31},
      {std::numeric_limits<std::int64_t>::min(), 0x31, 0x31},
      {std::numeric_limits<std::int64_t>::max(), 0x31, 0x31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccuracyCode(c.offset, false), c.code2008) << c.offset;
    EXPECT_EQ(AccuracyCode(c.offset, true), c.code2019) << c.offset;
  }
}

TEST(ClockQuality, TimeSourceTableByProtocolAndExternalStamp) {
  struct Case {
    int protocol;
    int ext;
    std::string uri;
    std::uint8_t time_source;
    std::uint8_t clock_class;
    IPAddr ip;
  };
  const Case cases[] = {
      {3, 6, "", 0x10, 6, {}},
      {3, 5, "", 0x20, 6, {}},
      {3, 8, "", 0x10, 6, {}},
      {3, 7, "", 0xA0, 6, {}},
      {3, 3, "", 0xA0, 7, {}},
      {3, 4, "", 0x10, 7, {}},
      {3, 9, "", 0xA0, 248, {}},  // unchanged
      {1, 0, "192.0.2.1:319", 0x40, 248, {192, 0, 2, 1}},
      {5, 0, "eth0", 0x40, 248, {}},
      {2, 0, "192.0.2.10", 0x50, 248, {192, 0, 2, 10}},
      {4, 0, "", 0x39, 248, {}},
      {7, 0, "", 0xA0, 248, {}},
  };
  for (const Case& c : cases) {
    ClockQuality q(core::DefaultConfig());
    ElectionCandidate cand;
    cand.Protocol = c.protocol;
    cand.ExtTsSrc = c.ext;
    cand.URI = c.uri;
    cand.Offset = 7;
    q.UpdateClockQuality(&cand);
    const auto v = q.Get();
    EXPECT_EQ(v.TimeSource, c.time_source) << c.protocol << "/" << c.ext;
    EXPECT_EQ(v.ClockClass, c.clock_class) << c.protocol << "/" << c.ext;
    EXPECT_EQ(v.SourceIP, c.ip) << c.protocol << "/" << c.ext;
    EXPECT_EQ(v.ClockAccuracy, 0x20);
  }
}

TEST(ClockQuality, NoCandidateOrAutoOffRestoresTheDefaults) {
  ClockQuality q(core::DefaultConfig());
  ElectionCandidate ntp;
  ntp.Protocol = 2;
  ntp.URI = "192.0.2.10";
  ntp.Offset = 30'000'000'000;
  q.UpdateClockQuality(&ntp);
  EXPECT_EQ(q.GetTimeSource(), 0x50);
  EXPECT_EQ(q.GetClockAccuracy(), 0x31);
  q.UpdateClockQuality(nullptr);
  EXPECT_EQ(q.Get(), ClockQuality(core::DefaultConfig()).Get());

  core::Config manual = core::DefaultConfig();
  manual.clock_sync.advanced.ptp_tuning.clock_quality.automatic = false;
  ClockQuality fixed(manual);
  fixed.UpdateClockQuality(&ntp);
  EXPECT_EQ(fixed.GetTimeSource(), 0xA0);
}

TEST(ClockQuality, LinkedNMEASourceReplacesTheExternalStamp) {
  ClockQuality q(WithStandard("1588-2019"));
  q.SetNMEALookup([](const std::string& dev) -> std::optional<int> {
    if (dev == "ocp0") return 5;
    return std::nullopt;
  });
  ElectionCandidate pps;
  pps.Protocol = 3;
  pps.ExtTsSrc = 3;
  pps.LinkedDevice = "ocp0";
  q.UpdateClockQuality(&pps);
  EXPECT_EQ(q.GetTimeSource(), 0x20);
  EXPECT_EQ(q.GetClockClass(), 6);
  pps.LinkedDevice = "missing";
  q.UpdateClockQuality(&pps);
  EXPECT_EQ(q.GetTimeSource(), 0xA0);
  EXPECT_EQ(q.GetClockClass(), 7);
  EXPECT_EQ(q.GetClockAccuracy(), 0x1D);
}

TEST(ClockQuality, OneQueuePerNameAndUnsubscribe) {
  ClockQuality q(core::DefaultConfig());
  auto a = q.Subscribe("PTP/Controller");
  EXPECT_EQ(a, q.Subscribe("PTP/Controller"));
  EXPECT_NE(a, q.Subscribe("NTP/Server"));
  EXPECT_EQ(a->Capacity(), 0u);
  EXPECT_TRUE(q.Unsubscribe("PTP/Controller"));
  EXPECT_FALSE(q.Unsubscribe("PTP/Controller"));
  EXPECT_NE(a, q.Subscribe("PTP/Controller"));
}

TEST(ClockQuality, BroadcastReachesAWaitingSubscriberAndWarnsForAMissedOne) {
  LogCapture logs;
  ClockQuality q(core::DefaultConfig());
  auto waiting = q.Subscribe("NTP/Server");
  auto absent = q.Subscribe("PTP/Controller");
  std::optional<ClockQuality*> got;
  std::jthread receiver([&](std::stop_token st) { got = waiting->Receive(st); });
  // The receiver must be parked on its queue before the broadcast.
  ElectionCandidate ntp;
  ntp.Protocol = 2;
  ntp.URI = "192.0.2.10";
  for (int i = 0; i < 2000 && !got; ++i) {
    q.UpdateClockQuality(&ntp);
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  receiver.join();
  ASSERT_TRUE(got && *got == &q);
  EXPECT_EQ((*got)->GetTimeSource(), 0x50);
  EXPECT_GE(logs.Count("unable to broadcast clock quality update to: PTP/Controller"), 1u);
}

}  // namespace
}  // namespace velkarin::discipline::servo
