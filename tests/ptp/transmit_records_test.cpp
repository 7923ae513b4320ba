// Own datagrams waiting for their transmit stamps: found by key, checked by
// the datagram's end, found by that end when the key slipped, and
// forgotten after a second, each loss counted for the port that sent it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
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

TEST(TransmitRecords, OldRecordsAreForgottenAndATooLongDatagramIsLostAtOnce) {
  TransmitRecords records;
  const std::vector<std::uint8_t> d(44, 1);
  const std::vector<platform::OutgoingDatagram> one = {{d, kTo, {}, true}};
  const auto start = Clock::now();
  records.Add(one, 0, start);
  records.Add(one, 1, start + std::chrono::milliseconds(900));
  EXPECT_EQ(records.Expire(start + std::chrono::milliseconds(1001)), 1u);
  EXPECT_EQ(records.Waiting(), 1u);
  const std::vector<std::uint8_t> huge(TransmitRecords::kLargestDatagram + 1, 2);
  EXPECT_EQ(records.Add({{{huge, kTo, {}, true}}}, 5, start), 1u);  // its stamp could find nothing
  EXPECT_EQ(records.Waiting(), 1u);
}

// The datagrams of one burst, each with its own end, keyed from `first`.
struct Burst {
  Burst(std::size_t n, std::uint32_t first_key) : first(first_key), bytes(n) {
    for (std::size_t i = 0; i < n; ++i) {
      bytes[i].assign(44, 0);
      std::memcpy(bytes[i].data() + 36, &i, sizeof(i));
      sent.push_back({bytes[i], kTo, {}, true});
    }
  }
  std::uint32_t first;
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<platform::OutgoingDatagram> sent;

  // Files the burst in batches of 64, as a socket does; returns the stamps
  // this lost.
  std::size_t FileIn(TransmitRecords& records, Clock::time_point now, const StampLossCounter& lost) const {
    std::size_t lost_now = 0;
    for (std::size_t at = 0; at < sent.size(); at += 64) {
      const auto batch = std::span(sent).subspan(at, std::min<std::size_t>(64, sent.size() - at));
      lost_now += records.Add(batch, first + static_cast<std::uint32_t>(at), now, lost);
    }
    return lost_now;
  }
};

// A burst to as many clients as a master side may grant, filed before any
// stamp is taken: the ring grows to hold it all and every stamp finds its
// own datagram, across the counter's wrap; only past the largest ring is
// the oldest record displaced.
TEST(TransmitRecords, TheRingGrowsToHoldAWholeBurstAndDisplacesOnlyPastItsLargest) {
  struct Case {
    const char* what;
    std::size_t n;
    std::uint32_t first_key;
    std::size_t lost;
  };
  const std::vector<Case> cases = {
      {"a few thousand Syncs", 5792, 100, 0},
      {"across the counter's wrap", 3 * TransmitRecords::kFirstCapacity, 0xFFFFFFFFu - 700, 0},
      {"one more than the largest ring", TransmitRecords::kMostCapacity + 1, 7, 1},
  };
  for (const Case& c : cases) {
    const Burst burst(c.n, c.first_key);
    const auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
    TransmitRecords records;
    EXPECT_EQ(burst.FileIn(records, Clock::now(), lost), c.lost) << c.what;
    EXPECT_EQ(lost->load(), c.lost) << c.what;
    EXPECT_EQ(records.Waiting(), c.n - c.lost) << c.what;
    EXPECT_LE(records.Capacity(), TransmitRecords::kMostCapacity) << c.what;
    std::size_t found = 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      const auto record = records.Take(StampOf(c.first_key + static_cast<std::uint32_t>(i), burst.bytes[i]));
      if (!record) continue;
      ++found;
      EXPECT_TRUE(std::equal(record->Datagram().begin(), record->Datagram().end(), burst.bytes[i].begin(),
                             burst.bytes[i].end()))
          << c.what << ": datagram " << i;
    }
    EXPECT_EQ(found, c.n - c.lost) << c.what;
    if (c.lost > 0) {
      EXPECT_FALSE(records.Take(StampOf(c.first_key, burst.bytes[0])).has_value()) << c.what << ": the oldest goes";
    }
  }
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
      {"displaced by another port's send a largest ring later",
       [&](TransmitRecords& r, const StampLossCounter& own, const StampLossCounter& other) {
         r.Add(one, 7, start, own);
         // Fills every slot, so that the ring is at its largest.
         Burst(TransmitRecords::kMostCapacity - 1, 8).FileIn(r, start, other);
         r.Add(one, 7 + TransmitRecords::kMostCapacity, start, other);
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
