#pragma once
// The unicast subscriptions a master side has granted: Sync and Announce
// subscribers spread over two tables of 128 timeslots (one slot per tick,
// one per second), Delay_Resp subscribers by port identity.
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "base/time.h"
#include "core/events/ptp_load_log_entry.h"
#include "core/logging/logger.h"
#include "platform/udp_socket.h"
#include "ptp/common/fields.h"

namespace velkarin::ptp {

inline constexpr int kTimeslotsFractional = 0;
inline constexpr int kTimeslotsSeconds = 1;
inline constexpr int kSlotsPerTable = 128;

struct TimeslotEntry {
  int timeslots = kTimeslotsFractional;
  std::uint8_t slot = 0;
  bool operator==(const TimeslotEntry&) const = default;
};

struct UnicastSubscriber {
  PortIDField PortID{};
  platform::UdpAddress IP{};
  std::int8_t Interval = 0;
  std::uint8_t Type = 0;
  // Monotonic readings of the master side's time base, so that a step of
  // the served clock neither ends nor prolongs a grant.
  base::Duration GrantStart{};
  base::Duration GrantDuration{};
  base::Duration RemoveTime{};
  std::atomic<std::uint16_t> SequenceNumber{0};
  std::vector<TimeslotEntry> Timeslots{};

  UnicastSubscriber() = default;
  UnicastSubscriber(const UnicastSubscriber& o)
      : PortID(o.PortID), IP(o.IP), Interval(o.Interval), Type(o.Type), GrantStart(o.GrantStart),
        GrantDuration(o.GrantDuration), RemoveTime(o.RemoveTime), SequenceNumber(o.SequenceNumber.load()),
        Timeslots(o.Timeslots) {}
};

using SubscriberPtr = std::shared_ptr<UnicastSubscriber>;
using Timeslots = std::array<std::vector<SubscriberPtr>, kSlotsPerTable>;

class UnicastManager {
 public:
  enum class Added { kNew, kRenewed, kRefused };

  // 0: no limit of port identities.
  explicit UnicastManager(std::int64_t max_unicast_subscribers);
  ~UnicastManager();
  UnicastManager(const UnicastManager&) = delete;
  UnicastManager& operator=(const UnicastManager&) = delete;

  // A port identity may be served: it has a subscription already, or the
  // limit is not reached.
  bool CanAcceptNewSubscriber(const PortIDField& port) const;
  SubscriberPtr FindSubscriberByPortIDAndType(const PortIDField& port, std::uint8_t type) const;
  // Renews the port's subscription of that type, or adds one. The limit is
  // checked under the same lock, so only new port identities are refused.
  Added AddOrUpdateSubscription(const UnicastSubscriber& subscriber);
  bool RemoveSubscription(const PortIDField& port, std::uint8_t type);

  // Runs `serve` for each subscriber of one slot, under the read lock.
  template <class F>
  void ForEachInSlot(int table, std::size_t slot, F&& serve) const {
    ReadLock lock(lock_);
    for (const auto& s : (table == kTimeslotsSeconds ? seconds_ : fractional_)[slot]) serve(*s);
  }
  // Every subscription (Delay_Resp included) whose end is before `now`.
  std::vector<SubscriberPtr> Expired(base::Duration now) const;
  core::PTPSubscriptions Counts() const;
  // The length of each slot list of a table, read under the lock.
  std::vector<std::size_t> SlotLengths(int table) const;
  // A copy of a slot list, for inspection.
  std::vector<SubscriberPtr> Slot(int table, std::size_t slot) const;

 private:
  struct ReadLock {
    explicit ReadLock(pthread_rwlock_t& l) : l_(l) { pthread_rwlock_rdlock(&l_); }
    ~ReadLock() { pthread_rwlock_unlock(&l_); }
    pthread_rwlock_t& l_;
  };
  struct WriteLock {
    explicit WriteLock(pthread_rwlock_t& l) : l_(l) { pthread_rwlock_wrlock(&l_); }
    ~WriteLock() { pthread_rwlock_unlock(&l_); }
    pthread_rwlock_t& l_;
  };
  SubscriberPtr findLocked(const PortIDField& port, std::uint8_t type) const;
  void addTimeslots(const SubscriberPtr& s);
  void removeTimeslots(UnicastSubscriber& s);
  void updateTimeslots(const SubscriberPtr& s);
  std::size_t findBestTimeslotFractionOffset(const Timeslots& table, std::size_t step) const;

  std::list<SubscriberPtr> announceSubscribers_;
  std::list<SubscriberPtr> syncSubscribers_;
  std::map<PortIDField, SubscriberPtr> delaySubscribers_;
  std::list<SubscriberPtr> cleanUp_;
  Timeslots fractional_;
  Timeslots seconds_;
  std::map<PortIDField, std::vector<SubscriberPtr>> allSubscribers_;
  // Prefers writers: the tick and the lookups read all the time, and a
  // grant must still get in.
  mutable pthread_rwlock_t lock_;
  core::Logger logger_{"PTP Unicast Manager"};
  const std::int64_t maxUnicastSubscribers_;
};

}  // namespace velkarin::ptp
