#include "ptp/foreignclocks/foreign_clocks.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/tab_writer.h"
#include "core/config/holders.h"
#include "core/events/annotation_log_entry.h"

namespace velkarin::ptp {

std::string ContextKey::Text() const { return iface + std::to_string(domain) + address; }

ContextKey MakeContextKey(const std::string& iface, std::uint8_t domain,
                          const std::optional<platform::IPAddress>& address) {
  ContextKey key{iface, domain, "<nil>"};
  if (address && !address->Empty()) key.address = address->IsUnspecified() ? "" : address->String();
  return key;
}

std::string MakeContextFromIfaceAndDomain(const std::string& iface, std::uint8_t domain,
                                          const std::optional<platform::IPAddress>& address) {
  return MakeContextKey(iface, domain, address).Text();
}

int ForeignClock::DetermineMode(bool hybrid) const {
  if ((announceMessage.Hdr.FlagField[0] & kFlagUnicast) != 0) return 2;
  return hybrid ? 3 : 1;
}

ForeignClocksUnit::ForeignClocksUnit(ForeignClocksEnvironment env) : env_(std::move(env)) {
  if (env_.timers == nullptr) env_.timers = &base::SharedTimerService();
}

ForeignClocksUnit::~ForeignClocksUnit() {
  {
    std::lock_guard life(life_->mu);
    life_->alive = false;
  }
  std::lock_guard lock(mu_);
  for (auto& [key, context] : contexts_) {
    for (auto& [port, clock] : context->clocks_) env_.timers->Cancel(clock.timer);
  }
}

ForeignClocks* ForeignClocksUnit::CreateForeignClocksContext(const ContextKey& key, std::int8_t announce_interval) {
  std::lock_guard lock(mu_);
  auto& slot = contexts_[key];
  if (slot) retired_.push_back(std::move(slot));
  slot = std::make_unique<ForeignClocks>(*this, key, announce_interval);
  return slot.get();
}

ForeignClocks* ForeignClocksUnit::FindLocked(const std::string& iface, std::uint8_t domain,
                                             const std::optional<platform::IPAddress>& address) {
  for (const ContextKey& key : {MakeContextKey(iface, domain, address), MakeContextKey(iface, domain, std::nullopt),
                                MakeContextKey("", domain, std::nullopt)}) {
    if (auto it = contexts_.find(key); it != contexts_.end()) return it->second.get();
  }
  return nullptr;
}

ForeignClocks* ForeignClocksUnit::GetForeignClocksContext(const std::string& iface, std::uint8_t domain,
                                                          const std::optional<platform::IPAddress>& address) {
  std::lock_guard lock(mu_);
  return FindLocked(iface, domain, address);
}

base::Duration ForeignClocksUnit::ReceiptTimeout(std::int8_t interval, std::int8_t configured) {
  const int n = interval >= -7 && interval <= 7 ? interval : std::clamp<int>(configured, -7, 7);
  const std::int64_t three_seconds = 3'000'000'000;
  return base::Duration{n >= 0 ? three_seconds << n : three_seconds >> -n};
}

void ForeignClocks::ParseAnnounceMessage(const std::string& iface, const Message& message) {
  AnnounceMessage announce;
  if (!announce.Decode(message.Data.DataBuffer.Data)) {
    std::string from;
    if (message.Data.SourceIPAddr) {
      from = message.Data.SourceIPAddr->String();
    } else if (!message.Data.SourceMacAddr.empty()) {
      for (auto b : message.Data.SourceMacAddr) from += fmt::format("{}{:02x}", from.empty() ? "" : ":", b);
    } else {
      return;
    }
    core::LimitedWarn(logger_, "Unable to decode announce Message from {}:{} ({})", from, message.Header.DomainNumber,
                      message.Header.SourcePortIdentity.String());
    return;
  }
  Notices notices;
  {
    std::lock_guard lock(unit_.mu_);
    // The record's context is looked up again, as the time-out finds it.
    unit_.ParseLocked(iface, message, announce, notices);
  }
  ForeignClocksUnit::Tell(notices);
}

void ForeignClocksUnit::ParseLocked(const std::string& iface, const Message& message,
                                    const AnnounceMessage& announce, ForeignClocks::Notices& notices) {
  const std::uint8_t domain = message.Header.DomainNumber;
  ForeignClocks* context = FindLocked(iface, domain, message.GetSrcNetIP());
  if (context == nullptr) return;
  const PortIDField port = message.Header.SourcePortIdentity;
  const BMCSet set = announce.GetBMCSet();
  const base::Duration timeout = ReceiptTimeout(announce.Hdr.LogMessageInterval, context->announceInterval_);
  auto it = context->clocks_.find(port);
  if (it != context->clocks_.end()) {
    ForeignClock& clock = it->second;
    if (!(set == clock.bmcSet)) {
      clock.bmcSet = set;
      TriggerBMCALocked(*context, clock.Domain(), notices);
      it = context->clocks_.find(port);
      if (it == context->clocks_.end()) return;
    }
    StartTimerLocked(it->second, timeout);
    return;
  }
  if (context->clocks_.size() >= ForeignClocks::kMaxForeignClocks) return;
  ForeignClock clock;
  clock.PortID = port;
  clock.FirstMessage = message;
  clock.announceMessage = announce;
  clock.bmcSet = set;
  clock.ifname = iface;
  auto& stored = context->clocks_.emplace(port, std::move(clock)).first->second;
  StartTimerLocked(stored, timeout);
  TriggerBMCALocked(*context, domain, notices);
}

void ForeignClocksUnit::StartTimerLocked(ForeignClock& clock, base::Duration timeout) {
  if (clock.timer && env_.timers->Reset(clock.timer, timeout)) return;
  // A first timer, or one that has run out: its expiry, if still waiting
  // for the lock, sees a newer handle and does nothing.
  std::weak_ptr<Life> life = life_;
  clock.timer = env_.timers->Schedule(
      timeout, [this, life, port = clock.PortID, iface = clock.ifname, domain = clock.Domain(),
                ip = clock.FirstMessage.GetSrcNetIP()](base::TimerHandle self) {
        auto held = life.lock();
        if (!held) return;
        std::lock_guard alive(held->mu);
        if (held->alive) Expire(port, iface, domain, ip, self);
      });
}

void ForeignClocksUnit::Expire(PortIDField port, std::string iface, std::uint8_t domain,
                               std::optional<platform::IPAddress> ip, base::TimerHandle handle) {
  ForeignClocks::Notices notices;
  {
    std::lock_guard lock(mu_);
    ForeignClocks* context = FindLocked(iface, domain, ip);
    if (context == nullptr) {
      core::Warn(fmt::format("ForeignClockContext is nil for {}:{} ({})", iface, domain,
                             ip ? ip->String() : std::string("<nil>")));
      return;
    }
    auto it = context->clocks_.find(port);
    if (it == context->clocks_.end() || it->second.timer != handle) return;
    context->clocks_.erase(it);
    auto best = context->bmcs_.find(domain);
    if (best != context->bmcs_.end() && best->second == port) TriggerBMCALocked(*context, domain, notices);
  }
  Tell(notices);
}

void ForeignClocksUnit::TriggerBMCALocked(ForeignClocks& context, std::uint8_t domain,
                                          ForeignClocks::Notices& notices) {
  const ForeignClock* winner = nullptr;
  for (const auto& [port, clock] : context.clocks_) {
    if (clock.Domain() != domain) continue;
    if (winner == nullptr || BMCSetCmp(&winner->bmcSet, &clock.bmcSet) == -1) winner = &clock;
  }
  auto current = context.bmcs_.find(domain);
  if (winner == nullptr) {
    if (current == context.bmcs_.end()) return;
    context.bmcs_.erase(current);
    notices.push_back(context.NoticeLocked(domain, std::nullopt));
    return;
  }
  if (current == context.bmcs_.end() || current->second != winner->PortID) {
    const char* format = current == context.bmcs_.end() ? "First BMC for domain {} now: {}"
                                                        : "BMC for domain {} changed to: {}";
    context.bmcs_[domain] = winner->PortID;
    Annotate(fmt::format(fmt::runtime(format), domain, winner->PortID.String()));
    notices.push_back(context.NoticeLocked(domain, *winner));
  }
  PublishUMTLocked();
}

void ForeignClocksUnit::Annotate(const std::string& text) {
  core::AnnotationLogEntry entry{text, "bestmasterclock", {}};
  if (env_.sink != nullptr) {
    entry.Log(*env_.sink);
  } else {
    entry.Log();
  }
}

void ForeignClocksUnit::PublishUMTLocked() {
  if (!env_.set_umt) return;
  std::vector<core::UnicastMaster> rows;
  for (const auto& [key, context] : contexts_) {
    for (const auto& [port, clock] : context->clocks_) {
      core::UnicastMaster row;
      const auto ip = clock.FirstMessage.GetSrcNetIP();
      row.SrcIP = ip ? ip->String() : "<nil>";
      row.Iface = clock.ifname;
      row.PTPDomain = clock.Domain();
      auto best = context->bmcs_.find(clock.Domain());
      row.BestMaster = best != context->bmcs_.end() && best->second == port;
      row.PortID = port.String();
      row.ClockClass = clock.announceMessage.GrandmasterClockQuality.ClockClass;
      row.ClockAccuracy = clock.announceMessage.GrandmasterClockQuality.ClockAccuracy;
      row.OffsetScaledLogVarinace = clock.announceMessage.GrandmasterClockQuality.OffsetScaledLogVariance;
      rows.push_back(std::move(row));
    }
  }
  env_.set_umt(std::move(rows));
}

void ForeignClocks::DoBMCReset(const ForeignClock& best) {
  Notice notice;
  {
    std::lock_guard lock(unit_.mu_);
    notice = NoticeLocked(best.Domain(), best);
  }
  Tell(notice);
}

ForeignClocks::Notice ForeignClocks::NoticeLocked(std::uint8_t domain, std::optional<ForeignClock> best) {
  Notice notice{this, domain, ++noticed_[domain], std::move(best), {}};
  for (const auto& e : ptpEntities_) {
    if (e.domain == domain) notice.entities.push_back(e.entity);
  }
  return notice;
}

void ForeignClocks::Tell(const Notice& notice) {
  std::lock_guard told(tellMu_);
  auto& last = told_[notice.domain];
  if (notice.sequence <= last) return;  // a later election of the domain got here first
  last = notice.sequence;
  for (PTPEntity* entity : notice.entities) {
    if (notice.best) {
      entity->DoBMCReset(*notice.best);
    } else {
      entity->ReRequestFromUnicastAnnounceMessages();
    }
  }
}

void ForeignClocksUnit::Tell(const ForeignClocks::Notices& notices) {
  for (const auto& notice : notices) notice.context->Tell(notice);
}

void ForeignClocks::RegisterPTPEntity(PTPEntity* entity, std::uint8_t domain) {
  std::lock_guard lock(unit_.mu_);
  std::vector<std::string> kept;
  for (auto& candidate : entity->GetUnicastMasterTableCandidates()) {
    const bool taken = std::any_of(ptpEntities_.begin(), ptpEntities_.end(), [&](const EntityData& e) {
      return std::find(e.foreignClocksAnnounce.begin(), e.foreignClocksAnnounce.end(), candidate) !=
             e.foreignClocksAnnounce.end();
    });
    if (!taken && std::find(kept.begin(), kept.end(), candidate) == kept.end()) kept.push_back(candidate);
  }
  ptpEntities_.push_back({domain, entity, kept});
  entity->SetUnicastMasterTable(std::move(kept));
}

std::string ForeignClocksUnit::GetPTPForeignClocks() {
  base::TabWriter w(1, 1, 1, ' ', 0);
  std::lock_guard lock(mu_);
  for (const auto& [key, context] : contexts_) {
    for (const auto& [port, clock] : context->clocks_) {
      const auto ip = clock.FirstMessage.GetSrcNetIP();
      const auto& q = clock.announceMessage.GrandmasterClockQuality;
      w.Write("Interface\tSrc IP\tDomain\tPort Identify\t\n");
      w.Write(fmt::format("{}\t{}\t{}\t{}\t\n", clock.ifname, ip ? ip->String() : "<nil>", clock.Domain(),
                          clock.announceMessage.Hdr.SourcePortIdentity.String()));
      w.Write("\t|\n");
      w.Write(fmt::format("\t+--->\tAccuracy\t{}\t\n", q.ClockAccuracy));
      w.Write(fmt::format("\t+--->\tClass\t{}\t\n", q.ClockClass));
      w.Write(fmt::format("\t+--->\tOSLV\t{}\t\n", q.OffsetScaledLogVariance));
      w.Write("\n");
    }
  }
  w.Flush();
  return w.Output();
}

ForeignClocksUnit& ForeignClocksTable() {
  static auto* unit = [] {
    ForeignClocksEnvironment env;
    if (core::AppConfig().clock_sync.advanced.http.enable) {
      env.set_umt = [](std::vector<core::UnicastMaster> rows) { core::SetHTTPUMT(std::move(rows)); };
    }
    return new ForeignClocksUnit(env);
  }();
  return *unit;
}

}  // namespace velkarin::ptp
