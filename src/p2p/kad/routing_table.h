#pragma once
// The routing table: the peers known to serve the DHT, in k-buckets by how
// many leading bits their key shares with ours. Keys live in one 256-bit
// space, the SHA-256 of a peer ID's bytes or of a content key, and the
// distance of two keys is their XOR. A full bucket keeps the peers it has:
// long-known peers are the likeliest to stay, and a failed one makes room
// when it is removed. Safe to use from any task.
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "p2p/crypto/peer_id.h"

namespace velkarin::p2p::kad {

inline constexpr std::size_t kBucketSize = 20;  // K

using KadKey = std::array<std::uint8_t, 32>;

KadKey KadKeyOf(ByteView key);
inline KadKey KadKeyOf(const PeerId& peer) { return KadKeyOf(peer.bytes()); }

// Whether a is closer to target than b.
bool Closer(const KadKey& target, const KadKey& a, const KadKey& b);

class RoutingTable {
 public:
  RoutingTable(const PeerId& self, std::size_t bucket_size);

  // True when the peer is in the table now; false for ourselves and when
  // its bucket is full.
  bool Add(const PeerId& peer);
  void Remove(const PeerId& peer);
  bool Contains(const PeerId& peer) const;
  // Up to count peers, closest to target first.
  std::vector<PeerId> Closest(const KadKey& target, std::size_t count) const;
  std::vector<PeerId> Peers() const;
  std::size_t bucket_size() const { return bucket_size_; }

 private:
  struct Entry {
    PeerId id;
    KadKey key;
  };
  std::size_t BucketOf(const KadKey& key) const;

  const PeerId self_;
  const KadKey self_key_;
  const std::size_t bucket_size_;
  mutable std::mutex mu_;
  std::array<std::vector<Entry>, 256> buckets_;
};

}  // namespace velkarin::p2p::kad
