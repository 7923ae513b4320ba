#pragma once
// The server side of the DHT: answers FIND_NODE with the closest peers of
// the routing table (led by the peer whose ID the key is, when known), GET_PROVIDERS with the provider records of the key and
// the closest peers, PING with PING, and stores the records ADD_PROVIDER
// brings when the provider named is the sender itself. Values (PUT_VALUE,
// GET_VALUE) are not kept here.
#include <functional>
#include <optional>
#include <stop_token>

#include "p2p/kad/messages.h"
#include "p2p/kad/provider_store.h"
#include "p2p/kad/routing_table.h"

namespace velkarin::p2p::kad {

class Server {
 public:
  using AddressSource = std::function<std::vector<Multiaddr>()>;

  // own_addresses gives the addresses to announce for ourselves.
  Server(const PeerId& self, AddressSource own_addresses, PeerStore& peers, RoutingTable& table,
         ProviderStore& providers);

  // The answer to sender's request; none for ADD_PROVIDER, which is not
  // answered. Error for a request that is malformed or not served.
  base::Result<std::optional<Message>> Handle(const PeerId& sender, const Message& request);

  // Serves the requests of an inbound stream in turn until the peer ends
  // it. A read or write that takes longer than kStreamTimeout, and any
  // malformed, oversized or unserved request, resets the stream.
  void Serve(Stream& stream, std::stop_token stop);

  // The peer with the addresses we know for it (our own for ourselves).
  PeerInfo InfoOf(const PeerId& peer) const;
  // The records held for key, with the addresses they came with and those
  // known since.
  std::vector<PeerInfo> ProvidersOf(const Bytes& key) const;

 private:
  // True when a request was served, false when the stream ended first.
  base::Result<bool> ServeNext(Stream& stream, std::stop_token stop);
  void AddCloserPeers(Message& answer, const std::string& key, const PeerId& sender) const;
  base::Result<std::optional<Message>> AnswerGetProviders(const PeerId& sender, const Message& request);
  base::Result<std::optional<Message>> TakeProviders(const PeerId& sender, const Message& request);

  const PeerId self_;
  AddressSource own_addresses_;
  PeerStore& peers_;
  RoutingTable& table_;
  ProviderStore& providers_;
};

}  // namespace velkarin::p2p::kad
