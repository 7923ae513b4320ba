// Own datagrams waiting for their transmit stamps: found by key, checked by
// the datagram's end, found by that end when the key slipped, and
// forgotten after a second, each loss counted for the port that sent it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "ptp/sockets/transmit_records.h"

namespace velkarin::ptp {
namespace {

using Clock = TransmitRecords::Clock;
const platform::UdpAddress kTo{platform::IPAddress::V4(10, 0, 3, 2), 319, {}};

platform::TransmitStamp StampOf(std::uint32_t key, const std::vector<std::uint8_t>& packet) {
  platform::TransmitStamp stamp;
  stamp.key = key;
  stamp.realtime_ns = 1;
  // The packet as returned: headers, then the datagram at its end.
  std::vector<std::uint8_t> returned(42, 0xEE);
  returned.insert(returned.end(), packet.begin(), packet.end());
  const std::size_t size = std::min(returned.size(), stamp.packet_end.size());
  std::copy(returned.end() - static_cast<std::ptrdiff_t>(size), returned.end(), stamp.packet_end.begin());
  stamp.packet_end_size = static_cast<std::uint8_t>(size);
  return stamp;
}

TEST(TransmitRecords, StampsFindTheirDatagramsByKeyOrByEnd) {
  const std::vector<std::uint8_t> a(44, 0xA1), b(44, 0xB2), plain(44, 0xC3);
  const std::vector<platform::OutgoingDatagram> sent = {{a, kTo, {}, true}, {plain, kTo, {}, false}, {b, kTo, {}, true}};
  struct Case {
    const char* what;
    platform::TransmitStamp stamp;
    std::optional<std::vector<std::uint8_t>> found;
  };
  const std::vector<Case> cases = {
      {"by its key", StampOf(100, a), a},
      {"the unmarked datagram took no key", StampOf(101, b), b},
      {"a slipped key, found by the end", StampOf(101, a), a},
      {"an end nobody sent", StampOf(100, plain), std::nullopt},
      {"no packet returned", platform::TransmitStamp{100, 1, {}, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    TransmitRecords records;
    EXPECT_EQ(records.Add(sent, 100, Clock::now()), 0u);
    EXPECT_EQ(records.Waiting(), 2u);
    const auto record = records.Take(c.stamp);
    ASSERT_EQ(record.has_value(), c.found.has_value()) << c.what;
    if (!record) continue;
    EXPECT_EQ(std::vector<std::uint8_t>(record->Datagram().begin(), record->Datagram().end()), *c.found) << c.what;
    EXPECT_EQ(record->to, kTo) << c.what;
    EXPECT_EQ(records.Waiting(), 1u) << c.what;
    EXPECT_FALSE(records.Take(c.stamp).has_value()) << c.what << ": taken twice";
  }
}

TEST(TransmitRecords, OldRecordsAreForgottenAndAFullRingDisplacesTheOldest) {
  TransmitRecords records;
  const std::vector<std::uint8_t> d(44, 1);
  const std::vector<platform::OutgoingDatagram> one = {{d, kTo, {}, true}};
  const auto start = Clock::now();
  records.Add(one, 0, start);
  records.Add(one, 1, start + std::chrono::milliseconds(900));
  EXPECT_EQ(records.Expire(start + std::chrono::milliseconds(1001)), 1u);
  EXPECT_EQ(records.Waiting(), 1u);
  // The slot of key 1 again, a whole ring later.
  EXPECT_EQ(records.Add(one, 1 + TransmitRecords::kCapacity, start), 1u);
  EXPECT_EQ(records.Waiting(), 1u);
  const std::vector<std::uint8_t> huge(TransmitRecords::kLargestDatagram + 1, 2);
  EXPECT_EQ(records.Add({{{huge, kTo, {}, true}}}, 5, start), 1u);  // its stamp could find nothing
  EXPECT_EQ(records.Waiting(), 1u);
}

// Every stamp lost is counted once, in the counter of the port that sent
// it, never in the one whose send displaced it; a stamp that came counts
// nothing.
TEST(TransmitRecords, ALostStampCountsOnceForItsOwnSender) {
  const std::vector<std::uint8_t> d(44, 1);
  const std::vector<std::uint8_t> huge(TransmitRecords::kLargestDatagram + 1, 2);
  const std::vector<platform::OutgoingDatagram> one = {{d, kTo, {}, true}};
  const auto start = Clock::now();
  struct Case {
    const char* what;
    std::function<void(TransmitRecords&, const StampLossCounter& own, const StampLossCounter& other)> run;
    std::uint64_t own, other;
  };
  const std::vector<Case> cases = {
      {"displaced by another port's send a ring later",
       [&](TransmitRecords& r, const StampLossCounter& own, const StampLossCounter& other) {
         r.Add(one, 7, start, own);
         r.Add(one, 7 + TransmitRecords::kCapacity, start, other);
       },
       1, 0},
      {"not come within a second, expired twice",
       [&](TransmitRecords& r, const StampLossCounter& own, const StampLossCounter&) {
         r.Add(one, 7, start, own);
         r.Expire(start + TransmitRecords::kForgetAfter + std::chrono::milliseconds(1));
         r.Expire(start + 2 * TransmitRecords::kForgetAfter);
       },
       1, 0},
      {"too long to be filed",
       [&](TransmitRecords& r, const StampLossCounter& own, const StampLossCounter&) {
         r.Add({{{huge, kTo, {}, true}}}, 7, start, own);
       },
       1, 0},
      {"taken with its stamp, then nothing expires",
       [&](TransmitRecords& r, const StampLossCounter& own, const StampLossCounter&) {
         r.Add(one, 7, start, own);
         EXPECT_TRUE(r.Take(StampOf(7, d)).has_value());
         r.Expire(start + 2 * TransmitRecords::kForgetAfter);
       },
       0, 0},
  };
  for (const Case& c : cases) {
    TransmitRecords records;
    const auto own = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto other = std::make_shared<std::atomic<std::uint64_t>>(0);
    c.run(records, own, other);
    EXPECT_EQ(own->load(), c.own) << c.what;
    EXPECT_EQ(other->load(), c.other) << c.what;
  }
  // A sender without a counter loses its stamps uncounted, and safely.
  TransmitRecords records;
  records.Add(one, 1, start);
  EXPECT_EQ(records.Expire(start + 2 * TransmitRecords::kForgetAfter), 1u);
}

}  // namespace
}  // namespace velkarin::ptp
