// Any set-up bytes from a few peers, through what a node does with them:
// decoding, authentication as the stream's peer's message, and the peer
// handler's handlers on one node's state that lives across inputs. The
// first byte picks the sending peer and how far virtual time moves before
// the message (so dead timers expire between messages); the rest is the
// message. A message that does not authenticate as sent is signed afresh by
// its peer, so the handlers see every decodable content. The tables never
// hold more downstreams than the seats offered, nor a peer both as
// upstream and downstream.
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

#include "../mesh/feed_support.h"
#include "base/timer_service.h"
#include "base/virtual_time_base.h"
#include "fuzz_input.h"
#include "identity_host.h"
#include "mesh/peer_handler.h"
#include "mesh/scores.h"
#include "mesh/state.h"
#include "quiet_log.h"

using namespace velkarin;

namespace {

constexpr int kPeers = 3;

core::TessarinConfig Settings() {
  core::TessarinConfig c;
  c.domains = {115, 116};
  c.seats_to_offer = 2;
  c.concurrent_sources = 1;
  return c;
}

const ptp::ClockIDField kClock{{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x0A}};

// One node's handler with its state, on virtual time, and the peers that
// send to it. Made once: the state carries over from input to input.
struct Fixture {
  Fixture() {
    state.config.srcaddr = "192.0.2.10";
    state.config.iface = "eth0";
    for (int i = 0; i < kPeers; ++i) {
      peer_hosts.push_back(std::make_unique<fuzz::IdentityHost>(static_cast<std::uint8_t>(0x31 + i)));
      peers.push_back(std::make_unique<mesh::Node>(*peer_hosts.back(), time, timers));
    }
    mesh::PeerHandlerParts parts{engine, &scores, mesh::MakeFeedSettings(Settings(), "fuzzed"), &time, &timers};
    handler = mesh::NewPeerHandler(node, state, queue, done.get_token(), std::move(parts));
    handler->Start();
  }

  base::VirtualTimeBase time;
  base::TimerService timers{time};
  fuzz::IdentityHost host{0x42};
  mesh::Node node{host, time, timers};
  mesh::State state{Settings(), kClock};
  mesh::ScoreStore scores{state, {"utcsource-direct"},
                          mesh::ScoreEnvironment{[] { return 1; }, [] { return false; }, [](std::string_view) {}}};
  std::shared_ptr<mesh::testing::RecordingEngine> engine = std::make_shared<mesh::testing::RecordingEngine>(kClock);
  mesh::PeerQueue queue{0};
  std::stop_source done;
  std::vector<std::unique_ptr<fuzz::IdentityHost>> peer_hosts;
  std::vector<std::unique_ptr<mesh::Node>> peers;
  std::unique_ptr<mesh::PeerHandler> handler;
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

// The message as its peer would have signed it.
void SignAs(const mesh::Node& sender, const p2p::Host& host, tessarin::PTPSetupPeerMessage& message) {
  auto* header = message.mutable_messagedata();
  header->set_nodeid(host.Id().ToText());
  const auto key = host.Key().public_key().Encode();
  header->set_nodepubkey(std::string(key.begin(), key.end()));
  header->clear_sign();
  const auto signature = sender.signProtoMessage(message);
  if (!signature.ok()) std::abort();
  header->set_sign(*signature);
}

void CheckTables(Fixture& f) {
  if (f.handler->NumberOfClients() > static_cast<std::size_t>(Settings().seats_to_offer)) std::abort();
  std::lock_guard tables(f.state.tablesLock);
  for (const auto& [peer, record] : f.state.clientPeers) {
    if (f.state.serverPeers.count(peer) != 0) std::abort();
  }
}

}  // namespace

VELKARIN_FUZZ_TARGET(mesh_handlers) {
  fuzz::QuietLog();
  if (size == 0 || size > (1 << 16)) return 0;
  auto& f = TheFixture();
  const std::uint8_t pick = data[0];
  const int who = pick % kPeers;
  f.time.Advance((pick >> 2) * base::kSecond);

  mesh::PeerMessage m;
  if (!m.message.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  const auto& sender_host = *f.peer_hosts[who];
  if (!mesh::Authenticate(f.node, m.message, sender_host.Id())) {
    SignAs(*f.peers[who], sender_host, m.message);
    if (!mesh::Authenticate(f.node, m.message, sender_host.Id())) std::abort();
  }
  m.remote_ip = platform::IPAddress::Parse(fmt::format("192.0.2.{}", 20 + who));
  // The hand-off returns once the event task has taken the message; the
  // next one waits until this one is handled.
  if (!f.queue.Send(std::move(m), f.done.get_token())) std::abort();
  CheckTables(f);
  return 0;
}
