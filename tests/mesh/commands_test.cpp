// The mesh's show commands, byte for byte, from a fixture state, reached
// through the command registry as the SSH command line and the HTTP show
// path reach them.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/printf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/commands/command_registry.h"
#include "mesh/commands.h"
#include "mesh/scores.h"
#include "mesh/state.h"
#include "p2p/memory_host.h"
#include "feed_support.h"
#include "mesh_support.h"

namespace velkarin::mesh::commands_test {
namespace {

using mesh::testing::Quality;
using ::testing::ElementsAre;

// The same IDs at every run, so listings in peer-ID order are fixed.
p2p::PrivateKey FixedKey(std::uint8_t n) {
  // The raw bytes are a secp256k1 scalar, most significant byte first, so n = 5 is the scalar 5.
  // Zero is no valid private key on that curve, and the dereference below relies on a valid key,
  // so n starts at 1.
  std::vector<std::uint8_t> raw(32, 0);
  raw[31] = n;
  return *p2p::PrivateKey::FromRaw(p2p::KeyType::kSecp256k1, raw);
}
// The ID derives from the public key, so peer-ID order does not follow n: the capacity listing
// expects 5, 7, 6.
p2p::PeerId FixedPeer(std::uint8_t n) { return p2p::PeerId::FromPublicKey(FixedKey(n).public_key()); }

// The text has to parse as a multiaddr, since the result is dereferenced at once.
p2p::Multiaddr Address(const char* text) { return *p2p::Multiaddr::FromText(text); }

// The state, the scores and the commands exist only after Registry() has run; Record and Show
// depend on it. Peer numbers stand for fixed keys, and 1 is the host under test.
class MeshCommands : public ::testing::Test {
 protected:
  MeshCommands() {
    config_.domains = {115, 116};
    // The two seat counts differ so that a listing that swapped the directions would fail: 3 are
    // upstream seats to fill, 4 are downstream seats to offer.
    config_.seats_to_fill = 3;
    config_.seats_to_offer = 4;
  }

  // Builds the state from config_, so a test changes the configuration before this call. Call it
  // once per test: a second call would destroy the State and ScoreStore that the commands
  // registered by the first one look at. The default capability gives our own distance, 2500 / 100
  // = 25, which the seats listing expects.
  core::CommandRegistry& Registry(std::vector<std::string> capabilities = {"hqosc-2500"}) {
    state_ = std::make_unique<State>(config_, ptp::ClockIDField{});
    // Zero primaries are reported, and the text callback drops what it is given.
    ScoreEnvironment env{[] { return 0; }, [] { return false; }, [](std::string_view) {}};
    scores_ = std::make_unique<ScoreStore>(*state_, capabilities, std::move(env));
    {
      // The server table is read under tablesLock, the lock Record takes to insert; the block
      // releases it before the commands are registered.
      std::lock_guard tables(state_->tablesLock);
      scores_->CalculateServerPeerMinMaxAverageRootDistanceValues();
    }
    // The commands look at the live state, so records added after this call still show up in later
    // answers. That lets tests register first and fill the tables afterwards.
    RegisterCliCommands(registry_, MeshView{*state_, *scores_, *host_});
    return registry_;
  }
  // Adds a feed to one of the tables of *state_ and returns the record the table shares, so a test
  // can go on setting its fields and see them listed. Use a different n for each record in a
  // table: emplace keeps an existing entry, and the returned record would then not be the listed
  // one.
  std::shared_ptr<ConnectedPeer> Record(PeerTable& table, std::uint8_t n, platform::IPAddress addr,
                                        tessarin::UpstreamQuality quality, bool monitor_only) {
    auto record = std::make_shared<ConnectedPeer>(FixedPeer(n));
    record->addr = addr;
    record->upstreamQuality = std::move(quality);
    record->monitorOnly = monitor_only;
    std::lock_guard tables(state_->tablesLock);
    table.emplace(record->peerID, record);
    return record;
  }
  std::string Show(const std::string& line) { return registry_.processCmd(line, nullptr); }

  core::TessarinConfig config_;
  p2p::testing::MemoryNetwork network_;
  // Created from network_, which therefore has to be declared before it.
  std::shared_ptr<p2p::testing::MemoryHost> host_ = network_.NewHost(FixedKey(1));
  // Declared before scores_, which is built on *state_, so that the scores are destroyed first.
  std::unique_ptr<State> state_;
  std::unique_ptr<ScoreStore> scores_;
  core::CommandRegistry registry_;
};

TEST_F(MeshCommands, SixEntriesInTheirListingOrder) {
  Registry();
  // ElementsAre also fails on a missing, an additional or a reordered command.
  EXPECT_THAT(registry_.CommandLines(),
              ElementsAre("show tessarin clients", "show tessarin servers", "show tessarin seats",
                          "show tessarin capacity", "show tessarin network", "show tessarin reservations"));
  // The status server's show path reaches the same answers.
  EXPECT_EQ(registry_.ProcessShowCommand("show tessarin seats", nullptr), Show("show tessarin seats"));
}

TEST_F(MeshCommands, NoFeedsAnswerTheHeaderAndNoPeersFound) {
  Registry();
  // The header is printed even when there are no rows, and its padding and its mix of \n and \r
  // are part of the comparison.
  EXPECT_EQ(Show("show tessarin servers"),
            "\n\rAddress          Remote Root Distance  Local Error Of Source  Active  Capabilities                  \n\n"
            "No peers found\n");
  EXPECT_EQ(Show("show tessarin clients"),
            "\n\rAddress          Remote Root Distance  Reputation Score  Active  Capabilities                  \n\n"
            "No peers found\n");
  EXPECT_EQ(Show("show tessarin capacity"),
            std::string("\n\r") +
                "Address          Root Distance  Seats Available  Peer ID                                                  "
                "Capabilities                    Blacklisted         \n\n" +
                "No capacity peers found\n");
  EXPECT_EQ(Show("show tessarin network"),
            std::string("\n\r") + "Address          Status           Peer ID                                                \n\n" +
                "No network peers found\n");
}

// Default seats and no reservations: 3 to fill, 4 to offer, and one open
// reservation holding them all.
TEST_F(MeshCommands, DefaultSeatsAndNoReservations) {
  Registry();
  const auto seats = Show("show tessarin seats");
  EXPECT_THAT(seats, ::testing::HasSubstr("Unfilled client seats: 3\n\r"));
  EXPECT_THAT(seats, ::testing::HasSubstr("Unfilled server seats: 4\n\r"));
  // With nothing configured, the open reservation takes all 4 offered seats, and an empty one
  // prints neither a domain line nor a list of peer IPs.
  EXPECT_EQ(Show("show tessarin reservations"),
            "\n\r-- Reservation 0 --\n\rMinimum preference score: 0\n\rSeats total: 4\n\rSeats occupied: 0\n\r\n\r");
}

// Adds a populated mesh: 2 and 3 feed us, 4 is fed by us, 5, 6 and 7 only announce seats, and 8 is
// a connected host.
class MeshCommandsListings : public MeshCommands {
 protected:
  // Returns void because ASSERT_TRUE returns from the function on failure. A test calls this in
  // place of Registry(), which it runs itself.
  void Fill() {
    // Set before Registry() builds the state. The entry asks for a preference score of 50 and
    // takes 50% of the seats, here 2 of 4.
    config_.reservations = {"50:50%:115,116"};
    Registry();
    // A capability with an empty value is listed by its name alone, so this one reads
    // "utcsource:indirect, gnss".
    auto server = Record(state_->serverPeers, 2, platform::IPAddress::V4(10, 0, 0, 9),
                         Quality(12, {{"utcsource", "indirect"}, {"gnss", ""}}), false);
    server->ptpClient = std::make_shared<mesh::testing::RecordedPort>();  // error of source 40
    // This record has no port, so its error of source is listed as 1000000000; its distance of
    // 30.5 is shown as 30, and being monitor-only it gets no star.
    Record(state_->serverPeers, 3, platform::IPAddress::V4(10, 0, 0, 10), Quality(30.5f), true);
    auto client = Record(state_->clientPeers, 4, platform::IPAddress::V4(10, 0, 0, 20), Quality(0), false);
    client->reputationScore = 0.5f;
    client->preferenceScore = 60;
    client->domain = {115};
    // The scores and the domain are set before the seat is requested. A preference of 60 meets the
    // minimum of 50, so the client occupies a seat of reservation 0.
    EXPECT_TRUE(state_->ReserveSeat(client));

    const std::vector<p2p::Multiaddr> two = {Address("/ip4/10.0.0.7/tcp/4001"), Address("/ip4/10.0.0.8/tcp/4001")};
    host_->Peers().AddAddresses(FixedPeer(5), two, p2p::kPermanentAddressTtl);
    const std::vector<p2p::Multiaddr> named = {Address("/dns4/peer.test/tcp/4001")};
    host_->Peers().AddAddresses(FixedPeer(7), named, p2p::kPermanentAddressTtl);
    Announce(5, Quality(10, {{"utcsource", "direct"}}), 2, 10);
    // Peer 6 gets no address in the peer store, hence "<no ip>" in the capacity listing. A float
    // holds 1e9 exactly, so it prints as 1000000000.
    Announce(6, Quality(1e9f), 0, 0);
    Announce(7, Quality(20, {{"hqosc", "25"}}), 1, 0);
    ASSERT_TRUE(host_->Connect({other_->Id(), other_->ListenAddresses()}, {}).ok());
  }
  // Writes the entry for peer n, creating it if needed; a repeated call overwrites it. The
  // foreign-seat table is guarded by lock, not by the tablesLock that Record uses. A nonzero
  // blacklisted is the number of periods shown after "Yes: for".
  void Announce(std::uint8_t n, tessarin::UpstreamQuality quality, std::int64_t seats, int blacklisted) {
    std::lock_guard lock(state_->lock);
    auto& entry = state_->foreignSeats[FixedPeer(n)];
    *entry.announceMessage.mutable_upstreamquality() = std::move(quality);
    entry.announceMessage.set_seatsavailable(seats);
    entry.blacklisted = blacklisted;
  }

  std::shared_ptr<p2p::testing::MemoryHost> other_ = network_.NewHost(FixedKey(8));
};

std::string Id(std::uint8_t n) { return FixedPeer(n).ToText(); }

// Upstreams with the error of source read from the port, downstreams with
// their reputation; active feeds starred; in peer-ID order.
TEST_F(MeshCommandsListings, FeedTables) {
  Fill();
  EXPECT_EQ(Show("show tessarin servers"),
            std::string("\n\r") +
                "Address          Remote Root Distance  Local Error Of Source  Active  Capabilities                  \n" +
                "\n" +
                "10.0.0.9         12                    40                        *    utcsource:indirect, gnss      \n" +
                "10.0.0.10        30                    1000000000                     <none>                        \n");
  EXPECT_EQ(Show("show tessarin clients"),
            std::string("\n\r") +
                "Address          Remote Root Distance  Reputation Score  Active  Capabilities                  \n" +
                "\n" +
                "10.0.0.20        0                     0.500000             *    <none>                        \n");
}

// A downstream's reputation comes off the wire: one that is not a number
// reads as Go spells it, as the distance columns beside it do.
TEST_F(MeshCommandsListings, ReputationWithoutDigitsIsSpelledAsTheDistancesAre) {
  // Only the one client recorded below is wanted, so this test does not use Fill.
  Registry();
  const struct {
    float reputation;
    const char* text;
  } cases[] = {{std::numeric_limits<float>::quiet_NaN(), "NaN"},
               {std::numeric_limits<float>::infinity(), "+Inf"},
               {-std::numeric_limits<float>::infinity(), "-Inf"}};
  auto client = Record(state_->clientPeers, 4, platform::IPAddress::V4(10, 0, 0, 20), Quality(0), false);
  for (const auto& c : cases) {
    // The table shares this record, so the next Show reads the new value without another insert.
    client->reputationScore = c.reputation;
    // The text is padded to 16 characters, the width of the "Reputation Score" heading, so the
    // star stays in its column whatever the spelling.
    EXPECT_EQ(Show("show tessarin clients"),
              std::string("\n\r") +
                  "Address          Remote Root Distance  Reputation Score  Active  Capabilities                  \n" +
                  "\n" + fmt::sprintf("10.0.0.20        0                     %-16s     *    <none>                        \n", c.text));
  }
}

TEST_F(MeshCommandsListings, SeatCounts) {
  Fill();
  // Both upstreams count, the monitor-only one included: 3 - 2 = 1 seat is left to fill. One
  // client holds a seat, so 4 - 1 = 3 are left to offer.
  EXPECT_EQ(Show("show tessarin seats"),
            std::string("\n\r") +
                "My ID is: " + Id(1) + "\n\r" +
                "My RootDistance is: 25\n\r\n\r" +
                "Time sent from other peers to this peer:\n\r" +
                "Current server peer(s): 2\n\r" +
                "Unfilled client seats: 1\n\r" +
                "Max seats: 3\n\r\n\r" +
                "Time sent from this peer to other peers:\n\r" +
                "Current client peer(s): 1\n\r" +
                "Unfilled server seats: 3\n\r" +
                "Max seats: 4\n\r");
}

// Announcers in peer-ID order: the first address the peer store holds (a
// first address without an IP leaves the column out), blacklisting.
TEST_F(MeshCommandsListings, Capacity) {
  Fill();
  EXPECT_EQ(Show("show tessarin capacity"),
            std::string("\n\r") +
                "Address          Root Distance  Seats Available  Peer ID                                                  Capabilities                    Blacklisted         \n" +
                "\n" +
                "10.0.0.7         10             2                " + Id(5) + "    utcsource:direct                Yes: for 10 periods \n\r" +
                "20             1                " + Id(7) + "    hqosc:25                        No                  \n\r" +
                "<no ip>          1000000000     0                " + Id(6) + "    <none>                          No                  \n\r");
}

TEST_F(MeshCommandsListings, Network) {
  Fill();
  // Peer 6, for which Fill stores no address, is not listed, and neither is the host itself. Peer
  // 7 has only a DNS name, so its row starts at the status.
  EXPECT_EQ(Show("show tessarin network"),
            std::string("\n\r") +
                "Address          Status           Peer ID                                                \n" +
                "\n" +
                "10.0.0.3         Connected        " + Id(8) + "  \r\n" +
                "10.0.0.7         NotConnected     " + Id(5) + "  \r\n" +
                "NotConnected     " + Id(7) + "  \r\n");
}

TEST_F(MeshCommandsListings, Reservations) {
  Fill();
  // The 4 offered seats split into 2 for the configured reservation and the remaining 2 for an
  // open one with minimum 0. Peer IPs are printed only where a seat is occupied.
  EXPECT_EQ(Show("show tessarin reservations"),
            std::string("\n\r") +
                "-- Reservation 0 --\n\r" +
                "Minimum preference score: 50\n\r" +
                "Seats total: 2\n\r" +
                "Seats occupied: 1\n\r" +
                "Domains allowed: 115\n\r" +
                "Peer IPs :\n\r" +
                "- 10.0.0.20\n\r\n\r" +
                "-- Reservation 1 --\n\r" +
                "Minimum preference score: 0\n\r" +
                "Seats total: 2\n\r" +
                "Seats occupied: 0\n\r\n\r");
}

}  // namespace
}  // namespace velkarin::mesh::commands_test
