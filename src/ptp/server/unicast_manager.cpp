#include "ptp/server/unicast_manager.h"

#include <algorithm>

#include "ptp/common/intervals.h"

namespace velkarin::ptp {
UnicastManager::UnicastManager(std::int64_t max_unicast_subscribers)
    : maxUnicastSubscribers_(max_unicast_subscribers) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

UnicastManager::~UnicastManager() { pthread_rwlock_destroy(&lock_); }

bool UnicastManager::CanAcceptNewSubscriber(const PortIDField& port) const {
  ReadLock lock(lock_);
  return maxUnicastSubscribers_ == 0 || allSubscribers_.contains(port) ||
         static_cast<std::int64_t>(allSubscribers_.size()) < maxUnicastSubscribers_;
}

SubscriberPtr UnicastManager::findLocked(const PortIDField& port, std::uint8_t type) const {
  if (type == kDelayResp) {
    auto it = delaySubscribers_.find(port);
    return it == delaySubscribers_.end() ? nullptr : it->second;
  }
  auto it = allSubscribers_.find(port);
  if (it == allSubscribers_.end()) return nullptr;
  for (const auto& s : it->second) {
    if (s->Type == type) return s;
  }
  return nullptr;
}

SubscriberPtr UnicastManager::FindSubscriberByPortIDAndType(const PortIDField& port, std::uint8_t type) const {
  ReadLock lock(lock_);
  return findLocked(port, type);
}

UnicastManager::Added UnicastManager::AddOrUpdateSubscription(const UnicastSubscriber& subscriber) {
  WriteLock lock(lock_);
  if (auto existing = findLocked(subscriber.PortID, subscriber.Type)) {
    existing->GrantStart = subscriber.GrantStart;
    existing->GrantDuration = subscriber.GrantDuration;
    existing->RemoveTime = subscriber.RemoveTime;
    if (existing->Interval != subscriber.Interval) {
      existing->Interval = subscriber.Interval;
      if (existing->Type == kSync || existing->Type == kAnnounce) updateTimeslots(existing);
    }
    cleanUp_.remove(existing);
    cleanUp_.push_back(existing);
    return Added::kRenewed;
  }
  if (maxUnicastSubscribers_ != 0 && !allSubscribers_.contains(subscriber.PortID) &&
      static_cast<std::int64_t>(allSubscribers_.size()) >= maxUnicastSubscribers_) {
    return Added::kRefused;
  }
  auto s = std::make_shared<UnicastSubscriber>(subscriber);
  s->Timeslots.clear();
  s->SequenceNumber = 0;
  switch (s->Type) {
    case kSync: syncSubscribers_.push_back(s); break;
    case kAnnounce: announceSubscribers_.push_back(s); break;
    case kDelayResp: delaySubscribers_[s->PortID] = s; break;
    default: break;
  }
  cleanUp_.push_back(s);
  if (s->Type == kSync || s->Type == kAnnounce) addTimeslots(s);
  allSubscribers_[s->PortID].push_back(s);
  return Added::kNew;
}

bool UnicastManager::RemoveSubscription(const PortIDField& port, std::uint8_t type) {
  WriteLock lock(lock_);
  auto it = allSubscribers_.find(port);
  if (it == allSubscribers_.end()) return false;
  auto found = std::find_if(it->second.begin(), it->second.end(), [&](const auto& s) { return s->Type == type; });
  if (found == it->second.end()) return false;
  SubscriberPtr s = *found;
  removeTimeslots(*s);
  if (type == kSync) syncSubscribers_.remove(s);
  if (type == kAnnounce) announceSubscribers_.remove(s);
  if (type == kDelayResp) delaySubscribers_.erase(port);
  it->second.erase(found);
  if (it->second.empty()) allSubscribers_.erase(it);
  cleanUp_.remove(s);
  return true;
}

std::size_t UnicastManager::findBestTimeslotFractionOffset(const Timeslots& table, std::size_t step) const {
  std::size_t best = 0;
  std::size_t best_load = SIZE_MAX;
  for (std::size_t offset = 0; offset < step; ++offset) {
    std::size_t load = 0;
    for (std::size_t slot = offset; slot < kSlotsPerTable; slot += step) load += table[slot].size();
    if (load < best_load) {
      best_load = load;
      best = offset;
    }
  }
  return best;
}

void UnicastManager::addTimeslots(const SubscriberPtr& self) {
  UnicastSubscriber& s = *self;
  auto ticks = IntervalTo128ths(s.Interval);
  if (!ticks.ok()) {
    logger_.Error("Unable to determine interval");
    return;
  }
  const bool fractional = s.Interval < 0;
  const int table_id = fractional ? kTimeslotsFractional : kTimeslotsSeconds;
  Timeslots& table = fractional ? fractional_ : seconds_;
  const std::size_t step = fractional ? *ticks : (std::size_t{1} << s.Interval);
  const std::size_t offset = step == 1 ? 0 : findBestTimeslotFractionOffset(table, step);
  for (std::size_t slot = offset; slot < kSlotsPerTable; slot += step) {
    table[slot].push_back(self);
    s.Timeslots.push_back({table_id, static_cast<std::uint8_t>(slot)});
  }
}

void UnicastManager::removeTimeslots(UnicastSubscriber& s) {
  for (const auto& entry : s.Timeslots) {
    auto& list = (entry.timeslots == kTimeslotsSeconds ? seconds_ : fractional_)[entry.slot];
    std::erase_if(list, [&](const SubscriberPtr& p) { return p.get() == &s; });
  }
  s.Timeslots.clear();
}

void UnicastManager::updateTimeslots(const SubscriberPtr& s) {
  removeTimeslots(*s);
  addTimeslots(s);
}

std::vector<SubscriberPtr> UnicastManager::Expired(base::Duration now) const {
  ReadLock lock(lock_);
  std::vector<SubscriberPtr> out;
  for (const auto& s : cleanUp_) {
    if (s->RemoveTime < now) out.push_back(s);
  }
  return out;
}

core::PTPSubscriptions UnicastManager::Counts() const {
  ReadLock lock(lock_);
  core::PTPSubscriptions c;
  c.AnnounceSubscriptions = static_cast<std::int64_t>(announceSubscribers_.size());
  c.SyncSubscriptions = static_cast<std::int64_t>(syncSubscribers_.size());
  c.DelayRequestSubscriptions = static_cast<std::int64_t>(delaySubscribers_.size());
  return c;
}

std::vector<std::size_t> UnicastManager::SlotLengths(int table) const {
  ReadLock lock(lock_);
  std::vector<std::size_t> out;
  for (const auto& list : table == kTimeslotsSeconds ? seconds_ : fractional_) out.push_back(list.size());
  return out;
}

std::vector<SubscriberPtr> UnicastManager::Slot(int table, std::size_t slot) const {
  ReadLock lock(lock_);
  return (table == kTimeslotsSeconds ? seconds_ : fractional_)[slot];
}

}  // namespace velkarin::ptp
