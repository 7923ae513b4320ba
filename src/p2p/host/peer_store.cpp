/*
 * Keeps one record of addresses, protocols and key per peer in a map under a mutex. Expiry is
 * stored as an absolute monotonic time, so reading an address takes only a comparison with the
 * present. Addresses merely hides what has expired; Prune erases it, and until then Peers still
 * lists the peer.
 */
#include "p2p/host/peer_store.h"

#include <algorithm>

namespace velkarin::p2p {

base::Duration BasicPeerStore::ExpiryOf(AddressTtl ttl) const {
  // The permanent value is the largest count of seconds, which would overflow in the cast below to
  // a finer unit, so it is mapped first.
  if (ttl == kPermanentAddressTtl) return base::Duration::max();
  return base::AddSaturated(time_.Monotonic(), std::chrono::duration_cast<base::Duration>(ttl));
}

void BasicPeerStore::AddAddresses(const PeerId& peer, std::span<const Multiaddr> addresses, AddressTtl ttl) {
  const auto expires = ExpiryOf(ttl);
  std::lock_guard lock(mu_);
  auto& list = records_[peer].addresses;
  for (const auto& address : addresses) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Address& a) { return a.address == address; });
    if (it == list.end()) {
      list.push_back({address, expires});
    } else {
      // An address good for another 600 s is not cut short by an add of 120 s, and a permanent one
      // stays permanent.
      it->expires = std::max(it->expires, expires);
    }
  }
}

void BasicPeerStore::UpdateTtl(const PeerId& peer, AddressTtl ttl) {
  const auto expires = ExpiryOf(ttl);
  std::lock_guard lock(mu_);
  auto it = records_.find(peer);
  if (it == records_.end()) return;
  // Overwrites where AddAddresses takes the later time, so this can shorten: a permanent address
  // given 600 s now ends 600 s from now.
  for (auto& a : it->second.addresses) a.expires = expires;
}

std::vector<Multiaddr> BasicPeerStore::Addresses(const PeerId& peer) const {
  const auto now = time_.Monotonic();
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  auto it = records_.find(peer);
  if (it == records_.end()) return out;
  for (const auto& a : it->second.addresses) {
    if (a.expires > now) out.push_back(a.address);
  }
  return out;
}

std::vector<PeerId> BasicPeerStore::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  out.reserve(records_.size());
  for (const auto& [id, record] : records_) out.push_back(id);
  return out;
}

void BasicPeerStore::SetProtocols(const PeerId& peer, std::vector<std::string> protocols) {
  std::lock_guard lock(mu_);
  records_[peer].protocols = std::move(protocols);
}

std::vector<std::string> BasicPeerStore::Protocols(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(peer);
  return it == records_.end() ? std::vector<std::string>{} : it->second.protocols;
}

void BasicPeerStore::SetPublicKey(const PeerId& peer, const PublicKey& key) {
  if (!peer.Matches(key)) return;  // a key is only ever the one its ID names
  std::lock_guard lock(mu_);
  records_[peer].key = key;
}

std::optional<PublicKey> BasicPeerStore::GetPublicKey(const PeerId& peer) const {
  // A key carried in the ID itself needs no record, so this answers even for peers the store has
  // not met.
  if (auto inlined = peer.InlinedKey()) return inlined;
  std::lock_guard lock(mu_);
  auto it = records_.find(peer);
  return it == records_.end() ? std::nullopt : it->second.key;
}

void BasicPeerStore::Prune() {
  const auto now = time_.Monotonic();
  std::lock_guard lock(mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    auto& list = it->second.addresses;
    std::erase_if(list, [&](const Address& a) { return a.expires <= now; });
    // Protocols alone do not keep a record. The erase gives the next iterator, so the loop goes on
    // from a valid one.
    it = list.empty() && !it->second.key ? records_.erase(it) : std::next(it);
  }
}

}  // namespace velkarin::p2p
