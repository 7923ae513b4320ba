#include "ntp/packet.h"

#include <gtest/gtest.h>

namespace velkarin::ntp {
namespace {

using base::WallTime;

constexpr std::int64_t kNtpEra1Unix = 2'085'978'496;  // 2036-02-07T06:28:16Z

WallTime Unix(std::int64_t seconds, std::int64_t nanos = 0) {
  return WallTime::FromUnixNanos(seconds * 1'000'000'000 + nanos);
}

TEST(NtpTimeTest, TimeToTimestampRoundsTheFractionToTheNearest) {
  struct Case {
    WallTime t;
    std::uint64_t want;
  };
  const std::uint64_t s1970 = std::uint64_t{kNtpEpochOffsetSeconds} << 32;
  const Case cases[] = {
      {Unix(0), s1970},
      {Unix(0, 1), s1970 + 4},            // 4.29 -> 4
      {Unix(0, 3), s1970 + 13},           // 12.88 -> 13
      {Unix(0, 500'000'000), s1970 + (std::uint64_t{1} << 31)},
      {Unix(0, 999'999'999), s1970 + 4'294'967'292},  // never carries into the seconds
      {Unix(kNtpEra1Unix - 1), 0xFFFF'FFFFULL << 32},
      {Unix(kNtpEra1Unix), 0},            // era 1 begins
      {Unix(kNtpEra1Unix + 1, 500'000'000), (1ULL << 32) + (1ULL << 31)},
      {Unix(-kNtpEpochOffsetSeconds), 0},  // 1900-01-01
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeToNtpTime(c.t).value, c.want) << c.t.UnixNanos();
    EXPECT_EQ(toNtpTime(c.t).value, c.want);
  }
}

TEST(NtpTimeTest, TimestampToDurationRoundsToTheNearestNanosecond) {
  struct Case {
    std::uint64_t value;
    std::int64_t want_ns;
  };
  const Case cases[] = {
      {0, 0},
      {1, 0},                       // 0.23 ns
      {3, 1},                       // 0.70 ns
      {1ULL << 31, 500'000'000},
      {(5ULL << 32) + 13, 5'000'000'003},
      {0xFFFF'FFFF'FFFF'FFFFULL, 4'294'967'296'000'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(ntpTime{c.value}.Duration().count(), c.want_ns) << c.value;
  EXPECT_EQ(ntpTime{0}.Time(), Unix(-kNtpEpochOffsetSeconds));
}

TEST(NtpTimeTest, TimestampsDecodeInTheEraNearestThePivotAcross2036) {
  const WallTime before = Unix(kNtpEra1Unix - 10);
  const WallTime after = Unix(kNtpEra1Unix + 10);
  // A server just past the boundary seen from a client just before, and
  // the other way round.
  EXPECT_EQ(TimeToNtpTime(Unix(kNtpEra1Unix + 5)).TimeNear(before), Unix(kNtpEra1Unix + 5));
  EXPECT_EQ(TimeToNtpTime(Unix(kNtpEra1Unix - 5)).TimeNear(after), Unix(kNtpEra1Unix - 5));
  EXPECT_EQ(TimeToNtpTime(Unix(kNtpEra1Unix + 5)).TimeNear(after), Unix(kNtpEra1Unix + 5));
  EXPECT_EQ(TimeToNtpTime(Unix(1'700'000'000, 123)).TimeNear(Unix(1'700'000'000)), Unix(1'700'000'000, 123));
}

TEST(NtpTimeTest, ShortFormat) {
  EXPECT_EQ(ntpTimeShort{0x0001'8000}.Duration(), base::Duration(1'500'000'000));
  EXPECT_EQ(ntpTimeShort{1}.Duration(), base::Duration(15'259));  // 15258.79
  struct Case {
    std::uint64_t ns;
    std::uint32_t want;
  };
  const Case cases[] = {
      {1'500'000'000, 0x0001'8000},     // an accuracy of -1.5 s
      {0, 0},
      {7'629, 0},                       // 0.49995 of a unit
      {7'630, 1},
      {65'535'999'999'999, 0xFFFF'FFFF},
      {65'536'000'000'000, 0xFFFF'FFFF},  // saturates, not wraps
      {10'000'000'000'000'000, 0xFFFF'FFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationToNtpShort(c.ns), c.want) << c.ns;
}

TEST(NtpTimeTest, PrecisionOfAnAccuracy) {
  EXPECT_EQ(PrecisionOf(1'000), -19);
  EXPECT_EQ(PrecisionOf(0), -29);
  EXPECT_EQ(PrecisionOf(1'000'000), -9);
  EXPECT_EQ(PrecisionOf(999'999'999), 0);
}

TEST(NtpMessageTest, EncodesBigEndianAndDecodesTheFirst48Bytes) {
  NTPMessage m;
  m.LeapVersionMode = 0x24;
  m.Stratum = 1;
  m.PollInterval = 3;
  m.Precision = -19;
  m.RootDelay = 0x01020304;
  m.RootDispersion = 0x0001'8000;
  m.ReferenceID = {'G', 'P', 'S', 0};
  m.ReferenceTime = 0x1112131415161718;
  m.OriginTime = 0x2122232425262728;
  m.ReceiveTime = 0x3132333435363738;
  m.TransmitTime = 0x4142434445464748;
  const auto wire = EncodeMessage(m);
  EXPECT_EQ(wire[0], 0x24);
  EXPECT_EQ(wire[3], 0xED);
  EXPECT_EQ(wire[4], 0x01);
  EXPECT_EQ(wire[7], 0x04);
  EXPECT_EQ(wire[12], 'G');
  EXPECT_EQ(wire[16], 0x11);
  EXPECT_EQ(wire[47], 0x48);
  EXPECT_EQ(m.Leap(), 0);
  EXPECT_EQ(m.Version(), 4);
  EXPECT_EQ(m.Mode(), 4);

  std::vector<std::uint8_t> longer(wire.begin(), wire.end());
  longer.resize(68, 0xAB);  // an authenticator after the packet
  auto decoded = DecodeMessage(longer);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, m);

  auto shorter = DecodeMessage(std::span(wire.data(), 47));
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error(), "unexpected EOF");
  std::uint8_t small[47];
  EXPECT_FALSE(EncodeMessage(m, small));
}

}  // namespace
}  // namespace velkarin::ntp
