/*
 * Sorts peers into 256 buckets by the first bit in which the SHA-256 of their ID differs from
 * ours, and finds those nearest a key by XOR distance. Adding, removing and looking up a peer hash
 * its ID and pick the bucket before taking the mutex, as that needs only constant members; the
 * mutex guards the bucket contents.
 */
#include "p2p/kad/routing_table.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>

namespace velkarin::p2p::kad {

KadKey KadKeyOf(ByteView key) {
  KadKey out{};
  SHA256(key.data(), key.size(), out.data());
  return out;
}

// The first differing byte decides, as with big-endian numbers. Equal distances give false, as
// std::partial_sort needs of its ordering.
bool Closer(const KadKey& target, const KadKey& a, const KadKey& b) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto da = static_cast<std::uint8_t>(a[i] ^ target[i]);
    const auto db = static_cast<std::uint8_t>(b[i] ^ target[i]);
    if (da != db) return da < db;
  }
  return false;
}

RoutingTable::RoutingTable(const PeerId& self, std::size_t bucket_size)
    : self_(self), self_key_(KadKeyOf(self)), bucket_size_(std::max<std::size_t>(bucket_size, 1)) {}

// A key that equals ours in the first byte and gives an XOR of 0x10 in the second shares 8 + 3 =
// 11 leading bits and goes to bucket 11.
std::size_t RoutingTable::BucketOf(const KadKey& key) const {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(key[i] ^ self_key_[i]);
    if (x != 0) return i * 8 + static_cast<std::size_t>(std::countl_zero(x));
  }
  return buckets_.size();  // our own key
}

bool RoutingTable::Add(const PeerId& peer) {
  const KadKey key = KadKeyOf(peer);
  const std::size_t index = BucketOf(key);
  if (index >= buckets_.size()) return false;
  std::lock_guard lock(mu_);
  auto& bucket = buckets_[index];
  // Looked for before the size check, so a peer already held gives true even when its bucket is
  // full.
  if (std::any_of(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; })) return true;
  if (bucket.size() >= bucket_size_) return false;
  bucket.push_back({peer, key});
  return true;
}

void RoutingTable::Remove(const PeerId& peer) {
  const std::size_t index = BucketOf(KadKeyOf(peer));
  if (index >= buckets_.size()) return;
  std::lock_guard lock(mu_);
  std::erase_if(buckets_[index], [&](const Entry& e) { return e.id == peer; });
}

bool RoutingTable::Contains(const PeerId& peer) const {
  const std::size_t index = BucketOf(KadKeyOf(peer));
  if (index >= buckets_.size()) return false;
  std::lock_guard lock(mu_);
  const auto& bucket = buckets_[index];
  return std::any_of(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
}

std::vector<PeerId> RoutingTable::Closest(const KadKey& target, std::size_t count) const {
  std::vector<const Entry*> all;
  std::lock_guard lock(mu_);
  for (const auto& bucket : buckets_) {
    // These pointers into the buckets hold only under the lock, so the IDs are copied out before
    // returning.
    for (const auto& e : bucket) all.push_back(&e);
  }
  const auto n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [&](const Entry* a, const Entry* b) { return Closer(target, a->key, b->key); });
  std::vector<PeerId> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(all[i]->id);
  return out;
}

std::vector<PeerId> RoutingTable::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket) out.push_back(e.id);
  }
  return out;
}

}  // namespace velkarin::p2p::kad
