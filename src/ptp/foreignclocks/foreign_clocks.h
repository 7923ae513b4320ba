#pragma once
// Foreign masters: for every place the agent listens for PTP masters (a
// context: interface, domain and optionally a single unicast master), the
// masters heard there, the best master of each domain by the data-set
// comparison, and the port instances told when it changes. It also shares
// the configured unicast master addresses out among the port instances of
// a context and publishes the heard masters for the HTTP status server.
//
// One lock guards the whole unit. What an election tells the port
// instances is gathered under it and told after it, so a port that is slow
// to reset holds up neither the routing of datagrams nor other elections.
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/timer_service.h"
#include "core/events/event_sink.h"
#include "core/logging/logger.h"
#include "core/logging/status_registers.h"
#include "platform/udp_socket.h"
#include "ptp/common/messages.h"
#include "ptp/sockets/message_data.h"

namespace velkarin::ptp {

// A context's name: interface, domain and the master's address text
// ("<nil>" for none, empty for the unspecified address). Kept apart so that
// eth1/24 and eth12/4 stay two contexts; Text() joins them.
struct ContextKey {
  std::string iface;
  std::uint8_t domain = 0;
  std::string address;

  std::string Text() const;
  auto operator<=>(const ContextKey&) const = default;
};

ContextKey MakeContextKey(const std::string& iface, std::uint8_t domain,
                          const std::optional<platform::IPAddress>& address);
// The text form: eth1, 24 and 192.168.1.5 give eth124192.168.1.5.
std::string MakeContextFromIfaceAndDomain(const std::string& iface, std::uint8_t domain,
                                          const std::optional<platform::IPAddress>& address);

// One heard master, as its first Announce described it; only the data set
// and the receipt timer follow later Announces.
struct ForeignClock {
  PortIDField PortID{};
  Message FirstMessage{};
  AnnounceMessage announceMessage{};
  BMCSet bmcSet{};
  std::string ifname;  // the interface name the Announce was fed with
  base::TimerHandle timer{};

  // 2 unicast when the Announce carries the unicast flag, else 3 hybrid
  // when asked for, else 1 multicast.
  int DetermineMode(bool hybrid) const;
  std::uint8_t Domain() const { return announceMessage.Hdr.DomainNumber; }
};

// A port instance as the unit sees it.
class PTPEntity {
 public:
  virtual ~PTPEntity() = default;
  virtual void DoBMCReset(const ForeignClock& best) = 0;
  virtual std::vector<std::string> GetUnicastMasterTableCandidates() = 0;
  virtual void ReRequestFromUnicastAnnounceMessages() = 0;
  virtual void SetUnicastMasterTable(std::vector<std::string> masters) = 0;
};

class ForeignClocksUnit;

class ForeignClocks {
 public:
  // A context holds at most this many masters; further new senders wait
  // until one expires.
  static constexpr std::size_t kMaxForeignClocks = 256;

  // `announce_interval`: the port's configured one, which stands for an
  // Announce interval outside -7..7 in the receipt time-out.
  ForeignClocks(ForeignClocksUnit& unit, ContextKey key, std::int8_t announce_interval = 0)
      : unit_(unit), key_(std::move(key)), announceInterval_(announce_interval) {}

  // Feeds one received Announce.
  void ParseAnnounceMessage(const std::string& iface, const Message& message);
  // Registers a port instance and hands it the addresses of its
  // configuration that no earlier instance of the context was given.
  void RegisterPTPEntity(PTPEntity* entity, std::uint8_t domain);
  // Tells every entity of the record's domain, in registration order.
  void DoBMCReset(const ForeignClock& best);

  const ContextKey& Key() const { return key_; }

 private:
  friend class ForeignClocksUnit;
  struct EntityData {
    std::uint8_t domain = 0;
    PTPEntity* entity = nullptr;
    std::vector<std::string> foreignClocksAnnounce;
  };
  // What one election tells the entities of its domain: the new best
  // master, or (none) that the domain lost its last one. Numbered per
  // domain under the unit's lock, so that one overtaken on its way is not
  // told after a later one.
  struct Notice {
    ForeignClocks* context = nullptr;
    std::uint8_t domain = 0;
    std::uint64_t sequence = 0;
    std::optional<ForeignClock> best;
    std::vector<PTPEntity*> entities;
  };
  using Notices = std::vector<Notice>;

  Notice NoticeLocked(std::uint8_t domain, std::optional<ForeignClock> best);
  // Without the unit's lock.
  void Tell(const Notice& notice);

  ForeignClocksUnit& unit_;
  const ContextKey key_;
  const std::int8_t announceInterval_;
  core::Logger logger_{"PTP/ForeignClocks"};
  std::map<PortIDField, ForeignClock> clocks_;  // ascending identity: elections never flap
  std::map<std::uint8_t, PortIDField> bmcs_;
  std::vector<EntityData> ptpEntities_;
  std::map<std::uint8_t, std::uint64_t> noticed_;  // under the unit's lock
  std::mutex tellMu_;  // one notice of the context at a time
  std::map<std::uint8_t, std::uint64_t> told_;  // under tellMu_
};

// What the unit reaches outside itself.
struct ForeignClocksEnvironment {
  base::TimerService* timers = nullptr;      // null: the shared timer service
  core::EventSink* sink = nullptr;           // annotations; null: the process's sink
  // The HTTP table's setter; called only when set.
  std::function<void(std::vector<core::UnicastMaster>)> set_umt{};
};

class ForeignClocksUnit {
 public:
  explicit ForeignClocksUnit(ForeignClocksEnvironment env = {});
  ~ForeignClocksUnit();
  ForeignClocksUnit(const ForeignClocksUnit&) = delete;
  ForeignClocksUnit& operator=(const ForeignClocksUnit&) = delete;

  // Makes an empty context under the key, replacing one filed there;
  // `announce_interval` is the configured one of the port it is made for.
  ForeignClocks* CreateForeignClocksContext(const ContextKey& key, std::int8_t announce_interval = 0);
  // (interface, domain, address), then (interface, domain, none), then
  // (no interface, domain, none); null when none is filed.
  ForeignClocks* GetForeignClocksContext(const std::string& iface, std::uint8_t domain,
                                         const std::optional<platform::IPAddress>& address);
  // The listing behind "show ptp foreign clocks".
  std::string GetPTPForeignClocks();

  // The receipt time-out of an Announce at interval n: 3 × 2^n seconds. An
  // interval outside -7..7 (127: "not applicable") counts as the port's
  // configured one (clamped to -7..7), so that no sender can make its
  // record outlive its silence by minutes.
  static base::Duration ReceiptTimeout(std::int8_t interval, std::int8_t configured);

 private:
  friend class ForeignClocks;
  ForeignClocks* FindLocked(const std::string& iface, std::uint8_t domain,
                            const std::optional<platform::IPAddress>& address);
  void ParseLocked(const std::string& iface, const Message& message, const AnnounceMessage& announce,
                   ForeignClocks::Notices& notices);
  void StartTimerLocked(ForeignClock& clock, base::Duration timeout);
  void Expire(PortIDField port, std::string iface, std::uint8_t domain, std::optional<platform::IPAddress> ip,
              base::TimerHandle handle);
  void TriggerBMCALocked(ForeignClocks& context, std::uint8_t domain, ForeignClocks::Notices& notices);
  static void Tell(const ForeignClocks::Notices& notices);
  void PublishUMTLocked();
  void Annotate(const std::string& text);

  ForeignClocksEnvironment env_;
  std::mutex mu_;
  std::map<ContextKey, std::unique_ptr<ForeignClocks>> contexts_;
  // Replaced contexts stay alive: callers may still hold them.
  std::vector<std::unique_ptr<ForeignClocks>> retired_;
  // Timer callbacks check under its lock that the unit still exists.
  struct Life {
    std::mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

// The process's unit (shared timer service, process sink; the HTTP table
// only when clock_sync.advanced.http.enable), made once, never destroyed.
ForeignClocksUnit& ForeignClocksTable();

}  // namespace velkarin::ptp
