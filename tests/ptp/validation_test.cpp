#include "ptp/client/validation.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkarin::ptp {
namespace {

base::WallTime SyncAt(std::int64_t ms) { return base::WallTime::FromUnixNanos(1'700'000'000'000'000'000 + ms * 1'000'000); }

TEST(Validation, ThinsSyncsFasterThanDesired) {
  std::vector<std::int8_t> logged;
  Validation v([&](std::int8_t i) { logged.push_back(i); });
  v.SetDesiredIntervals(-4, 0);
  int processed = 0;
  for (int i = 0; i < 64; ++i) processed += v.ShouldProcessSync(-7);
  EXPECT_EQ(v.ProcessEveryNSyncPacket(), 8);
  EXPECT_EQ(processed, 8);
  EXPECT_EQ(logged, std::vector<std::int8_t>{-4});  // 16 per second

  Validation slow([&](std::int8_t i) { logged.push_back(i); });
  slow.SetDesiredIntervals(-4, 0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(slow.ShouldProcessSync(1));
  EXPECT_EQ(slow.ProcessEveryNSyncPacket(), 1);
  EXPECT_EQ(logged.back(), 1);  // 0.5 per second
}

TEST(Validation, WildIntervalsSaturate) {
  Validation v;
  v.SetDesiredIntervals(127, 0);
  v.ShouldProcessSync(-128);
  EXPECT_EQ(v.ProcessEveryNSyncPacket(), INT64_MAX);
  int processed = 0;
  for (int i = 0; i < 10; ++i) processed += v.ShouldProcessSync(-128);
  EXPECT_EQ(processed, 0);  // the first was taken by the call above
}

TEST(Validation, FullExchangeDivisor) {
  struct Row {
    std::int8_t desired_sync, desired_delay, sync, delay;
    std::int64_t divisor;
  };
  const std::vector<Row> rows = {
      {-4, 0, -4, 0, 16},   // 16 Syncs a second, one Delay_Req a second
      {-4, 0, -4, -4, 16},  // the desired delay rate caps the granted one
      {0, 0, 0, 0, 1},
      {-4, -6, -4, -6, 1},  // delay faster than Syncs: every processed Sync
      {-7, 3, -7, 3, 1024},
  };
  for (const auto& r : rows) {
    Validation v;
    v.SetDesiredIntervals(r.desired_sync, r.desired_delay);
    v.ShouldProcessSync(r.sync);
    v.CommitDelayReqInterval(r.delay);
    EXPECT_EQ(v.SendDelayReqEveryNSyncPacket(), r.divisor) << int(r.sync) << "/" << int(r.delay);
  }
  // Before any delay response the divisor lets only a window's first Sync
  // start an exchange.
  Validation unknown;
  unknown.SetDesiredIntervals(-4, 0);
  unknown.ShouldProcessSync(-4);
  EXPECT_EQ(unknown.SendDelayReqEveryNSyncPacket(), INT64_MAX);
  ASSERT_TRUE(unknown.isSequenceNumberAndMajortimeValidForSyncMessage(1, SyncAt(0)));
  EXPECT_TRUE(unknown.ShouldSendDelayRequest().first);
  ASSERT_TRUE(unknown.isSequenceNumberAndMajortimeValidForSyncMessage(2, SyncAt(62)));
  EXPECT_FALSE(unknown.ShouldSendDelayRequest().first);
}

TEST(Validation, SequenceNumbersTable) {
  struct Step {
    std::uint16_t sequence;
    bool accepted;
  };
  const std::vector<std::vector<Step>> runs = {
      {{5000, true}, {5001, true}, {5001, false}, {3001, false}, {3000, true}},
      {{65535, true}, {0, true}},
      {{100, true}, {100, true}},  // below 2000 nothing is refused
      {{0, true}, {0, true}},
  };
  for (const auto& run : runs) {
    Validation v;
    std::int64_t ms = 0;
    for (const auto& step : run) {
      EXPECT_EQ(v.isSequenceNumberAndMajortimeValidForSyncMessage(step.sequence, SyncAt(ms += 10)), step.accepted)
          << step.sequence;
    }
  }
}

TEST(Validation, WindowsOfAboutASecond) {
  Validation v;
  std::vector<bool> opened;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(v.isSequenceNumberAndMajortimeValidForSyncMessage(static_cast<std::uint16_t>(i + 1), SyncAt(500 * i)));
    opened.push_back(v.IsFullTransaction());
  }
  EXPECT_EQ(opened, (std::vector<bool>{true, false, true, false, true, false}));
  // A step back of more than 3 s opens a window too; 2 s does not.
  ASSERT_TRUE(v.isSequenceNumberAndMajortimeValidForSyncMessage(10, SyncAt(2000 - 2000)));
  EXPECT_FALSE(v.IsFullTransaction());
  ASSERT_TRUE(v.isSequenceNumberAndMajortimeValidForSyncMessage(11, SyncAt(2000 - 3001)));
  EXPECT_TRUE(v.IsFullTransaction());
}

}  // namespace
}  // namespace velkarin::ptp
