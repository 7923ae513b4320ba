// Announcements from anyone on the topic, as the receiver files them, and
// DHT seed texts. Each input is a run of steps: an operation byte, a peer
// index, a length and that many bytes read as an announcement. The
// foreign-seat table then never holds more than 20 announcers while its
// order has any, its order is sorted and names only filed announcers that
// are not blacklisted, and a chosen upstream is one of the order. The
// whole input, read as a seed text, parses to at most one seed that
// parses again from its own text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/timer_service.h"
#include "base/virtual_time_base.h"
#include "fuzz_input.h"
#include "mesh/discovery.h"
#include "mesh/foreign_seats.h"
#include "quiet_log.h"

using namespace velkarin;

namespace {

constexpr std::uint8_t kReceive = 1;
constexpr std::uint8_t kBlacklist = 2;
constexpr std::uint8_t kChoose = 4;
constexpr std::uint8_t kNamedPeer = 8;  // the announcement names one of a few known peers

struct Fixture {
  Fixture() {
    for (int i = 0; i < 24; ++i) {
      peers.push_back(p2p::PeerId::FromPublicKey(
          p2p::PrivateKey::FromRaw(p2p::KeyType::kSecp256k1, p2p::Bytes(32, static_cast<std::uint8_t>(i + 1)))
              ->public_key()));
    }
  }
  static core::TessarinConfig Settings() {
    core::TessarinConfig config;
    config.domains = {115, 116};
    config.seats_to_offer = 4;
    config.preference_score = 50;
    return config;
  }
  base::VirtualTimeBase time;
  base::TimerService timers{time};
  mesh::State state{Settings(), ptp::ClockIDField{}};
  std::vector<p2p::PeerId> peers;
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

std::string TakeBytes(fuzz::Input& input, std::size_t n) {
  std::string bytes;
  while (bytes.size() < n && !input.empty()) bytes.push_back(static_cast<char>(input.Take<std::uint8_t>()));
  return bytes;
}

void CheckTable(mesh::State& state, const mesh::PairList& order, const base::Result<mesh::Pair>& best) {
  std::lock_guard lock(state.lock);
  if (!order.pairs.empty() && state.foreignSeats.size() > mesh::kForeignSeatsLimit) std::abort();
  for (std::size_t i = 1; i < order.Len(); ++i) {
    if (order.Less(i, i - 1)) std::abort();
  }
  bool best_in_order = !best.ok();
  for (const auto& pair : order.pairs) {
    const auto entry = state.foreignSeats.find(pair.Key);
    if (entry == state.foreignSeats.end() || entry->second.blacklisted != 0) std::abort();
    if (best.ok() && best->Key == pair.Key) best_in_order = true;
  }
  if (!best_in_order) std::abort();
}

void CheckSeeds(const std::uint8_t* data, std::size_t size) {
  static const core::Logger logger("Tessarin/NodeDiscovery");
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto seeds = mesh::ParseDHTSeeds({text}, logger);
  if (seeds.size() > 1) std::abort();
  if (!seeds.empty() && !p2p::Multiaddr::FromText(seeds[0].ToText()).ok()) std::abort();
}

}  // namespace

VELKARIN_FUZZ_TARGET(mesh_announce) {
  fuzz::QuietLog();
  if (size > (1 << 16)) return 0;
  auto& fixture = TheFixture();
  auto table = mesh::ForeignSeatTable::Make(fixture.state, fixture.timers);
  fuzz::Input input(data, size);
  while (!input.empty()) {
    const auto op = input.Take<std::uint8_t>();
    const auto& peer = fixture.peers[input.Take<std::uint8_t>() % fixture.peers.size()];
    const auto bytes = TakeBytes(input, input.Take<std::uint8_t>());
    tessarin::PTPSetupCapacityAnnounceMessage announcement;
    if (!announcement.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) continue;
    if (op & kNamedPeer) announcement.mutable_messagedata()->set_nodeid(peer.ToText());
    if (op & kReceive) table->Receive(announcement);
    if (op & kBlacklist) table->BlacklistPeer(peer);
    const auto best = (op & kChoose) ? table->GetBestServerAvailable((op & 16) != 0)
                                     : base::Result<mesh::Pair>(base::MakeError("not asked"));
    CheckTable(fixture.state, table->RootDistanceOrder(), best);
  }
  CheckSeeds(data, size);
  return 0;
}
