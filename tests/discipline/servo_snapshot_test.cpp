// The reduction of a pool to its key indicators: the median by moving
// average, its freshness, the spread and mean times, and the unfiltered
// median of the step check.
#include <gtest/gtest.h>

#include <limits>

#include "discipline/servo/snapshot.h"

namespace velkarin::discipline::servo {
namespace {

// Stamps are whole seconds after one fixed base, so two of them differ by exactly s * 1e9 ns and
// tests can name them by small numbers.
base::WallTime T(std::int64_t s) { return base::WallTime::FromUnixNanos(1'700'000'000'000'000'000 + s * 1'000'000'000); }

// LocalTS and ArrivalInStore get the same stamp, so the newest measurement is also the newest
// arrival. IsNew is set on every entry, which leaves WasUsed and the arrival order to decide
// freshness in these tests.
SourceSnapshot S(std::string key, std::int64_t offset, std::int64_t ema, std::int64_t local_s, bool used = false) {
  SourceSnapshot s;
  s.Key = std::move(key);
  s.Offset = offset;
  s.Ema = ema;
  s.LocalTS = T(local_s);
  s.ArrivalInStore = T(local_s);
  s.WasUsed = used;
  s.IsNew = true;
  return s;
}

// A pool of one steers with its own offset, 42, although its average is 0. The same sample marked
// as used still gives a median but is no longer fresh.
TEST(ServoSnapshot, OneSourceIsFreshOncePerSample) {
  auto k = determineSnapshotKeyIndicators({S("a", 42, 0, 5)});
  EXPECT_TRUE(k.fresh);
  EXPECT_EQ(k.ki.medianOffset, 42);
  ASSERT_EQ(k.used.size(), 1u);
  EXPECT_EQ(k.used[0].Key, "a");
  EXPECT_FALSE(determineSnapshotKeyIndicators({S("a", 42, 0, 5, true)}).fresh);
}

// Sorting by Ema gives a (-50), b (10), c (400). The middle entry is b, and the answer is its
// Offset, 7, not its average. The range is taken over the averages: 400 - (-50) = 450.
TEST(ServoSnapshot, OddPoolSteersWithTheOffsetOfTheMedianAverage) {
  auto k = determineSnapshotKeyIndicators({S("a", 1000, -50, 1), S("b", 7, 10, 3), S("c", -900, 400, 2)});
  EXPECT_EQ(k.ki.medianOffset, 7);
  EXPECT_EQ(k.ki.emaRange, 450);
  EXPECT_EQ(k.medianKey, "b");
  EXPECT_TRUE(k.fresh);  // b holds the newest arrival
  // Dividing the stamps by three one at a time leaves remainders 0, 2 and 1, so the sum of the
  // quotients ends 1 ns below T(2). Three such truncations can't lose more than 2 ns.
  EXPECT_NEAR(k.ki.localTs.UnixNanos(), T(2).UnixNanos(), 2);  // each term truncated
  // Only the stamp of a moves, to second 9. The averages and so the median stay as they were, but
  // the newest arrival now lies outside the median.
  auto stale = determineSnapshotKeyIndicators({S("a", 1000, -50, 9), S("b", 7, 10, 3), S("c", -900, 400, 2)});
  EXPECT_FALSE(stale.fresh) << "the median does not include the newest arrival";
}

// The result is fresh only if neither of the middle two was used and one of them is the newest
// arrival. 3 and 4 give 3, while -3 and -4 give -3, since the half is cut toward zero. Two maximum
// offsets must give the maximum, which a plain 64-bit sum would overflow.
TEST(ServoSnapshot, EvenPoolTakesTheTruncatedMeanOfTheMiddleTwo) {
  struct Case {
    std::int64_t lo, hi;
    bool lo_used, hi_used;
    std::int64_t newest;  // which entry is newest: 0 lower, 1 upper, 2 another
    std::int64_t median;
    bool fresh;
  };
  const Case cases[] = {
      {3, 4, false, false, 1, 3, true},
      {-3, -4, false, false, 0, -3, true},
      {10, 20, true, false, 1, 15, false},
      {10, 20, false, false, 2, 15, false},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), false, false, 0,
       std::numeric_limits<std::int64_t>::max(), true},
  };
  for (const Case& c : cases) {
    // The averages -100, 1, 2 and 100 keep lo and hi in the middle in each case, whatever their
    // offsets are. Second 9 marks the newest entry; the others stay at 1 or 2.
    std::vector<SourceSnapshot> list{S("x", 0, -100, 1), S("lo", c.lo, 1, c.newest == 0 ? 9 : 2, c.lo_used),
                                     S("hi", c.hi, 2, c.newest == 1 ? 9 : 2, c.hi_used), S("y", 0, 100, c.newest == 2 ? 9 : 1)};
    const auto k = determineSnapshotKeyIndicators(list);
    EXPECT_EQ(k.ki.medianOffset, c.median) << c.lo << " " << c.hi;
    EXPECT_EQ(k.fresh, c.fresh) << c.lo << " " << c.hi;
    ASSERT_EQ(k.used.size(), 2u);
    EXPECT_EQ(k.used[0].Key, "lo");
    EXPECT_EQ(k.used[1].Key, "hi");
  }
}

// With tied averages the entry order decides. A sort that let tied entries swap could steer with 1
// or 3 instead of 2.
TEST(ServoSnapshot, EqualAveragesKeepKeyOrder) {
  // During seeding every average is 0: the median is the middle key.
  const auto k = determineSnapshotKeyIndicators({S("a", 1, 0, 1), S("b", 2, 0, 1), S("c", 3, 0, 1)});
  EXPECT_EQ(k.medianKey, "b");
  EXPECT_EQ(k.ki.medianOffset, 2);
}

// The true range, maximum minus minimum, does not fit in 64 bits and is held at the maximum.
TEST(ServoSnapshot, RangeAndMeansSaturateOrAvoidOverflow) {
  const auto k = determineSnapshotKeyIndicators(
      {S("a", 0, std::numeric_limits<std::int64_t>::min(), 1), S("b", 0, std::numeric_limits<std::int64_t>::max(), 1)});
  EXPECT_EQ(k.ki.emaRange, std::numeric_limits<std::int64_t>::max());
  const auto max = base::WallTime::FromUnixNanos(std::numeric_limits<std::int64_t>::max());
  // The maximum is odd, so halving each stamp before adding loses one half twice: the mean is 1 ns
  // low, but the sum never overflows.
  EXPECT_EQ(MeanTime({max, max}).UnixNanos(), std::numeric_limits<std::int64_t>::max() - 1);
}

// This median sorts by UnfilteredOffset alone: 5, -3, 9, 1 become -3, 1, 5, 9, and the middle two
// give (1 + 5) / 2 = 3. An odd count takes the middle value itself.
TEST(ServoSnapshot, UnfilteredMedian) {
  auto snap = [](std::vector<std::int64_t> offsets) {
    Snapshot s;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      SourceSnapshot e;
      e.UnfilteredOffset = offsets[i];
      // A letter per position keeps the keys distinct, so no offset is dropped as a duplicate.
      s.emplace(std::string(1, static_cast<char>('a' + i)), e);
    }
    return s;
  };
  EXPECT_EQ(determineUnfilteredMedianOffset(snap({5, -3, 9, 1})), 3);
  EXPECT_EQ(determineUnfilteredMedianOffset(snap({-3, -4})), -3);
  EXPECT_EQ(determineUnfilteredMedianOffset(snap({8, -1, 4})), 4);
}

}  // namespace
}  // namespace velkarin::discipline::servo
