#pragma once
// Provider records: who said they provide a key, with the addresses they
// gave, kept for 48 hours on the time base from the last time they said
// it. Expired records are dropped as the store is used. Safe to use from
// any task.
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "base/time_base.h"
#include "p2p/host/host.h"

namespace velkarin::p2p::kad {

inline constexpr base::Duration kProviderRecordLifetime = std::chrono::hours(48);
// Bounds what peers can make us hold.
inline constexpr std::size_t kMaxProviderRecords = 16384;

class ProviderStore {
 public:
  explicit ProviderStore(base::TimeBase& time) : time_(time) {}

  // Adds the record or renews it with these addresses. False when the store
  // is full and the record is new.
  bool Add(const Bytes& key, const PeerInfo& provider);
  // The records of key not yet expired, oldest first.
  std::vector<PeerInfo> Get(const Bytes& key);

 private:
  struct Record {
    PeerInfo provider;
    base::Duration expires;
  };
  void DropExpiredLocked(base::Duration now);

  base::TimeBase& time_;
  std::mutex mu_;
  std::map<Bytes, std::vector<Record>> records_;
  std::size_t count_ = 0;
  base::Duration next_sweep_{0};
};

}  // namespace velkarin::p2p::kad
