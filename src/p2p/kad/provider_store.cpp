/*
 * Keeps provider records by key, each with an expiry on the monotonic clock. Add and Get take mu_,
 * let a due sweep run, then work on the key's list. count_ covers the records of all keys, expired
 * ones not yet swept included, and must follow each insertion and erasure, since Add turns new
 * records away by it.
 */
#include "p2p/kad/provider_store.h"

#include <algorithm>

namespace velkarin::p2p::kad {
namespace {

// How often the whole store is swept; between sweeps a key's records are
// filtered when read.
constexpr base::Duration kSweepInterval = std::chrono::hours(1);

}  // namespace

void ProviderStore::DropExpiredLocked(base::Duration now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + kSweepInterval;
  for (auto it = records_.begin(); it != records_.end();) {
    count_ -= std::erase_if(it->second, [&](const Record& r) { return r.expires <= now; });
    it = it->second.empty() ? records_.erase(it) : std::next(it);
  }
}

bool ProviderStore::Add(const Bytes& key, const PeerInfo& provider) {
  const auto now = time_.Monotonic();
  std::lock_guard lock(mu_);
  DropExpiredLocked(now);
  auto& list = records_[key];
  auto it = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.provider.id == provider.id; });
  if (it != list.end()) {
    *it = {provider, now + kProviderRecordLifetime};
    return true;
  }
  // Renewals have returned above, so a full store still refreshes what it holds. The empty list
  // that operator[] made for a new key is taken out again.
  if (count_ >= kMaxProviderRecords) {
    if (list.empty()) records_.erase(key);
    return false;
  }
  list.push_back({provider, now + kProviderRecordLifetime});
  ++count_;
  return true;
}

std::vector<PeerInfo> ProviderStore::Get(const Bytes& key) {
  const auto now = time_.Monotonic();
  std::lock_guard lock(mu_);
  DropExpiredLocked(now);
  std::vector<PeerInfo> out;
  auto it = records_.find(key);
  if (it == records_.end()) return out;
  for (const auto& r : it->second) {
    if (r.expires > now) out.push_back(r.provider);
  }
  return out;
}

}  // namespace velkarin::p2p::kad
