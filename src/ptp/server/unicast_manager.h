#pragma once
// The unicast subscriptions a master side has granted: Sync and Announce
// subscribers spread over two tables of 128 timeslots (one slot per tick,
// one per second), Delay_Resp subscribers by port identity.
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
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

// With no limit configured, the port identities a manager still holds: a
// flood of REQUESTs from new identities must not grow the agent without
// end. A configured limit, higher or lower, is taken as it is.
inline constexpr std::int64_t kMaxUnicastPortIdentities = 16384;
// The longest grant given, whatever a REQUEST asks for: a client renews
// within it, and a forgotten or forged one ends.
inline constexpr std::uint32_t kMaxGrantSeconds = 1000;

struct TimeslotEntry {
  int timeslots = kTimeslotsFractional;
  std::uint8_t slot = 0;
  bool operator==(const TimeslotEntry&) const = default;
};

// Where a Sync or Announce subscriber is served: every `step` slots of one
// table, from `offset`. A step of 0: nowhere.
struct SlotPlacement {
  std::uint8_t table = kTimeslotsFractional;
  std::uint8_t step = 0;
  std::uint8_t offset = 0;
};

struct UnicastSubscriber;
using SlotList = std::list<UnicastSubscriber*>;

struct UnicastSubscriber {
  PortIDField PortID{};
  std::int8_t Interval = 0;
  std::uint8_t Type = 0;
  std::atomic<std::uint16_t> SequenceNumber{0};
  SlotPlacement Placement{};
  platform::UdpAddress IP{};
  // Monotonic readings of the master side's time base, so that a step of
  // the served clock neither ends nor prolongs a grant.
  base::Duration GrantStart{};
  base::Duration GrantDuration{};
  base::Duration RemoveTime{};
  // Its place in the list of its placement; the manager's.
  SlotList::iterator Element{};

  UnicastSubscriber() = default;
  UnicastSubscriber(const UnicastSubscriber& o)
      : PortID(o.PortID), Interval(o.Interval), Type(o.Type), SequenceNumber(o.SequenceNumber.load()),
        Placement(o.Placement), IP(o.IP), GrantStart(o.GrantStart), GrantDuration(o.GrantDuration),
        RemoveTime(o.RemoveTime) {}
  // The slots it is served in, in order.
  std::vector<TimeslotEntry> Timeslots() const;
};

using SubscriberPtr = std::shared_ptr<UnicastSubscriber>;

// One table of 128 slots. A subscriber is kept once, in the list of its
// step and offset, so that what it costs does not grow with its rate; the
// subscribers of slot n are those of the lists (step, n mod step).
class Timeslots {
 public:
  SlotList& ListOf(std::size_t step, std::size_t offset) { return lists_[step - 1 + offset]; }
  template <class F>
  void ForEachIn(std::size_t slot, F&& serve) const {
    for (std::size_t step = 1; step <= kSlotsPerTable; step *= 2) {
      for (UnicastSubscriber* s : lists_[step - 1 + slot % step]) serve(*s);
    }
  }
  std::vector<std::size_t> Lengths() const;

 private:
  std::array<SlotList, 2 * kSlotsPerTable - 1> lists_;
};

class UnicastManager {
 public:
  enum class Added { kNew, kRenewed, kRefused };

  // 0: no limit configured, which holds kMaxUnicastPortIdentities.
  explicit UnicastManager(std::int64_t max_unicast_subscribers);
  ~UnicastManager();
  UnicastManager(const UnicastManager&) = delete;
  UnicastManager& operator=(const UnicastManager&) = delete;

  // A port identity may be served: it has a subscription already, or the
  // limit is not reached.
  bool CanAcceptNewSubscriber(const PortIDField& port) const;
  SubscriberPtr FindSubscriberByPortIDAndType(const PortIDField& port, std::uint8_t type) const;
  // When a subscription ends, read under the lock a renewal writes it
  // under; none when there is no such subscription.
  std::optional<base::Duration> RemoveTimeOf(const PortIDField& port, std::uint8_t type) const;
  // Renews the port's subscription of that type, or adds one. The limit is
  // checked under the same lock, so only new port identities are refused.
  Added AddOrUpdateSubscription(const UnicastSubscriber& subscriber);
  bool RemoveSubscription(const PortIDField& port, std::uint8_t type);

  // Runs `serve` for each subscriber of one slot, under the read lock.
  template <class F>
  void ForEachInSlot(int table, std::size_t slot, F&& serve) const {
    ReadLock lock(lock_);
    tableOf(table).ForEachIn(slot, serve);
  }
  // Every subscription (Delay_Resp included) whose end is before `now`.
  std::vector<SubscriberPtr> Expired(base::Duration now) const;
  core::PTPSubscriptions Counts() const;
  // The length of each slot list of a table, read under the lock.
  std::vector<std::size_t> SlotLengths(int table) const;
  // Copies of a slot's subscribers, in serving order, for inspection.
  std::vector<UnicastSubscriber> Slot(int table, std::size_t slot) const;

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
  struct Key {
    PortIDField port;
    std::uint8_t type = 0;
    auto operator<=>(const Key&) const = default;
  };
  // Subscriptions in the order of (port identity, type), so that a port's
  // subscriptions lie together.
  struct ByPortAndType {
    using is_transparent = void;
    static Key Of(const SubscriberPtr& s) { return {s->PortID, s->Type}; }
    static const Key& Of(const Key& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return Of(a) < Of(b);
    }
  };

  bool hasPortLocked(const PortIDField& port) const;
  void countLocked(std::uint8_t type, std::int64_t change);
  const Timeslots& tableOf(int table) const { return table == kTimeslotsSeconds ? seconds_ : fractional_; }
  Timeslots& tableOf(int table) { return table == kTimeslotsSeconds ? seconds_ : fractional_; }
  void addTimeslots(UnicastSubscriber& s);
  void removeTimeslots(UnicastSubscriber& s);
  void updateTimeslots(UnicastSubscriber& s);
  std::size_t findBestTimeslotFractionOffset(const Timeslots& table, std::size_t step) const;

  std::set<SubscriberPtr, ByPortAndType> subscribers_;
  std::int64_t ports_ = 0;           // distinct port identities in subscribers_
  core::PTPSubscriptions counts_{};  // by type
  Timeslots fractional_;
  Timeslots seconds_;
  // Prefers writers: the tick and the lookups read all the time, and a
  // grant must still get in.
  mutable pthread_rwlock_t lock_;
  core::Logger logger_{"PTP Unicast Manager"};
  const std::int64_t maxPortIdentities_;
};

}  // namespace velkarin::ptp
