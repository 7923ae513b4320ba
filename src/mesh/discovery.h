#pragma once
// Discovery: gathers peer addresses from mDNS on the local network and,
// optionally, from a Kademlia DHT, dials peers while fewer than the wanted
// number are connected, announces this node's free seats every 10 s and
// files the announcements of others in the foreign-seat table.
//
// Every task ends when the agent's done fires or the discovery is
// destroyed. A failure to start mDNS or the DHT ends the process.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/stop_any.h"
#include "base/time.h"
#include "base/time_base.h"
#include "base/timer_service.h"
#include "core/logging/logger.h"
#include "mesh/announcements.h"
#include "mesh/foreign_seats.h"
#include "mesh/node.h"
#include "mesh/scores.h"
#include "mesh/state.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/host/host.h"
#include "p2p/kad/kad_dht.h"
#include "p2p/mdns/mdns_service.h"

namespace velkarin::mesh {

// The mDNS service name and the DHT rendezvous name.
inline constexpr std::string_view kDiscoveryName = "velkarin";
inline constexpr base::Duration kAnnounceInterval = 10 * base::kSecond;
inline constexpr base::Duration kDhtInterval = 5 * base::kSecond;
inline constexpr std::size_t kPeerQueueCapacity = 100;

// How many connected peers discovery keeps at least, unless configured.
inline constexpr std::int64_t kDefaultDesiredConnectedness = 20;

struct DiscoverySettings {
  bool mdns = true;
  bool dht = false;
  std::vector<std::string> dhtSeedList;
  // How long discovered addresses stay in the peer store; the largest
  // duration keeps them for good.
  base::Duration nodeTTL = base::Duration::max();
  // Discovered peers are dialled while fewer than this are connected.
  std::int64_t desiredConnectedness = kDefaultDesiredConnectedness;
  bool debug = false;
  // Where mDNS runs; its service name is always "velkarin".
  p2p::mdns::MdnsOptions mdnsOptions{};
  p2p::mdns::MdnsEnvironment mdnsEnvironment{};
};

// The seed texts as multiaddresses; each one that does not parse is
// logged as "Problem creating DHT seed multiaddr: <error>" and dropped.
std::vector<p2p::Multiaddr> ParseDHTSeeds(const std::vector<std::string>& texts, const core::Logger& logger);

// The peer store's time-to-live for a duration: whole seconds, rounded
// up; the largest duration is kept for good.
p2p::AddressTtl AddressTtlOf(base::Duration ttl);

class NodeDiscovery {
 public:
  // Starts mDNS and the DHT as the settings say, fixes the first list of
  // per-domain minimum scores and the first order.
  NodeDiscovery(Node& node, std::stop_token done, State& state, ScoreStore& scores,
                CapacityAnnouncementProtocol& announcements, base::TimeBase& time, base::TimerService& timers,
                DiscoverySettings settings);
  ~NodeDiscovery();
  NodeDiscovery(const NodeDiscovery&) = delete;
  NodeDiscovery& operator=(const NodeDiscovery&) = delete;

  // Starts the peer dialler, the announcement sender and the receiver.
  void Start();

  base::Result<Pair> GetBestServerAvailable(bool any_capability) { return seats_->GetBestServerAvailable(any_capability); }
  void BlacklistPeer(const p2p::PeerId& peer) { seats_->BlacklistPeer(peer); }
  void CalculateRootDistanceOrder() { seats_->CalculateRootDistanceOrder(); }
  PairList RootDistanceOrder() const { return seats_->RootDistanceOrder(); }

  // The mDNS notifier: hands the peer to the dialler and waits until it is
  // taken (or stop or done fires).
  void HandlePeerFound(const p2p::PeerInfo& peer, std::stop_token stop);

 private:
  void runMDNS();
  void runDHT();
  void SeedLoop(const std::vector<p2p::Multiaddr>& seeds, std::stop_token stop);
  void AdvertiseLoop(std::stop_token stop);
  void FindLoop(std::stop_token stop);
  void DialLoop(std::stop_token stop);
  void Dial(const p2p::PeerInfo& peer, std::stop_token stop);
  void SendLoop(std::stop_token stop);
  void Announce();
  void ReceiveLoop(std::stop_token stop);
  template <class Loop>
  void Run(Loop loop);

  Node& node_;
  State& state_;
  ScoreStore& scores_;
  CapacityAnnouncementProtocol& announcements_;
  base::TimeBase& time_;
  const DiscoverySettings settings_;
  base::StopAny stop_;  // done, or destruction
  core::Logger logger_{"Tessarin/NodeDiscovery"};
  base::Channel<p2p::PeerInfo> peerQueue_;
  std::shared_ptr<ForeignSeatTable> seats_;
  std::unique_ptr<p2p::mdns::MdnsService> mdns_;
  std::unique_ptr<p2p::kad::KadDht> dht_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velkarin::mesh
