// The mesh state: the settings snapshot, reservations made from their
// texts, seats taken and given back, the announced lowest scores, and the
// dynamic port numbers of feed sides.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mesh/state.h"
#include "mesh_support.h"

namespace velkarin::mesh::state_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using mesh::testing::NewPeer;

// Drives the mesh state directly, with no network, and compares its blocks, seat counts and
// announced scores as plain values. Configured texts become an ordered list of reservation blocks;
// ReserveSeat puts a requester's record in the first block that admits it and leaves a pointer to
// that block in the record, and ReleaseSeat takes the same record back. Taking and releasing seats
// also changes the lowest score announced per domain. The seat and port tests build up on one
// state within a test, so their steps depend on their order.
std::shared_ptr<ConnectedPeer> Requester(std::int64_t score, std::vector<std::uint32_t> domains) {
  auto record = std::make_shared<ConnectedPeer>(NewPeer());
  record->preferenceScore = score;
  record->domain = std::move(domains);
  return record;
}

core::TessarinConfig Settings(std::int64_t seats, std::vector<std::string> reservations,
                              std::vector<std::uint8_t> domains = {115, 116}) {
  core::TessarinConfig c;
  c.seats_to_offer = seats;
  c.reservations = std::move(reservations);
  c.domains = std::move(domains);
  return c;
}

// A reservation as (score, seats, domains).
struct Block {
  std::int64_t score;
  std::int64_t seats;
  std::set<std::uint32_t> domains;
  bool operator==(const Block&) const = default;
};

// Test failures print a block through this, found by argument-dependent lookup, so it must stay in
// Block's namespace. The score-50 block reads "(50, 2, {115 })".
void PrintTo(const Block& b, std::ostream* os) {
  *os << "(" << b.score << ", " << b.seats << ", {";
  for (const auto d : b.domains) *os << d << " ";
  *os << "})";
}

// Keeps the order of the reservations, which is part of what the tests compare, because a
// requester takes the first block that admits it.
std::vector<Block> Blocks(const std::vector<Reservation>& reservations) {
  std::vector<Block> out;
  for (const auto& r : reservations) out.push_back({r.minimumScore, r.seatsTotal, r.domains});
  return out;
}

// A DMS entry as (domain, minimum score).
std::vector<std::pair<std::uint32_t, std::int64_t>> Entries(const std::vector<tessarin::DMS>& list) {
  std::vector<std::pair<std::uint32_t, std::int64_t>> out;
  for (const auto& d : list) out.emplace_back(d.domain(), d.minimumscore());
  std::sort(out.begin(), out.end());
  return out;
}

// The texts have the form score:percent, with an optional third part of comma-separated domains.
// The expected blocks end with the unreserved seats at score 0, unless none are left. The name
// becomes part of the test's name, so it has to be unique.
struct AllocationCase {
  const char* name;
  std::int64_t seats;
  std::vector<std::string> texts;
  std::vector<Block> expected;
};

class MeshStateAllocation : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(MeshStateAllocation, Case) {
  const auto& c = GetParam();
  EXPECT_THAT(Blocks(CreateReservationAllocations(c.texts, c.seats, {115, 116})), ElementsAreArray(c.expected));
}

// Percentages apply to the total, not to the seats left: with 10 seats, 50% gives 5 and 20% gives
// 2, leaving 3 for the open block. A half rounds up here, so 50% of 5 seats is 2.5 and becomes 3.
// A block is tied to one domain at most, the first mesh domain in its list: "x,110,116,115" gives
// 116. Of two texts with the same score, the later one replaces the earlier, domain included.
INSTANTIATE_TEST_SUITE_P(
    MeshState, MeshStateAllocation,
    ::testing::Values(
        AllocationCase{"NoneConfigured", 4, {}, {{0, 4, {}}}},
        AllocationCase{"TwoBlocksAndTheRest", 10, {"100:50%", "50:20:115,116"}, {{100, 5, {}}, {50, 2, {115}}, {0, 3, {}}}},
        // 2 seats at 100; 2 more would pass the remaining 1, so allocation stops.
        AllocationCase{"StopsWhenABlockDoesNotFit", 3, {"100:60%", "50:50%"}, {{100, 2, {}}, {0, 1, {}}}},
        AllocationCase{"HalvesRoundAwayFromZero", 5, {"10:50%"}, {{10, 3, {}}, {0, 2, {}}}},
        AllocationCase{"PercentSignIsOptional", 4, {"10:50"}, {{10, 2, {}}, {0, 2, {}}}},
        AllocationCase{"AllSeatsReservedLeavesNoRemainder", 4, {"10:100%"}, {{10, 4, {}}}},
        AllocationCase{"OnlyForeignDomainsAdmitAny", 10, {"50:20:110,111"}, {{50, 2, {}}, {0, 8, {}}}},
        AllocationCase{"FirstMeshDomainOfTheList", 10, {"50:20:x,110,116,115"}, {{50, 2, {116}}, {0, 8, {}}}},
        AllocationCase{"EmptyDomainListAdmitsAny", 10, {"50:20:"}, {{50, 2, {}}, {0, 8, {}}}},
        AllocationCase{"MoreThanThreePartsAdmitAny", 10, {"50:20:115:x"}, {{50, 2, {}}, {0, 8, {}}}},
        AllocationCase{"LaterTextOfAScoreServes", 4, {"100:50%:115", "100:25%"}, {{100, 1, {}}, {0, 3, {}}}},
        AllocationCase{"NegativePercentSkipped", 4, {"100:-10%"}, {{0, 4, {}}}},
        AllocationCase{"NanSkipped", 4, {"100:nan", "90:NaN%", "80:inf"}, {{0, 4, {}}}},
        AllocationCase{"Unparsable", 4, {"100", "x:50%", "100:x%", "100:50%%", ""}, {{0, 4, {}}}},
        // 150% of 4 seats is 6: no block fits, nor any lower one after it.
        AllocationCase{"AboveAHundredStops", 4, {"100:150%", "50:25%"}, {{0, 4, {}}}},
        AllocationCase{"NegativeScoreIsAScore", 4, {"-5:25%"}, {{-5, 1, {}}, {0, 3, {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MeshState, NewStateTakesTheSnapshotAndInstallsTheMeshDomains) {
  auto settings = Settings(4, {});
  settings.seats_to_fill = 3;
  settings.concurrent_sources = 1;
  settings.preference_score = 60;
  // Given in descending order, so the checks below show that the list keeps the configured order
  // while domainsHT and the installed set hold them sorted.
  settings.domains = {116, 115};
  settings.advanced.eos_weight = 1.5f;
  settings.advanced.is_better_factor = 1.4f;
  const ptp::ClockIDField clock{{1, 2, 3, 4, 5, 6, 7, 8}};
  std::set<std::uint8_t> installed;
  const auto state = NewState(settings, clock, [&](std::set<std::uint8_t> d) { installed = std::move(d); });
  EXPECT_EQ(installed, (std::set<std::uint8_t>{115, 116}));
  const auto& c = state->config;
  EXPECT_THAT(c.domains, ElementsAre(116u, 115u));
  EXPECT_EQ(c.domainsHT, (std::set<std::uint32_t>{115, 116}));
  EXPECT_EQ(c.serverSeatsToOffer, 4);
  EXPECT_EQ(c.clientSeatsToFill, 3);
  EXPECT_EQ(c.concurrentSourcesLimit, 1);
  EXPECT_EQ(c.preferenceScore, 60);
  EXPECT_EQ(c.eosWeight, 1.5f);
  EXPECT_EQ(c.isBetterFactor, 1.4f);
  EXPECT_EQ(c.clockID, clock);
  EXPECT_TRUE(c.srcaddr.empty());
  EXPECT_FALSE(state->invitationSent);
  EXPECT_THAT(Blocks(state->ReservationAllocations()), ElementsAre(Block{0, 4, {}}));
}

class MeshStateSeats : public ::testing::Test {
 protected:
  // 10 seats: (100, 5, any), (50, 2, 115 only), (0, 3, any).
  State state_{Settings(10, {"100:50%", "50:20:115,116"}), {}};

  std::shared_ptr<ConnectedPeer> Seated(std::int64_t score, std::vector<std::uint32_t> domains) {
    auto record = Requester(score, std::move(domains));
    EXPECT_TRUE(state_.ReserveSeat(record));
    return record;
  }
};

TEST_F(MeshStateSeats, RequesterTakesTheFirstBlockItQualifiesFor) {
  // Taken by reference: the records point at elements of the state's own list, and those of a copy
  // would have other addresses.
  const auto& blocks = state_.ReservationAllocations();
  EXPECT_EQ(Seated(60, {115})->reservationAllocation, &blocks[1]);
  EXPECT_EQ(Seated(200, {115})->reservationAllocation, &blocks[0]);
  // The score-50 block is for domain 115 only.
  EXPECT_EQ(Seated(60, {116})->reservationAllocation, &blocks[2]);
  EXPECT_EQ(Seated(60, {110, 115})->reservationAllocation, &blocks[1]);
  // A score of -1 is below even the open block's minimum of 0.
  const auto refused = Requester(-1, {115});
  EXPECT_FALSE(state_.ReserveSeat(refused));
  EXPECT_EQ(refused->reservationAllocation, nullptr);
  EXPECT_THAT(state_.SeatsTaken(), ElementsAre(1u, 2u, 1u));
}

TEST_F(MeshStateSeats, FullBlocksPassRequestersOnAndAFullHouseRefuses) {
  // Five go to the score-100 block, the next two to the 115-only block and the last three to the
  // open one, which makes 5 + 2 + 3 = 10.
  for (int i = 0; i < 10; ++i) Seated(1000, {115});
  EXPECT_THAT(state_.SeatsTaken(), ElementsAre(5u, 2u, 3u));
  EXPECT_FALSE(state_.ReserveSeat(Requester(1000, {115})));
}

TEST_F(MeshStateSeats, AnnouncedScoresFollowFillAndRelease) {
  // Only this first list is asked for; the later ones follow from ReserveSeat and ReleaseSeat,
  // which refresh it themselves.
  state_.UpdateSeatsDMS();
  using E = std::pair<std::uint32_t, std::int64_t>;
  EXPECT_THAT(Entries(state_.SeatsDMS()), ElementsAre(E{115, 0}, E{116, 0}));
  std::vector<std::shared_ptr<ConnectedPeer>> open;
  for (int i = 0; i < 3; ++i) open.push_back(Seated(0, {116}));
  // The open remainder is full; the score-50 block still takes 115.
  EXPECT_THAT(Entries(state_.SeatsDMS()), ElementsAre(E{115, 50}, E{116, 100}));
  const auto b1 = Seated(50, {115});
  const auto b2 = Seated(50, {115});
  EXPECT_THAT(Entries(state_.SeatsDMS()), ElementsAre(E{115, 100}, E{116, 100}));
  std::vector<std::shared_ptr<ConnectedPeer>> top;
  // These take the last five seats. A domain with no free seat gets no entry at all, rather than
  // one with a high score.
  for (int i = 0; i < 5; ++i) top.push_back(Seated(100, {116}));
  EXPECT_THAT(state_.SeatsDMS(), IsEmpty());
  EXPECT_THAT(Entries(state_.CalculateLowestAvailableSeatScore()), IsEmpty());

  // b1 frees a seat in the 115-only block, so 115 is announced at 50 while 116 still has no entry.
  EXPECT_TRUE(state_.ReleaseSeat(b1));
  EXPECT_THAT(Entries(state_.SeatsDMS()), ElementsAre(E{115, 50}));
  EXPECT_TRUE(state_.ReleaseSeat(open[0]));
  EXPECT_THAT(Entries(state_.SeatsDMS()), ElementsAre(E{115, 0}, E{116, 0}));
  EXPECT_FALSE(state_.ReleaseSeat(open[0]));
  EXPECT_THAT(state_.SeatsTaken(), ElementsAre(5u, 1u, 2u));
}

TEST_F(MeshStateSeats, OnlyTheRecordThatHoldsASeatGivesItBack) {
  EXPECT_FALSE(state_.ReleaseSeat(Requester(0, {115})));
  const auto seated = Seated(0, {115});
  // An older record of the same peer, naming the same reservation, does
  // not take the newer record's seat away.
  auto stale = std::make_shared<ConnectedPeer>(seated->peerID);
  // Peer ID and block now match the seated record, so only the identity of the record object can
  // tell the two apart.
  stale->reservationAllocation = seated->reservationAllocation;
  EXPECT_FALSE(state_.ReleaseSeat(stale));
  EXPECT_THAT(state_.SeatsTaken(), ElementsAre(0u, 0u, 1u));
  EXPECT_TRUE(state_.ReleaseSeat(seated));
}

class MeshStatePorts : public ::testing::Test {
 protected:
  State state_{Settings(4, {}), {}};

  // The number is chosen against the peer tables, so tablesLock is held for the call.
  std::uint16_t Next() {
    std::lock_guard lock(state_.tablesLock);
    return state_.NextDynamicPortIDLocked();
  }
  void Hold(PeerTable& table, std::uint16_t port) {
    auto record = Requester(0, {115});
    record->localPortNumber = port;
    table.emplace(record->peerID, record);
  }
};

TEST_F(MeshStatePorts, NumbersCycleFrom1001To9999) {
  EXPECT_EQ(Next(), 1001);
  EXPECT_EQ(Next(), 1002);
  // Two numbers are out already, and 8996 more bring the count to 8998, ending at 9998.
  for (int i = 3; i < 8999; ++i) Next();
  EXPECT_EQ(Next(), 9999);  // the 8999th
  EXPECT_EQ(Next(), 1001);
}

TEST_F(MeshStatePorts, NumbersHeldByLiveRecordsArePassedOver) {
  Hold(state_.clientPeers, 1002);
  Hold(state_.serverPeers, 1003);
  EXPECT_EQ(Next(), 1001);
  EXPECT_EQ(Next(), 1004);
  // After a wrap, a long-lived feed keeps its number to itself.
  for (int i = 0; i < 8995; ++i) Next();
  // The loop used up 1005 to 9999, so counting restarts at 1001. With 1001 to 1003 held across
  // both tables, 1004 is the next free one; it was handed out before, but no record holds it.
  Hold(state_.clientPeers, 1001);
  EXPECT_EQ(Next(), 1004);
}

}  // namespace
}  // namespace velkarin::mesh::state_test
