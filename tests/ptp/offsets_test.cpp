#include "ptp/client/offsets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/events/recording_sink.h"
#include "ptp_test_support.h"

namespace velkarin::ptp {
namespace {

using core::sources::SingleObservation;

constexpr std::int64_t kUs = 1'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kBase = 1'700'000'000'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

base::WallTime At(std::int64_t ns) { return base::WallTime::FromUnixNanos(kBase + ns); }

core::SteeringConfig Steering(bool enabled, std::string type = "strict", std::int64_t length = 150) {
  core::SteeringConfig s;
  s.outlier_filter_enabled = enabled;
  s.outlier_filter_type = std::move(type);
  s.outlier_filter_length = length;
  return s;
}

// One exchange as the wire shows it: the master's clock runs `ahead` of
// ours, the Sync takes `fwd` and the Delay_Req (or the peer-delay link)
// `rev`.
struct Exchange {
  std::int64_t ahead = 0;
  std::int64_t fwd = 40 * kUs;
  std::int64_t rev = 40 * kUs;
  bool full = true;
  int partial = 0;
  bool lateFollowUp = false;   // the Delay_Resp side completes before T1 arrives
  std::int64_t fwdScaled = 0;  // correction of the Follow_Up, ns * 65536
  std::int64_t revScaled = 0;  // correction of the Delay_Resp
};

// A store with a recording servo sink; drives whole exchanges with running
// sequence numbers (Delay_Req numbers deliberately differ from the Syncs').
class Harness {
 public:
  explicit Harness(core::SteeringConfig steering, OffsetsConfig config = Defaults()) {
    Offsets::Collaborators with;
    with.globalOffsets = [this](SingleObservation obs) { seen.push_back(std::move(obs)); };
    with.events = &events;
    store = std::make_unique<Offsets>(std::move(config), steering, std::move(with));
  }
  static OffsetsConfig Defaults() {
    OffsetsConfig c;
    c.source = "0";
    c.protocol = 1;
    c.role = 1;
    c.configuredLogSource = "ptp-lab";
    return c;
  }

  SyncContext Context(std::uint16_t seq, const Exchange& e) const {
    SyncContext c;
    c.sequenceNumber = seq;
    c.partial = e.partial;
    c.fullExchange = e.full;
    c.utcOffsetCorrection = base::Duration(utc);
    return c;
  }

  void E2E(const Exchange& e) {
    const std::uint16_t seq = sync_seq_++;
    const std::uint16_t req = req_seq_++;
    const std::int64_t start = static_cast<std::int64_t>(seq) * 62 * kMs;
    store->prepareTS(Context(seq, e));
    store->addTimestamp(seq, kT2, At(start + e.fwd));
    if (e.fwdScaled != 0) store->addAsymmetryCompensation(seq, kT1, e.fwdScaled);
    if (!e.lateFollowUp) store->addTimestamp(seq, kT1, At(start + e.ahead));
    if (e.full) {
      store->bindSequenceNumbers(req, seq);
      store->addTimestamp(req, kT3, At(start + 1 * kMs));
      if (e.revScaled != 0) store->addAsymmetryCompensation(req, kT4, e.revScaled);
      store->addTimestamp(req, kT4, At(start + 1 * kMs + e.rev + e.ahead));
    }
    if (e.lateFollowUp) store->addTimestamp(seq, kT1, At(start + e.ahead));
  }

  // Sync first, then the peer-delay exchange with a 10 µs turnaround.
  void P2P(const Exchange& e) {
    const std::uint16_t seq = sync_seq_++;
    const std::uint16_t req = req_seq_++;
    const std::int64_t start = static_cast<std::int64_t>(seq) * 62 * kMs;
    store->prepareTS(Context(seq, e));
    store->addTimestamp(seq, kT2, At(start + e.fwd));
    store->addTimestamp(seq, kT1, At(start + e.ahead));
    store->bindSequenceNumbers(req, seq);
    const std::int64_t sent = start + 1 * kMs;
    store->addTimestamp(req, kT1P2P, At(sent));
    store->addTimestamp(req, kT4, At(sent + 2 * e.rev + 10 * kUs));
    store->addTimestamp(req, kT2P2P, At(sent + e.rev + e.ahead));
    store->addTimestamp(req, kT3, At(sent + e.rev + 10 * kUs + e.ahead));
  }

  void StartAt(std::uint16_t sync, std::uint16_t req) {
    sync_seq_ = sync;
    req_seq_ = req;
  }

  void Repeat(int n, const Exchange& e) {
    for (int i = 0; i < n; ++i) E2E(e);
  }

  std::vector<SingleObservation> seen;
  core::RecordingEventSink events;
  std::unique_ptr<Offsets> store;
  std::int64_t utc = 0;

 private:
  std::uint16_t sync_seq_ = 1000;
  std::uint16_t req_seq_ = 7;
};

std::int64_t OffsetOf(const SingleObservation& o) { return o.Offset.count(); }

// Master 1 ms ahead, 50 µs there and 30 µs back: the path delay is 40 µs and
// the offset +990 µs; an asymmetry of 20 µs taken off the forward part makes
// them 30 µs and +1000 µs. Every exchange after the warm-up gives exactly one
// observation, in either order of arrival, filtered or not.
TEST(OffsetsCalculation, GoldenExchange) {
  struct Row {
    bool filter;
    bool late;
    std::int64_t asymmetry;
    std::int64_t delay;
    std::int64_t offset;
    std::size_t observations;  // of 70 exchanges
  };
  const Row rows[] = {
      {true, false, 0, 40 * kUs, 990 * kUs, 70},         {true, true, 0, 40 * kUs, 990 * kUs, 70},
      {false, false, 0, 40 * kUs, 990 * kUs, 69},        {false, true, 0, 40 * kUs, 990 * kUs, 69},
      {true, false, 20 * kUs, 30 * kUs, 1000 * kUs, 70}, {false, true, 20 * kUs, 30 * kUs, 1000 * kUs, 69},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "filter " << r.filter << " late " << r.late << " asym " << r.asymmetry);
    Harness h(Steering(r.filter));
    Exchange e{.ahead = 1 * kMs, .fwd = 50 * kUs, .rev = 30 * kUs, .lateFollowUp = r.late,
               .fwdScaled = r.asymmetry * 65536};
    h.Repeat(70, e);
    ASSERT_EQ(h.seen.size(), r.observations);
    EXPECT_EQ(h.store->LastUniDelay().count(), r.delay);
    for (std::size_t i = kZeroedOffsets; i < h.seen.size(); ++i) {
      EXPECT_EQ(OffsetOf(h.seen[i]), r.offset) << i;
      EXPECT_EQ(h.seen[i].Oneway.count(), r.delay) << i;
      EXPECT_FALSE(h.seen[i].Filtered) << i;
    }
  }
}

// Without the filter the first exchange has no path delay yet and reports
// nothing; afterwards each forward part is taken against the delay of the
// exchanges before it.
TEST(OffsetsCalculation, UnfilteredUsesThePreviousDelay) {
  Harness h(Steering(false, "strict", 1));  // a window of one: the delay is the last exchange's
  h.E2E({.fwd = 40 * kUs, .rev = 40 * kUs});
  EXPECT_TRUE(h.seen.empty());
  h.Repeat(5, {.fwd = 40 * kUs, .rev = 40 * kUs});  // the zeroed warm-up
  h.E2E({.fwd = 60 * kUs, .rev = 20 * kUs});        // delay stays 40; forward 60 against 40
  h.E2E({.fwd = 30 * kUs, .rev = 30 * kUs});        // forward 30 against the 40 of the last one
  ASSERT_EQ(h.seen.size(), 7u);
  EXPECT_EQ(OffsetOf(h.seen[5]), -20 * kUs);
  EXPECT_EQ(OffsetOf(h.seen[6]), 10 * kUs);
  EXPECT_EQ(h.store->LastUniDelay().count(), 30 * kUs);
}

// The first five counted offsets are reported as 0 before the UTC
// correction, with no path delay; only first-of-window Syncs count.
TEST(OffsetsWarmUp, FirstOffsetsAreZeroed) {
  Harness h(Steering(true));
  h.utc = 37'000 * kMs;
  const Exchange locked{.ahead = 1 * kMs, .fwd = 50 * kUs, .rev = 30 * kUs};
  Exchange partial = locked;
  partial.partial = 3;
  h.Repeat(3, locked);
  h.Repeat(4, partial);  // still zeroed: they do not count
  EXPECT_EQ(h.store->WarmUpCounter(), 3);
  h.Repeat(3, locked);
  ASSERT_EQ(h.seen.size(), 10u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(OffsetOf(h.seen[i]), -37'000 * kMs) << i;
    EXPECT_EQ(h.seen[i].Oneway.count(), 0) << i;
  }
  EXPECT_EQ(OffsetOf(h.seen[9]), 990 * kUs - 37'000 * kMs);
  EXPECT_EQ(h.seen[9].Oneway.count(), 40 * kUs);
  EXPECT_EQ(h.seen[4].Partial, 3);
  EXPECT_EQ(h.store->WarmUpCounter(), 6);
  h.Repeat(100, locked);
  EXPECT_EQ(h.store->WarmUpCounter(), kWarmUpCount);
}

// Until warmed up the path delay is each exchange's own (the minimum window
// restarts); after that the minimum of the window holds. A Sync in the
// middle of a window never changes the delay.
TEST(OffsetsWarmUp, DelayWindowRestartsUntilWarm) {
  Harness h(Steering(true, "strict", 150));
  h.Repeat(30, {.fwd = 40 * kUs, .rev = 40 * kUs});
  h.E2E({.fwd = 60 * kUs, .rev = 60 * kUs});
  EXPECT_EQ(h.store->LastUniDelay().count(), 60 * kUs);
  h.Repeat(40, {.fwd = 40 * kUs, .rev = 40 * kUs});
  ASSERT_EQ(h.store->WarmUpCounter(), kWarmUpCount);
  h.E2E({.fwd = 60 * kUs, .rev = 60 * kUs});
  EXPECT_EQ(h.store->LastUniDelay().count(), 40 * kUs);
  h.E2E({.fwd = 20 * kUs, .rev = 20 * kUs, .partial = 2});
  EXPECT_EQ(h.store->LastUniDelay().count(), 40 * kUs);
}

// A forward part just above the path delay is normal for "relaxed" (10 %)
// and goes to the fallback, filtered once warm, for "strict" and "moderate".
TEST(OffsetsFilter, ToleranceDecidesNormalOrFallback) {
  struct Row {
    std::string type;
    std::int64_t fwd;
    bool filtered;
  };
  const Row rows[] = {
      {"relaxed", 42 * kUs, false}, {"relaxed", 45 * kUs, true},   {"moderate", 41 * kUs, false},
      {"moderate", 42 * kUs, true}, {"strict", 39 * kUs, false},   {"strict", 42 * kUs, true},
      {"Relaxed", 42 * kUs, true},  {"unknown", 40 * kUs, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type + " " + std::to_string(r.fwd));
    Harness h(Steering(true, r.type));
    h.Repeat(70, {.fwd = 40 * kUs, .rev = 40 * kUs});
    ASSERT_EQ(h.store->LastUniDelay().count(), 40 * kUs);
    h.seen.clear();
    h.E2E({.fwd = r.fwd, .full = false});
    ASSERT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(h.seen[0].Filtered, r.filtered);
    EXPECT_TRUE(h.seen[0].ClientFilterEnabled);
    if (!r.filtered) {
      EXPECT_EQ(OffsetOf(h.seen[0]), 40 * kUs - r.fwd);
    }
  }
}

// When every part of an exchange looks like an outlier one offset is still
// reported, and consecutive ones take turns: forward, reverse, forward...
// This holds for the forward step's fallback (Syncs alone) and the reverse
// step's (full exchanges).
TEST(OffsetsFilter, FallbackAlternatesDirections) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full exchanges" : "Syncs alone");
    Harness h(Steering(true));
    h.Repeat(70, {.fwd = 40 * kUs, .rev = 40 * kUs});
    h.seen.clear();
    // Forward 50 against the delay 40 gives -10 µs; reverse 50 gives +10 µs
    // (a Sync alone reuses the last reverse part, 40: offset 0).
    const std::int64_t reverse = full ? 10 * kUs : 0;
    for (int i = 0; i < 6; ++i) h.E2E({.fwd = 50 * kUs, .rev = 50 * kUs, .full = full});
    ASSERT_EQ(h.seen.size(), 6u);  // one per exchange
    const bool first_forward = OffsetOf(h.seen[0]) == -10 * kUs;
    for (std::size_t i = 0; i < h.seen.size(); ++i) {
      const bool forward = (i % 2 == 0) == first_forward;
      EXPECT_EQ(OffsetOf(h.seen[i]), forward ? -10 * kUs : reverse) << i;
      EXPECT_TRUE(h.seen[i].Filtered) << i;
    }
  }
}

// A reverse part within tolerance reports the offset at once, and the
// exchange reports nothing more.
TEST(OffsetsFilter, NormalReversePartSubmitsOnce) {
  Harness h(Steering(true));
  h.Repeat(70, {.fwd = 40 * kUs, .rev = 40 * kUs});
  h.seen.clear();
  h.E2E({.fwd = 60 * kUs, .rev = 30 * kUs});  // min delay stays 40
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_EQ(OffsetOf(h.seen[0]), -10 * kUs);  // -(40 - 30)
  EXPECT_FALSE(h.seen[0].Filtered);
}

// A peer-delay source smooths with the moving median and never falls back:
// no observation is ever marked filtered, and no exchange reports twice.
TEST(OffsetsPeerDelay, MedianAndNoFallback) {
  OffsetsConfig config = Harness::Defaults();
  config.usingPeerDelay = true;
  Harness h(Steering(true, "strict", 3), config);
  EXPECT_FALSE(h.store->FilterOutliers());
  h.P2P({.ahead = 1 * kMs, .fwd = 40 * kUs, .rev = 40 * kUs});
  EXPECT_TRUE(h.seen.empty());  // no delay yet when the Sync completed
  EXPECT_EQ(h.store->LastUniDelay().count(), 40 * kUs);
  for (int i = 0; i < 70; ++i) h.P2P({.ahead = 1 * kMs, .fwd = 40 * kUs, .rev = 40 * kUs});
  ASSERT_EQ(h.seen.size(), 70u);
  EXPECT_EQ(OffsetOf(h.seen.back()), 1000 * kUs);
  // Outliers on the link: the median of three ignores one, a minimum would not.
  h.P2P({.ahead = 1 * kMs, .fwd = 90 * kUs, .rev = 10 * kUs});
  EXPECT_EQ(h.store->LastUniDelay().count(), 40 * kUs);
  h.P2P({.ahead = 1 * kMs, .fwd = 40 * kUs, .rev = 90 * kUs});
  EXPECT_EQ(h.store->LastUniDelay().count(), 40 * kUs);
  h.P2P({.ahead = 1 * kMs, .fwd = 40 * kUs, .rev = 90 * kUs});
  EXPECT_EQ(h.store->LastUniDelay().count(), 90 * kUs);
  EXPECT_EQ(h.seen.size(), 73u);
  for (const auto& o : h.seen) EXPECT_FALSE(o.Filtered);
}

// Corrections are whole nanoseconds truncated towards zero and add up; the
// forward one moves the offset, the reverse one the path delay.
TEST(OffsetsCompensation, CorrectionsShiftTheParts) {
  struct Row {
    std::int64_t fwdScaled;
    std::int64_t revScaled;
    std::int64_t offset;  // of the exchange
    std::int64_t delay;   // after it
  };
  const Row rows[] = {
      {65536 * 500, 0, 500, 40 * kUs - 250},   // the Follow_Up's 500 ns lowers the forward part
      {-65536 * 500, 0, -500, 40 * kUs + 250},
      {65535, 0, 0, 40 * kUs},                 // below a nanosecond
      {-65537, 0, -1, 40 * kUs},               // truncated towards zero
      {0, 65536 * 2000, 0, 40 * kUs - 1000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fwdScaled);
    Harness h(Steering(false, "strict", 1));
    h.Repeat(7, {});
    h.seen.clear();
    h.E2E({.fwdScaled = r.fwdScaled, .revScaled = r.revScaled});
    ASSERT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(OffsetOf(h.seen[0]), r.offset);
    EXPECT_EQ(h.store->LastUniDelay().count(), r.delay);
  }
  // Two corrections of one kind add up.
  Harness h(Steering(false, "strict", 1));
  h.Repeat(7, {});
  h.seen.clear();
  h.store->prepareTS(h.Context(5, {.full = false}));
  h.store->addTimestamp(5, kT2, At(40 * kUs));
  h.store->addAsymmetryCompensation(5, kT2, 65536 * 300);
  h.store->addAsymmetryCompensation(5, kT1, 65536 * 200);
  h.store->addTimestamp(5, kT1, At(0));
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_EQ(OffsetOf(h.seen[0]), 500);
}

// A second time of a kind already present is ignored.
TEST(OffsetsSlots, FirstTimeOfAKindStays) {
  Harness h(Steering(false));
  h.Repeat(7, {});
  h.seen.clear();
  h.store->prepareTS(h.Context(9, {.full = false}));
  h.store->addTimestamp(9, kT1, At(0));
  h.store->addTimestamp(9, kT1, At(-70 * kUs));
  h.store->addTimestamp(9, kT2, At(40 * kUs));
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_EQ(OffsetOf(h.seen[0]), 0);
}

// The zero time and the first second of 1970 are what a missing timestamp
// looks like; anything else is a time.
TEST(OffsetsSlots, RefusesUnsetTimes) {
  struct Row {
    base::WallTime time;
    bool kept;
  };
  const Row rows[] = {
      {base::WallTime{}, false},
      {base::WallTime::FromUnixNanos(0), false},
      {base::WallTime::FromUnixNanos(999'999'999), false},
      {base::WallTime::FromUnixNanos(1'000'000'000), true},
      {base::WallTime::FromUnixNanos(-1), true},
      {At(0), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.time.UnixNanos());
    Harness h(Steering(true));
    h.store->prepareTS(h.Context(12, {}));
    h.store->addTimestamp(12, kT2, r.time);
    EXPECT_EQ(h.store->isT2ForSeqNumberSet(12), r.kept);
  }
}

// Slots are the low 8 bits of the sequence number: a Sync at 300 takes over
// the slot of 44, and a Delay_Resp bound to 44 then completes the new one.
TEST(OffsetsSlots, SequenceNumbersShareSlotsModulo256) {
  Harness h(Steering(false, "strict", 1));
  h.Repeat(7, {});
  h.seen.clear();
  h.store->prepareTS(h.Context(44, {}));
  h.store->addTimestamp(44, kT2, At(40 * kUs));
  EXPECT_TRUE(h.store->isT2ForSeqNumberSet(44));
  h.store->addTimestamp(44, kT1, At(0));
  h.store->bindSequenceNumbers(3, 44);
  h.store->addTimestamp(3, kT3, At(1 * kMs));
  EXPECT_EQ(h.seen.size(), 1u);  // the forward step reported

  h.store->prepareTS(h.Context(300, {}));
  h.store->addTimestamp(300, kT2, At(5 * kMs + 40 * kUs));
  EXPECT_FALSE(h.store->isT2ForSeqNumberSet(44));
  EXPECT_TRUE(h.store->isT2ForSeqNumberSet(300));
  h.store->addTimestamp(300, kT1, At(5 * kMs));
  h.store->addTimestamp(3, kT3, At(6 * kMs));
  h.store->addTimestamp(3, kT4, At(6 * kMs + 20 * kUs));
  EXPECT_FALSE(h.store->isT4ForSeqNumberSet(3));  // completed and cleared
  // The delay came from exchange 300 (40 there, 20 back), not from 44's T3.
  EXPECT_EQ(h.store->LastUniDelay().count(), 30 * kUs);
  ASSERT_EQ(h.seen.size(), 2u);
  EXPECT_EQ(h.seen[1].LocalTS, At(5 * kMs + 40 * kUs));
}

// Sync and Delay_Req numbers wrapping from 65535 to 0, out of step with
// each other, still pair every exchange.
TEST(OffsetsSlots, ExchangesAcrossTheWrap) {
  Harness h(Steering(true));
  h.StartAt(65500, 65530);
  h.Repeat(80, {.ahead = 1 * kMs, .fwd = 50 * kUs, .rev = 30 * kUs});
  ASSERT_EQ(h.seen.size(), 80u);
  for (std::size_t i = kZeroedOffsets; i < h.seen.size(); ++i) EXPECT_EQ(OffsetOf(h.seen[i]), 990 * kUs) << i;
  EXPECT_EQ(h.store->LastUniDelay().count(), 40 * kUs);
}

TEST(OffsetsSlots, T4IsSeenThroughTheBinding) {
  Harness h(Steering(true));
  h.store->prepareTS(h.Context(70, {}));
  h.store->addTimestamp(70, kT2, At(40 * kUs));
  h.store->bindSequenceNumbers(515, 70);
  EXPECT_FALSE(h.store->isT4ForSeqNumberSet(515));
  h.store->addTimestamp(515, kT4, At(2 * kMs));
  EXPECT_TRUE(h.store->isT4ForSeqNumberSet(515));
  EXPECT_FALSE(h.store->isT4ForSeqNumberSet(516));
}

// Wire values at the ends of their range give saturated results, never a
// wrapped sign.
TEST(OffsetsCalculation, ExtremeTimesSaturate) {
  struct Row {
    std::int64_t t1;
    std::int64_t t2;
    std::int64_t utc;
    std::int64_t offset;
  };
  const Row rows[] = {
      {kMin, kMax, 0, -(kMax - 40 * kUs)},  // forward part saturates high
      {kMax, kMin, 0, kMax},                // forward part low; minus the lowest saturates
      {kMax, kMin, kMin, kMax},
      {kMin, kMax, kMax, kMin + 1},  // offset plus correction saturates before the sign flips
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.t1);
    Harness h(Steering(false, "strict", 1));
    h.Repeat(7, {});
    h.seen.clear();
    h.utc = r.utc;
    h.store->prepareTS(h.Context(20, {.full = false}));
    h.store->addTimestamp(20, kT2, base::WallTime::FromUnixNanos(r.t2));
    h.store->addTimestamp(20, kT1, base::WallTime::FromUnixNanos(r.t1));
    ASSERT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(OffsetOf(h.seen[0]), r.offset);
  }
  // Extreme reverse parts: the delay is their mean, computed without overflow.
  Harness h(Steering(false, "strict", 1));
  h.store->prepareTS(h.Context(21, {}));
  h.store->addTimestamp(21, kT2, base::WallTime::FromUnixNanos(kMax));
  h.store->addTimestamp(21, kT1, base::WallTime::FromUnixNanos(kMin));
  h.store->bindSequenceNumbers(1, 21);
  h.store->addTimestamp(1, kT3, base::WallTime::FromUnixNanos(kMin));
  h.store->addTimestamp(1, kT4, base::WallTime::FromUnixNanos(kMax));
  EXPECT_EQ(h.store->LastUniDelay().count(), kMax);
}

// Everything an observation carries besides the offset.
TEST(OffsetsObservation, CarriesTheSlotAndTheStore) {
  OffsetsConfig config = Harness::Defaults();
  config.source = "4";
  config.role = 2;
  config.monitorOnly = true;
  Harness h(Steering(false, "strict", 1), config);
  auto identity = std::make_shared<core::Identity>();
  identity->ID = "grandmaster-a";
  h.Repeat(7, {});
  h.store->updatePacketsPerSecond(-4);

  auto sync = [&](std::uint16_t seq, std::string_view uri) {
    SyncContext c = h.Context(seq, {.full = false});
    c.partial = 2;
    c.ifname = "eth1";
    c.exttssrc = -1;
    c.logSource = "gm.example";
    c.uri = uri;
    c.peerIdentity = identity;
    c.sourceGroup = "rack-3";
    h.seen.clear();
    h.store->prepareTS(c);
    h.store->addTimestamp(seq, kT2, At(40 * kUs));
    h.store->addTimestamp(seq, kT1, At(0));
    ASSERT_EQ(h.seen.size(), 1u);
  };
  sync(30, "192.0.2.7");
  const SingleObservation& o = h.seen[0];
  EXPECT_EQ(o.Source, "192.0.2.7");
  EXPECT_EQ(o.LogSource, "gm.example");
  EXPECT_EQ(o.ConfiguredLogSource, "ptp-lab");
  EXPECT_EQ(o.Role, 2);
  EXPECT_EQ(o.Protocol, 1);
  EXPECT_EQ(o.AdditionalTTL, 0);
  EXPECT_EQ(o.Interval, -4);
  EXPECT_EQ(o.Partial, 2);
  EXPECT_EQ(o.Ifname, "eth1");
  EXPECT_EQ(o.ExtTsSrc, -1);
  EXPECT_EQ(o.LocalTS, At(40 * kUs));
  EXPECT_TRUE(o.MonitorOnly);
  EXPECT_FALSE(o.ClientFilterEnabled);
  ASSERT_TRUE(o.PeerIdentity.has_value());
  EXPECT_EQ(o.PeerIdentity->ID, "grandmaster-a");
  EXPECT_EQ(o.NMEALinkedDevice, "");
  EXPECT_EQ(o.DeviceVariant, 0);
  EXPECT_EQ(o.SourceGroup, "rack-3");

  h.store->SetMonitorOnly(false);
  identity.reset();
  sync(31, "");
  EXPECT_EQ(h.seen[0].Source, "4");  // no URI: the domain
  EXPECT_FALSE(h.seen[0].MonitorOnly);
  EXPECT_FALSE(h.seen[0].PeerIdentity.has_value());
}

TEST(OffsetsObservation, RateLog) {
  testing::LogCapture log;
  Harness h(Steering(true));
  h.store->updatePacketsPerSecond(-4);
  h.store->updatePacketsPerSecond(1);
  EXPECT_EQ(h.store->Interval(), 1);
  const std::vector<std::string> want = {"I Client packets per second rate now: 16.000000",
                                         "I Client packets per second rate now: 0.500000"};
  EXPECT_EQ(log.Of("PTP/Client/0/Offsets"), want);
}

// A mesh feed publishes each one-way part as a latency event.
TEST(OffsetsObservation, MeshFeedsPublishLatency) {
  OffsetsConfig config = Harness::Defaults();
  config.protocol = 5;
  config.shouldLogLatency = true;
  config.remoteName = "peer-b";
  config.remoteID = "12D3KooW";
  Harness h(Steering(true), config);
  h.E2E({.ahead = 1 * kMs, .fwd = 50 * kUs, .rev = 30 * kUs});
  const auto events = h.events.Events();
  ASSERT_EQ(events.size(), 2u);
  const auto& t12 = events[0].fields["clock_sync"]["host"]["tessarin"]["latency"];
  const auto& t34 = events[1].fields["clock_sync"]["host"]["tessarin"]["latency"];
  EXPECT_EQ(t12["type"], "T12");
  EXPECT_EQ(t12["distance"], -950 * kUs);
  EXPECT_EQ(t12["name"], "peer-b");
  EXPECT_EQ(t12["id"], "12D3KooW");
  EXPECT_EQ(t34["type"], "T34");
  EXPECT_EQ(t34["distance"], 1030 * kUs);
  ASSERT_FALSE(h.seen.empty());
  EXPECT_EQ(h.seen[0].Protocol, 5);

  Harness quiet(Steering(true));
  quiet.E2E({});
  EXPECT_TRUE(quiet.events.Events().empty());
}

TEST(OffsetsFilter, ConfigurationChoosesTheFilter) {
  struct Row {
    bool enabled;
    std::string type;
    bool peer;
    std::int64_t length;
    bool filter;
    double tolerance;
  };
  const Row rows[] = {
      {true, "strict", false, 150, true, 0},     {true, "relaxed", false, 0, true, 0.1},
      {true, "moderate", false, -5, true, 0.05}, {false, "relaxed", false, 150, false, 0.1},
      {true, "strict", true, 150, false, 0},     {true, "", false, 150, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type + (r.peer ? " peer" : ""));
    OffsetsConfig config = Harness::Defaults();
    config.usingPeerDelay = r.peer;
    Harness h(Steering(r.enabled, r.type, r.length), config);
    EXPECT_EQ(h.store->FilterOutliers(), r.filter);
    EXPECT_DOUBLE_EQ(h.store->FilterTolerance(), r.tolerance);
    for (int i = 0; i < 3; ++i) {  // a window of any configured length works
      if (r.peer) {
        h.P2P({});
      } else {
        h.E2E({});
      }
    }
    EXPECT_EQ(h.store->LastUniDelay().count(), 40 * kUs);
  }
}

// The receive rate limiter, on a clock the test moves.
class ThrottleClock {
 public:
  PacketThrottling::Clock Reader() {
    return [this] { return base::WallTime::FromUnixNanos(kBase + now_); };
  }
  void Advance(std::int64_t ns) { now_ += ns; }

 private:
  std::int64_t now_ = 0;
};

// 10 allowed a second and 20 arriving: after each tenth the keep
// probability is one half, so about half of the next nine are dropped.
TEST(PacketThrottling, DropsInProportionToTheExcess) {
  ThrottleClock clock;
  PacketThrottling throttle(10, clock.Reader());
  int dropped = 0;
  int kept_tenths = 0;
  constexpr int kRounds = 1000;
  for (int i = 1; i <= 10 * kRounds; ++i) {
    clock.Advance(50 * kMs);
    const bool ignored = throttle.shouldIgnore(0);
    if (i % 10 == 0) {
      kept_tenths += !ignored;
    } else if (i > 10) {
      dropped += ignored;
    }
  }
  EXPECT_EQ(kept_tenths, kRounds);
  // 8991 draws at one half: far outside this band is a wrong rule.
  EXPECT_GT(dropped, 4250);
  EXPECT_LT(dropped, 4750);
}

TEST(PacketThrottling, KeepsWhatItShould) {
  ThrottleClock clock;
  PacketThrottling throttle(10, clock.Reader());
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(throttle.shouldIgnore(0)) << "no rate measured yet";
  // Ten that took 2 s: under the limit, everything is kept.
  clock.Advance(2 * base::kSecond.count());
  EXPECT_FALSE(throttle.shouldIgnore(0));
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(throttle.shouldIgnore(0));
  // Datagrams of the error queue are never dropped, nor counted.
  PacketThrottling flooded(2, clock.Reader());
  flooded.shouldIgnore(0);
  clock.Advance(1);
  flooded.shouldIgnore(0);  // two in 1 ns: keep probability about 0
  // An odd number, so that counting them would shift which ones measure.
  for (int i = 0; i < 21; ++i) EXPECT_FALSE(flooded.shouldIgnore(1));
  int dropped = 0;
  for (int i = 0; i < 21; ++i) {
    clock.Advance(1);
    dropped += flooded.shouldIgnore(0);  // counter 3..23: the even ones measure 2 ns, the odd ones draw
  }
  EXPECT_EQ(dropped, 11);
}

// A clock stepped back between measurements gives no rate: nothing is
// dropped until the next measurement.
TEST(PacketThrottling, ClockSteppedBackKeepsEverything) {
  ThrottleClock clock;
  PacketThrottling throttle(2, clock.Reader());
  clock.Advance(-5 * base::kSecond.count());
  throttle.shouldIgnore(0);
  throttle.shouldIgnore(0);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(throttle.shouldIgnore(0));
}

}  // namespace
}  // namespace velkarin::ptp
