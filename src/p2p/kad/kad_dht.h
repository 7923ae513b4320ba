#pragma once
// The Kademlia DHT on a host, and routing discovery on top of it.
//
// In server mode the DHT serves "/ipfs/kad/1.0.0" (and so lists it to its
// peers); in client mode it registers no handler, so others never answer
// through it nor keep it in their routing tables, while it still asks
// them. Only peers whose protocols (from identify) list the DHT protocol
// enter the routing table; one whose request fails leaves it.
//
// Provider records are kept 48 hours; the keys this node provides are
// announced again every 3 hours while the DHT lives. Addresses learnt from
// answers go into the host's peer store for a short while (kTempAddressTtl);
// loopback addresses are neither taken from answers nor announced.
//
//   KadDht dht(host, time, {.mode = KadDht::Mode::kServer});
//   dht.Bootstrap(stop);
//   dht.Advertise("velkarin");
//   auto peers = dht.FindPeers("velkarin", 20, stop);
//
// Calls block their caller (lookups ask alpha peers at a time on the
// DHT's own pool) and end when stop fires. Every stream has a deadline.
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/task_pool.h"
#include "base/time_base.h"
#include "p2p/codec/cid.h"
#include "p2p/host/host.h"
#include "p2p/kad/lookup.h"
#include "p2p/kad/messages.h"
#include "p2p/kad/provider_store.h"
#include "p2p/kad/routing_table.h"
#include "p2p/kad/server.h"

namespace velkarin::p2p::kad {

inline constexpr base::Duration kReprovideInterval = std::chrono::hours(3);

class KadDht final : private HostObserver {
 public:
  enum class Mode { kClient, kServer };
  struct Options {
    Mode mode = Mode::kServer;
    std::vector<PeerInfo> bootstrap_peers;
    // K: the size of a bucket, of an answer and of a lookup's result.
    std::size_t bucket_size = kBucketSize;
  };

  // The host outlives the DHT.
  KadDht(Host& host, base::TimeBase& time, Options options);
  ~KadDht() override;
  KadDht(const KadDht&) = delete;
  KadDht& operator=(const KadDht&) = delete;

  // Connects to the bootstrap peers (those unreachable are passed over) and
  // looks up our own ID, which fills the routing table and makes us known
  // to the peers closest to us. Fails only when stopped first.
  base::Status Bootstrap(std::stop_token stop);

  // The K peers closest to key that answered, closest first.
  base::Result<std::vector<PeerId>> FindClosestPeers(ByteView key, std::stop_token stop);

  // Records us as a provider of cid here and at the K peers closest to it,
  // and again every 3 hours. Error when no peer took the record (ours is
  // kept, served in server mode and announced again all the same).
  base::Status Provide(const Cid& cid, std::stop_token stop = {});
  // Up to limit providers of cid (0: as many as the lookup finds), ours
  // included, with their addresses: the records held here, then those of
  // the peers a lookup asks.
  base::Result<std::vector<PeerInfo>> FindProviders(const Cid& cid, std::size_t limit, std::stop_token stop);

  // Routing discovery: the peers of a namespace are the providers of the
  // CIDv1 (raw, sha2-256) of its UTF-8 bytes.
  base::Status Advertise(std::string_view name_space, std::stop_token stop = {});
  // Up to limit peers advertising name_space, ourselves excluded.
  base::Result<std::vector<PeerInfo>> FindPeers(std::string_view name_space, std::size_t limit,
                                                std::stop_token stop);

  std::vector<PeerId> RoutingTablePeers() const { return shared_->table.Peers(); }

 private:
  // What the stream handler uses: it may run after the DHT has gone.
  struct Shared {
    Shared(Host& host, std::size_t bucket_size, base::TimeBase& time);
    RoutingTable table;
    ProviderStore providers;
    Server server;
  };

  void Connected(const PeerId& peer) override { Consider(peer); }
  void ProtocolsUpdated(const PeerId& peer) override { Consider(peer); }
  // Puts the peer in the routing table or takes it out, by whether it
  // serves the DHT.
  void Consider(const PeerId& peer);

  base::Result<Message> Request(const PeerId& peer, const Message& request, std::stop_token stop);
  base::Result<Answer> Ask(const PeerId& peer, const Message& request, std::stop_token stop);
  std::vector<PeerInfo> Learn(const PeerList& peers);
  base::Result<std::vector<PeerId>> RunLookup(MessageType type, const std::string& key, const OnAnswer& on_answer,
                                              std::stop_token stop);
  std::vector<PeerId> Seeds(const KadKey& target) const;
  std::vector<Multiaddr> AnnouncedAddresses() const;
  base::Status Announce(const Bytes& key, std::stop_token stop);
  void Remember(const Bytes& key);
  void Reprovide(std::stop_token stop);

  Host& host_;
  base::TimeBase& time_;
  const Options options_;
  std::stop_source closing_;
  std::shared_ptr<Shared> shared_;
  base::TaskPool pool_;

  std::mutex mu_;
  std::set<Bytes> provided_;
  std::jthread reprovider_;  // started by the first Provide
};

}  // namespace velkarin::p2p::kad
