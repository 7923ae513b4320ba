#pragma once
// The peer store of a host: addresses with their time-to-live on the time
// base given, protocols and public keys. Safe to use from any task.
#include <map>
#include <mutex>

#include "base/time_base.h"
#include "p2p/host/host.h"

namespace velkarin::p2p {

class BasicPeerStore final : public PeerStore {
 public:
  explicit BasicPeerStore(base::TimeBase& time) : time_(time) {}

  void AddAddresses(const PeerId& peer, std::span<const Multiaddr> addresses, AddressTtl ttl) override;
  std::vector<Multiaddr> Addresses(const PeerId& peer) const override;
  std::vector<PeerId> Peers() const override;
  void SetProtocols(const PeerId& peer, std::vector<std::string> protocols) override;
  std::vector<std::string> Protocols(const PeerId& peer) const override;
  void SetPublicKey(const PeerId& peer, const PublicKey& key) override;
  std::optional<PublicKey> GetPublicKey(const PeerId& peer) const override;

  // Sets the time-to-live of every address of peer (a connection ending
  // turns its permanent ones into recently connected ones).
  void UpdateTtl(const PeerId& peer, AddressTtl ttl);
  // Forgets the peers with neither a live address nor a key.
  void Prune();

 private:
  struct Address {
    Multiaddr address;
    base::Duration expires;  // monotonic; max for permanent
  };
  struct Record {
    std::vector<Address> addresses;
    std::vector<std::string> protocols;
    std::optional<PublicKey> key;
  };
  base::Duration ExpiryOf(AddressTtl ttl) const;

  base::TimeBase& time_;
  mutable std::mutex mu_;
  std::map<PeerId, Record> records_;
};

}  // namespace velkarin::p2p
