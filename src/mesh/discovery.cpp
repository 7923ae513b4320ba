/*
 * Finds peers, dials them and exchanges seat announcements, each job in a task of its own. The
 * constructor already starts the sources, mDNS and the DHT, which feed peerQueue_; Start adds the
 * dialler that empties it, along with the loops that send announcements and file received ones in
 * the foreign-seat table. The DHT side also redials its seeds and advertises this node until a
 * peer takes the record. All the loops watch stop_, which joins the agent's done with the
 * destructor's own request.
 */
#include "mesh/discovery.h"

#include <fmt/format.h>

#include "base/ticker.h"

namespace velkarin::mesh {

std::vector<p2p::Multiaddr> ParseDHTSeeds(const std::vector<std::string>& texts, const core::Logger& logger) {
  std::vector<p2p::Multiaddr> seeds;
  for (const auto& text : texts) {
    auto address = p2p::Multiaddr::FromText(text);
    if (!address.ok()) {
      logger.Error("Problem creating DHT seed multiaddr: " + address.error());
      continue;
    }
    seeds.push_back(std::move(*address));
  }
  return seeds;
}

// The largest duration is tested first, or it would be rounded to seconds like the rest instead of
// becoming the permanent value. Otherwise 1500 ms gives 2 s, and zero or a negative duration gives
// zero.
p2p::AddressTtl AddressTtlOf(base::Duration ttl) {
  if (ttl == base::Duration::max()) return p2p::kPermanentAddressTtl;
  if (ttl <= base::Duration::zero()) return p2p::AddressTtl::zero();
  return std::chrono::ceil<p2p::AddressTtl>(ttl);
}

NodeDiscovery::NodeDiscovery(Node& node, std::stop_token done, State& state, ScoreStore& scores,
                             CapacityAnnouncementProtocol& announcements, base::TimeBase& time,
                             base::TimerService& timers, DiscoverySettings settings)
    : node_(node),
      state_(state),
      scores_(scores),
      announcements_(announcements),
      time_(time),
      settings_(std::move(settings)),
      stop_{done},
      // The mDNS notifier hands each peer over and waits; without mDNS
      // the DHT's finds queue up.
      peerQueue_(settings_.mdns ? 0 : kPeerQueueCapacity),
      seats_(ForeignSeatTable::Make(state, timers)) {
  // The sources start only here, after peerQueue_ and seats_ exist. No dialler runs before Start,
  // so with mDNS on (capacity 0) a found peer waits until then, while the DHT alone can queue 100.
  // With both on the capacity is 0 as well.
  if (settings_.mdns) runMDNS();
  if (settings_.dht) runDHT();
  state_.UpdateSeatsDMS();
  seats_->CalculateRootDistanceOrder();
}

// The order matters. The tasks listen to stop_ alone, so without the request first, joining them
// in clear() would never return. They must be gone before dht_ is reset, as the advertise and find
// loops call into it.
NodeDiscovery::~NodeDiscovery() {
  stop_.RequestStop();
  tasks_.clear();
  mdns_.reset();
  dht_.reset();
}

template <class Loop>
void NodeDiscovery::Run(Loop loop) {
  // The lambda takes no stop token of its own, so a stop request on the jthread does not reach the
  // loop; it ends through the token of stop_ captured here.
  tasks_.emplace_back([this, loop, stop = stop_.Token()] { (this->*loop)(stop); });
}

void NodeDiscovery::Start() {
  Run(&NodeDiscovery::DialLoop);
  Run(&NodeDiscovery::SendLoop);
  Run(&NodeDiscovery::ReceiveLoop);
}

void NodeDiscovery::HandlePeerFound(const p2p::PeerInfo& peer, std::stop_token stop) {
  // Waits on both tokens, so that neither the notifier's stop nor the end of the discovery leaves
  // the caller stuck on a peer nobody takes.
  base::StopAny either{stop, stop_.Token()};
  (void)peerQueue_.Send(peer, either.Token());
}

void NodeDiscovery::runMDNS() {
  auto options = settings_.mdnsOptions;
  options.service = std::string(kDiscoveryName);
  auto& host = node_.GetHost();
  mdns_ = std::make_unique<p2p::mdns::MdnsService>(
      host.Id(), [&host] { return host.ListenAddresses(); }, std::move(options),
      [this](const p2p::PeerInfo& peer, std::stop_token stop) { HandlePeerFound(peer, stop); },
      settings_.mdnsEnvironment);
  if (const auto started = mdns_->Start(); !started.ok()) logger_.Critical(started.error());
}

void NodeDiscovery::runDHT() {
  // With seeds to lean on the node only asks; without any it serves too.
  const auto mode = settings_.dhtSeedList.empty() ? p2p::kad::KadDht::Mode::kServer : p2p::kad::KadDht::Mode::kClient;
  p2p::kad::KadDht::Options options;
  options.mode = mode;
  dht_ = std::make_unique<p2p::kad::KadDht>(node_.GetHost(), time_, std::move(options));
  if (const auto booted = dht_->Bootstrap(stop_.Token()); !booted.ok()) logger_.Critical(booted.error());
  // The seeds are parsed once, before the task starts, and the task owns its copy; bad texts are
  // thus logged a single time and not at every tick.
  tasks_.emplace_back([this, seeds = ParseDHTSeeds(settings_.dhtSeedList, logger_), stop = stop_.Token()] {
    SeedLoop(seeds, stop);
  });
  Run(&NodeDiscovery::AdvertiseLoop);
  Run(&NodeDiscovery::FindLoop);
}

// Seeds are dialled one after the other, each within the host's dial
// deadline; errors are not reported.
void NodeDiscovery::SeedLoop(const std::vector<p2p::Multiaddr>& seeds, std::stop_token stop) {
  auto& host = node_.GetHost();
  base::Ticker ticker(time_, kDhtInterval);
  while (ticker.Next(stop)) {
    for (const auto& seed : seeds) {
      const auto peer = p2p::PeerInfoFromMultiaddr(seed);
      // Connected seeds are passed over at each tick, so a seed is dialled again only after its
      // connection was lost or never made. An address that yields no peer is skipped silently.
      if (!peer.ok() || host.ConnectednessTo(peer->id) == p2p::Connectedness::kConnected) continue;
      (void)host.Connect(*peer, stop);
      if (stop.stop_requested()) return;
    }
  }
}

// Once taken by a peer, the DHT announces the record again itself; until
// then every DHT interval tries anew (no peer may be known yet).
void NodeDiscovery::AdvertiseLoop(std::stop_token stop) {
  if (dht_->Advertise(kDiscoveryName, stop).ok()) return;
  base::Ticker ticker(time_, kDhtInterval);
  while (ticker.Next(stop)) {
    if (dht_->Advertise(kDiscoveryName, stop).ok()) return;
  }
}

void NodeDiscovery::FindLoop(std::stop_token stop) {
  base::Ticker ticker(time_, kDhtInterval);
  while (ticker.Next(stop)) {
    auto found = dht_->FindPeers(kDiscoveryName, 0, stop);
    // A failed search is dropped without a log; the next tick searches again.
    if (!found.ok()) continue;
    for (const auto& peer : *found) {
      // Send blocks while the queue is full, so the finds go no faster than the dialler takes
      // them. A refused send ends the whole loop, not just this round.
      if (!peerQueue_.Send(peer, stop)) return;
    }
  }
}

// One task dials the peers one at a time, so a slow connect holds back those behind it.
void NodeDiscovery::DialLoop(std::stop_token stop) {
  while (auto peer = peerQueue_.Receive(stop)) Dial(*peer, stop);
}

void NodeDiscovery::Dial(const p2p::PeerInfo& peer, std::stop_token stop) {
  auto& host = node_.GetHost();
  // The addresses are stored before the limit is checked, so a peer that is not dialled now is
  // still known to the host. With the default of 20, a peer is dialled at 19 connections but not
  // at 20.
  host.Peers().AddAddresses(peer.id, peer.addresses, AddressTtlOf(settings_.nodeTTL));
  if (static_cast<std::int64_t>(host.ConnectedPeers().size()) >= settings_.desiredConnectedness) return;
  if (peer.id == host.Id() || host.ConnectednessTo(peer.id) == p2p::Connectedness::kConnected) return;
  const auto connected = host.Connect(peer, stop);
  if (!settings_.debug) return;
  if (!connected.ok()) {
    logger_.Debug(fmt::format("error connecting to peer {}: {}\n", peer.id.ToText(), connected.error()));
  } else {
    logger_.Debug(fmt::format("connected to peer {}\n", peer.id.ToText()));
  }
}

void NodeDiscovery::SendLoop(std::stop_token stop) {
  base::Ticker ticker(time_, kAnnounceInterval);
  while (ticker.Next(stop)) Announce();
}

// Announces the seats still free; a refusal (no capability, too far from
// a source) is not reported.
void NodeDiscovery::Announce() {
  std::int64_t clients = 0;
  {
    // The lock covers the client count and the hop distance update, which runs even when no seat
    // is free. It is released before the announcement is sent.
    std::lock_guard tables(state_.tablesLock);
    clients = static_cast<std::int64_t>(state_.clientPeers.size());
    scores_.CalculateHopDistance();
  }
  // With 10 seats to offer and 7 clients, 3 are announced; with 10 clients or more the result is
  // zero or negative and nothing is sent.
  const std::int64_t free = state_.config.serverSeatsToOffer - clients;
  if (free > 0) (void)announcements_.SendAnnounce(free);
}

void NodeDiscovery::ReceiveLoop(std::stop_token stop) {
  while (auto announcement = announcements_.Announcements().Receive(stop)) seats_->Receive(*announcement);
}

}  // namespace velkarin::mesh
