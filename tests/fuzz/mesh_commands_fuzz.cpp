// Any bytes as an operator line, through the command dispatch and the
// HTTP show path, to the mesh's six show commands on one fixture mesh:
// upstreams with and without a port instance, a downstream in a
// reservation, announcers and known peers with every kind of first
// address, and the values an announcement may carry that are hard to
// print (not a number, infinities, the largest floats and seat counts,
// capability texts with printf directives and invalid UTF-8). A line
// whose first three words name a mesh command answers exactly what that
// command answers to its own line, whatever words follow; any other line
// answers a hint; the show path answers as the dispatch does, or refuses
// a line that is no show command.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "../mesh/feed_support.h"
#include "core/commands/command_registry.h"
#include "fuzz_input.h"
#include "identity_host.h"
#include "mesh/commands.h"
#include "mesh/scores.h"
#include "mesh/state.h"
#include "quiet_log.h"

using namespace velkarin;

namespace {

constexpr std::array<std::string_view, 6> kCommands = {"clients", "servers", "seats",
                                                       "capacity", "network", "reservations"};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kLargest = std::numeric_limits<float>::max();
const std::string kOddText = "%s%n%d\xff\xfe\x80";

core::TessarinConfig Settings() {
  core::TessarinConfig config;
  config.domains = {115, 116};
  config.seats_to_fill = 3;
  config.seats_to_offer = 4;
  config.reservations = {"50:50%:115,116"};
  return config;
}

p2p::PeerId PeerOf(std::uint8_t seed) { return fuzz::IdentityHost(seed).Id(); }

tessarin::UpstreamQuality QualityOf(float distance, const std::string& type, const std::string& parameters) {
  tessarin::UpstreamQuality quality;
  quality.set_rootdistance(distance);
  auto* capability = quality.add_capabilities();
  capability->set_capabilitytype(type);
  capability->set_parameters(parameters);
  return quality;
}

struct Fixture {
  Fixture() {
    Feeds();
    Announcers();
    RegisterCliCommands(registry, mesh::MeshView{state, scores, host});
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
      answers[i] = registry.processCmd("show tessarin " + std::string(kCommands[i]), nullptr);
    }
  }

  std::shared_ptr<mesh::ConnectedPeer> File(mesh::PeerTable& table, std::uint8_t seed, float distance,
                                            const std::string& type, const std::string& parameters) {
    auto record = std::make_shared<mesh::ConnectedPeer>(PeerOf(seed));
    record->addr = platform::IPAddress::V4(10, 0, 0, seed);
    record->upstreamQuality = QualityOf(distance, type, parameters);
    std::lock_guard tables(state.tablesLock);
    table.emplace(record->peerID, record);
    return record;
  }

  void Feeds() {
    File(state.serverPeers, 2, 12, "utcsource", "indirect")->ptpClient =
        std::make_shared<mesh::testing::RecordedPort>();
    File(state.serverPeers, 3, kNaN, kOddText, kOddText)->monitorOnly = true;
    File(state.serverPeers, 4, -kInf, "", "");
    auto client = File(state.clientPeers, 5, kLargest, "hqosc", "25");
    client->reputationScore = kNaN;
    client->preferenceScore = 60;
    client->domain = {115};
    state.ReserveSeat(client);
    File(state.clientPeers, 6, -0.0f, "gnss", "")->reputationScore = -kInf;
    std::lock_guard tables(state.tablesLock);
    scores.CalculateServerPeerMinMaxAverageRootDistanceValues();
  }

  void Announce(std::uint8_t seed, float distance, std::int64_t seats, int blacklisted,
                const std::string& address) {
    const auto peer = PeerOf(seed);
    if (!address.empty()) {
      const auto parsed = p2p::Multiaddr::FromText(address);
      if (!parsed.ok()) std::abort();
      host.Peers().AddAddresses(peer, std::span(&*parsed, 1), p2p::kPermanentAddressTtl);
    }
    std::lock_guard lock(state.lock);
    auto& entry = state.foreignSeats[peer];
    *entry.announceMessage.mutable_upstreamquality() = QualityOf(distance, kOddText, "");
    entry.announceMessage.set_seatsavailable(seats);
    entry.blacklisted = blacklisted;
  }

  void Announcers() {
    Announce(7, 10, 2, 10, "/ip4/10.0.0.7/tcp/4001");
    Announce(8, kInf, std::numeric_limits<std::int64_t>::min(), 0, "/ip6/2001:db8::8/tcp/4001");
    Announce(9, -kLargest, std::numeric_limits<std::int64_t>::max(), 1, "/dns4/peer.test/tcp/4001");
    Announce(10, kNaN, -1, 0, "");
    Announce(11, std::numeric_limits<float>::denorm_min(), 0, 0, "/ip4/0.0.0.0/udp/0");
  }

  fuzz::IdentityHost host{0x01};
  mesh::State state{Settings(), ptp::ClockIDField{}};
  mesh::ScoreStore scores{state, {"hqosc-2500"},
                          mesh::ScoreEnvironment{[] { return 0; }, [] { return false; }, [](std::string_view) {}}};
  core::CommandRegistry registry;
  std::array<std::string, kCommands.size()> answers;
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

// The mesh command the line's first three words name, if any.
const std::string* NamedAnswer(const Fixture& f, std::string_view line) {
  const auto words = core::SplitWords(line);
  if (words.size() < 3 || words[0] != "show" || words[1] != "tessarin") return nullptr;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (words[2] == kCommands[i]) return &f.answers[i];
  }
  return nullptr;
}

bool IsHint(const std::string& answer) {
  return answer == "Unknown Command" || answer.starts_with("Possible command:\n\n\t") ||
         answer.starts_with("Possible commands:\n\n");
}

}  // namespace

VELKARIN_FUZZ_TARGET(mesh_commands) {
  fuzz::QuietLog();
  if (size > (1 << 12)) return 0;
  auto& f = TheFixture();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto answer = f.registry.processCmd(line, nullptr);
  if (const auto* named = NamedAnswer(f, line)) {
    Check(answer == *named);
  } else {
    Check(IsHint(answer));
  }
  const auto shown = f.registry.ProcessShowCommand(line, nullptr);
  Check(line.size() > 3 && line.starts_with("show") ? shown == answer : shown == "error: not a show command\n");
  (void)f.registry.processSSHTab(line);
  return 0;
}
