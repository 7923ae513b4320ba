/*
 * Counts one port instance's PTP messages and builds load event entries from them. The counters,
 * subscription counts, BMC flag, log source and origin are guarded by mu_, while lost transmit
 * stamps sit in a shared atomic that can be raised without that lock. The Increment calls all go
 * through Add; TakeEntry copies the state and resets the period under one lock, and Log publishes
 * what it took.
 */
#include "ptp/common/statistics.h"

#include <fmt/format.h>

namespace velkarin::ptp {

Statistics::Statistics(std::uint8_t domain, std::shared_ptr<const Origin> origin, bool serve_unicast,
                       bool serve_multicast, std::string log_source)
    : serve_unicast_(serve_unicast),
      serve_multicast_(serve_multicast),
      domain_(domain),
      log_source_(std::move(log_source)),
      origin_(std::move(origin)) {}

// The member pointer picks the message type and the flag picks the direction:
// Add(&core::PTPPackets::Sync, false) raises packets_.Sync.Out by one.
void Statistics::Add(core::InOutPackets core::PTPPackets::*pair, bool in) {
  std::lock_guard lock(mu_);
  auto& counts = packets_.*pair;
  ++(in ? counts.In : counts.Out);
}

void Statistics::SetBMC(bool bmc) {
  std::lock_guard lock(mu_);
  bmc_ = bmc;
}
void Statistics::SetLogSource(std::string log_source) {
  std::lock_guard lock(mu_);
  log_source_ = std::move(log_source);
}
void Statistics::SetAnnounceSubscriptions(std::int64_t n) {
  std::lock_guard lock(mu_);
  subscriptions_.AnnounceSubscriptions = n;
}
void Statistics::SetSyncSubscriptions(std::int64_t n) {
  std::lock_guard lock(mu_);
  subscriptions_.SyncSubscriptions = n;
}
void Statistics::SetDelayReqSubscriptions(std::int64_t n) {
  std::lock_guard lock(mu_);
  subscriptions_.DelayRequestSubscriptions = n;
}
void Statistics::SetSubscriptions(const core::PTPSubscriptions& subscriptions) {
  std::lock_guard lock(mu_);
  subscriptions_ = subscriptions;
}

std::shared_ptr<const Origin> Statistics::GetOrigin() const {
  std::lock_guard lock(mu_);
  return origin_;
}
void Statistics::SetOrigin(std::shared_ptr<const Origin> origin) {
  std::lock_guard lock(mu_);
  origin_ = std::move(origin);
}

// The caller must hold mu_, since this reads the guarded fields without locking. Domain 24 with
// log source eth0 gives the URI ptp:24-eth0; an empty log source gives ptp:24. Without an origin
// the Client fields keep their defaults.
core::PTPLoadLogEntry Statistics::EntryLocked() const {
  core::PTPLoadLogEntry e;
  e.URI = fmt::format("ptp:{}", domain_);
  if (!log_source_.empty()) e.URI += "-" + log_source_;
  e.Domain = domain_;
  e.IsBMC = bmc_;
  e.ServeMulticast = serve_multicast_;
  e.ServeUnicast = serve_unicast_;
  e.Packets = packets_;
  e.LostTransmitStamps = static_cast<std::int64_t>(lost_stamps_->load());
  e.Subscriptions = subscriptions_;
  if (origin_) {
    e.ClientType = origin_->Name();
    e.ClientDescription = origin_->Description();
    e.ClientVlan = origin_->Vlan();
    e.ClientIface = origin_->Iface();
    e.ClientIdentifier = origin_->Identifier();
  }
  return e;
}

core::PTPLoadLogEntry Statistics::Entry() const {
  std::lock_guard lock(mu_);
  return EntryLocked();
}

core::PTPLoadLogEntry Statistics::TakeEntry() {
  std::lock_guard lock(mu_);
  auto e = EntryLocked();
  // Taken and cleared in one step: a loss counted meanwhile goes to the
  // next period, not nowhere.
  e.LostTransmitStamps = static_cast<std::int64_t>(lost_stamps_->exchange(0));
  // Only the per-period counts are cleared; the BMC flag, log source and origin carry over into
  // the next entry.
  packets_ = {};
  subscriptions_ = {};
  return e;
}

void Statistics::Log() { TakeEntry().Log(); }
void Statistics::Log(core::EventSink& sink) { TakeEntry().Log(sink); }

}  // namespace velkarin::ptp
