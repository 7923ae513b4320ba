#include "ptp/server/unicast_manager.h"

#include "ptp/common/intervals.h"

namespace velkarin::ptp {

std::vector<TimeslotEntry> UnicastSubscriber::Timeslots() const {
  std::vector<TimeslotEntry> out;
  if (Placement.step == 0) return out;
  for (std::size_t slot = Placement.offset; slot < kSlotsPerTable; slot += Placement.step) {
    out.push_back({Placement.table, static_cast<std::uint8_t>(slot)});
  }
  return out;
}

std::vector<std::size_t> Timeslots::Lengths() const {
  std::vector<std::size_t> out(kSlotsPerTable, 0);
  for (std::size_t slot = 0; slot < kSlotsPerTable; ++slot) {
    for (std::size_t step = 1; step <= kSlotsPerTable; step *= 2) out[slot] += lists_[step - 1 + slot % step].size();
  }
  return out;
}

UnicastManager::UnicastManager(std::int64_t max_unicast_subscribers)
    : maxPortIdentities_(max_unicast_subscribers == 0 ? kMaxUnicastPortIdentities : max_unicast_subscribers) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

UnicastManager::~UnicastManager() { pthread_rwlock_destroy(&lock_); }

bool UnicastManager::hasPortLocked(const PortIDField& port) const {
  auto it = subscribers_.lower_bound(Key{port, 0});
  return it != subscribers_.end() && (*it)->PortID == port;
}

void UnicastManager::countLocked(std::uint8_t type, std::int64_t change) {
  if (type == kSync) counts_.SyncSubscriptions += change;
  if (type == kAnnounce) counts_.AnnounceSubscriptions += change;
  if (type == kDelayResp) counts_.DelayRequestSubscriptions += change;
}

bool UnicastManager::CanAcceptNewSubscriber(const PortIDField& port) const {
  ReadLock lock(lock_);
  return ports_ < maxPortIdentities_ || hasPortLocked(port);
}

SubscriberPtr UnicastManager::FindSubscriberByPortIDAndType(const PortIDField& port, std::uint8_t type) const {
  ReadLock lock(lock_);
  auto it = subscribers_.find(Key{port, type});
  return it == subscribers_.end() ? nullptr : *it;
}

std::optional<base::Duration> UnicastManager::RemoveTimeOf(const PortIDField& port, std::uint8_t type) const {
  ReadLock lock(lock_);
  auto it = subscribers_.find(Key{port, type});
  if (it == subscribers_.end()) return std::nullopt;
  return (*it)->RemoveTime;
}

UnicastManager::Added UnicastManager::AddOrUpdateSubscription(const UnicastSubscriber& subscriber) {
  WriteLock lock(lock_);
  if (auto it = subscribers_.find(Key{subscriber.PortID, subscriber.Type}); it != subscribers_.end()) {
    UnicastSubscriber& existing = **it;
    existing.GrantStart = subscriber.GrantStart;
    existing.GrantDuration = subscriber.GrantDuration;
    existing.RemoveTime = subscriber.RemoveTime;
    if (existing.Interval != subscriber.Interval) {
      existing.Interval = subscriber.Interval;
      if (existing.Type == kSync || existing.Type == kAnnounce) updateTimeslots(existing);
    }
    return Added::kRenewed;
  }
  const bool new_port = !hasPortLocked(subscriber.PortID);
  if (new_port && ports_ >= maxPortIdentities_) return Added::kRefused;
  auto s = std::make_shared<UnicastSubscriber>(subscriber);
  s->SequenceNumber = 0;
  s->Placement = {};
  subscribers_.insert(s);
  ports_ += new_port ? 1 : 0;
  countLocked(s->Type, 1);
  if (s->Type == kSync || s->Type == kAnnounce) addTimeslots(*s);
  return Added::kNew;
}

bool UnicastManager::RemoveSubscription(const PortIDField& port_id, std::uint8_t type) {
  const PortIDField port = port_id;  // the caller's may be the record's own
  WriteLock lock(lock_);
  auto it = subscribers_.find(Key{port, type});
  if (it == subscribers_.end()) return false;
  removeTimeslots(**it);
  countLocked(type, -1);
  subscribers_.erase(it);
  if (!hasPortLocked(port)) --ports_;
  return true;
}

std::size_t UnicastManager::findBestTimeslotFractionOffset(const Timeslots& table, std::size_t step) const {
  const auto lengths = table.Lengths();
  std::size_t best = 0;
  std::size_t best_load = SIZE_MAX;
  for (std::size_t offset = 0; offset < step; ++offset) {
    std::size_t load = 0;
    for (std::size_t slot = offset; slot < kSlotsPerTable; slot += step) load += lengths[slot];
    if (load < best_load) {
      best_load = load;
      best = offset;
    }
  }
  return best;
}

void UnicastManager::addTimeslots(UnicastSubscriber& s) {
  auto ticks = IntervalTo128ths(s.Interval);
  if (!ticks.ok()) {
    core::LimitedError(logger_, "Unable to determine interval");
    return;
  }
  const bool fractional = s.Interval < 0;
  const int table_id = fractional ? kTimeslotsFractional : kTimeslotsSeconds;
  Timeslots& table = tableOf(table_id);
  const std::size_t step = fractional ? *ticks : (std::size_t{1} << s.Interval);
  const std::size_t offset = step == 1 ? 0 : findBestTimeslotFractionOffset(table, step);
  SlotList& list = table.ListOf(step, offset);
  s.Element = list.insert(list.end(), &s);
  s.Placement = {static_cast<std::uint8_t>(table_id), static_cast<std::uint8_t>(step),
                 static_cast<std::uint8_t>(offset)};
}

void UnicastManager::removeTimeslots(UnicastSubscriber& s) {
  if (s.Placement.step == 0) return;
  tableOf(s.Placement.table).ListOf(s.Placement.step, s.Placement.offset).erase(s.Element);
  s.Placement = {};
}

void UnicastManager::updateTimeslots(UnicastSubscriber& s) {
  removeTimeslots(s);
  addTimeslots(s);
}

std::vector<SubscriberPtr> UnicastManager::Expired(base::Duration now) const {
  ReadLock lock(lock_);
  std::vector<SubscriberPtr> out;
  for (const auto& s : subscribers_) {
    if (s->RemoveTime < now) out.push_back(s);
  }
  return out;
}

core::PTPSubscriptions UnicastManager::Counts() const {
  ReadLock lock(lock_);
  return counts_;
}

std::vector<std::size_t> UnicastManager::SlotLengths(int table) const {
  ReadLock lock(lock_);
  return tableOf(table).Lengths();
}

std::vector<UnicastSubscriber> UnicastManager::Slot(int table, std::size_t slot) const {
  ReadLock lock(lock_);
  std::vector<UnicastSubscriber> out;
  tableOf(table).ForEachIn(slot, [&out](const UnicastSubscriber& s) { out.push_back(s); });
  return out;
}

}  // namespace velkarin::ptp
