/*
 * Turns the two configured clock lists into numbered source records and tracks what those sources
 * need from the rest of the process. Each entry that is not disabled is copied, a PTP copy is
 * adjusted by the platform and profile rules, and CreateSource builds the record from the result,
 * marking the protocol, variant and interface in use. Records are kept in a map keyed by config
 * hash. Sources for discovered masters go through CreateSource and the same number counter but are
 * handed to the caller instead. mu_ is not recursive, so helpers that lock it must be called
 * without it held.
 */
#include "core/sources/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/stdout.h"
#include "core/commands/command_registry.h"
#include "core/config/holders.h"
#include "core/sources/listing.h"
#include "core/sources/protocols.h"

namespace velkarin::core::sources {

TimeSourceStore::TimeSourceStore(const Config& config, const platform::NetInterfaces& interfaces,
                                 profiles::CriticalHook critical)
    : config_(config), interfaces_(interfaces), critical_(std::move(critical)) {
  // Discovered PTP masters become sources later; the PTP controller must run.
  if (config_.clock_sync.advanced.ptp_tuning.auto_discover_enabled) enabled_protocols_.insert(kProtocolPTP);
}

void TimeSourceStore::GenerateTimeSourcesFromConfig() {
  // Gathers the nonzero PTP domains of both lists before any entry is generated, because
  // adjustForProfile hands this set to the rules: those for the first primary already see a domain
  // configured on the last secondary.
  for (const auto* list : {&config_.clock_sync.primary_clocks, &config_.clock_sync.secondary_clocks}) {
    for (const auto& entry : *list) {
      if (entry.protocol == "ptp" && entry.domain != 0) ptp_domains_.insert(entry.domain);
    }
  }
  GenerateList(config_.clock_sync.primary_clocks, kClockTypePrimary);
  GenerateList(config_.clock_sync.secondary_clocks, kClockTypeSecondary);
}

void TimeSourceStore::GenerateList(const std::vector<ClockConfig>& entries, int clock_type) {
  // Copies the entry, since the refusals and profile rules rewrite it while the loaded
  // configuration stays as it is.
  for (ClockConfig entry : entries) {
    // Skipped before a number is drawn: with the second of three entries disabled, the others
    // become 1 and 2.
    if (entry.disable) continue;
    if (entry.protocol == "ptp") {
      ApplyPlatformRefusals(entry);
      if (!entry.profile.empty()) adjustForProfile(entry);
    }
    // Runs before mu_ is taken, as NextIndex and CreateSource lock it themselves. The number is
    // spent even if the record then replaces an equal one: two entries alike draw 1 and 2, and 2
    // remains. The clock type is not hashed, so a secondary replaces a primary it equals.
    TimeSourceConfiguration source = CreateSource(NextIndex(), clock_type, entry);
    std::lock_guard lock(mu_);
    // Entries alike in every hashed field are one source: the later one.
    timeSources_.insert_or_assign(source.ConfigHash, std::move(source));
  }
}

void TimeSourceStore::ApplyPlatformRefusals(ClockConfig& entry) const {
  // A source keeps its interface: the PTP controller gives it sockets
  // bound to that interface.
  if (entry.use_layer2) {
    logger_.Error("PTP-over-ethernet (L2) is not supported on Windows. Reverting to PTP over IP/UDP (L4)");
    entry.use_layer2 = false;
  }
}

void TimeSourceStore::adjustForProfile(ClockConfig& entry) {
  profiles::ProfileContext context{logger_, ptp_domains_, auto_domains_, critical_};
  profiles::adjustForProfile(entry, context);
}

TimeSourceConfiguration TimeSourceStore::CreateSource(int index, int clock_type, const ClockConfig& entry) {
  TimeSourceConfiguration source;
  source.ExternalClockConfig = entry;
  // Hashes the entry as adjusted, so a field the profile rules changed counts with its new value.
  source.ConfigHash = ComputeConfigHash(entry);
  source.Index = index;
  source.ClockType = clock_type;
  const auto kind = ClassifyProtocol(entry.protocol);
  if (!kind) {
    profiles::EndThroughCritical(critical_, sources_logger_, "Unknown time source protocol: " + entry.protocol);
  }
  source.DeviceVariant = kind->variant;
  source.Uri = std::string(DeviceVariantUri(kind->variant));
  sources_logger_.Info("Time source created: " + DescribeSource(index, entry, *kind));
  MarkEnabled(kind->protocol, kind->variant);
  AddMulticastInterface(entry);
  CheckInterface(entry);
  return source;
}

void TimeSourceStore::MarkEnabled(int protocol, int variant) {
  std::lock_guard lock(mu_);
  enabled_protocols_.insert(protocol);
  // Oscillators and fallbacks are disciplined from a PPS input.
  if (protocol == kProtocolOscillator) enabled_protocols_.insert(kProtocolPPS);
  // Generic sources leave no mark, so DeviceVariantEnabled(kVariantGeneric) stays false.
  if (variant > kVariantGeneric) enabled_variants_.insert(variant);
}

void TimeSourceStore::AddMulticastInterface(const ClockConfig& entry) {
  const bool peer_delay = entry.delay_strategy == "p2p";
  // Set before the interface is looked at, so a "p2p" source that names none, or one that is not
  // found, still counts.
  if (peer_delay) {
    std::lock_guard lock(mu_);
    enabledPTPPeerDelayMulticast_ = true;
  }
  if (entry.interface.empty()) return;
  auto found = interfaces_.ByName(entry.interface);
  if (!found) {
    sources_logger_.Error(fmt::format("Couldn't find interface {}: {}", entry.interface, found.error()));
    return;
  }
  std::lock_guard lock(mu_);
  // The first source to name an interface decides its record: if that one is not "p2p" and a later
  // one is, PeerDelay stays false here while enabledPTPPeerDelayMulticast_ is true.
  multicast_ifnames_.try_emplace(entry.interface, MulticastIface{std::move(*found), peer_delay});
}

void TimeSourceStore::CheckInterface(const ClockConfig& entry) const {
  // A PTP source on an interface the host lacks does not end the process:
  // the PTP controller reports it and runs the source on the global
  // sockets.
  if (entry.interface.empty() || entry.protocol == "ptp") return;
  auto found = interfaces_.ByName(entry.interface);
  if (found) return;
  const std::string line = fmt::format("Unknown interface: {} - {}", entry.interface, found.error());
  base::PrintLine(line);
  profiles::EndThroughCritical(critical_, sources_logger_, line);
}

int TimeSourceStore::NextIndex() {
  std::lock_guard lock(mu_);
  // The first number is 1, and numbers are not given back.
  return ++index_;
}

std::optional<TimeSourceConfiguration> TimeSourceStore::AutoCreatePTPSource(std::uint8_t domain) {
  const int index = NextIndex();
  // With seven numbers used by the configuration, discovery gets 8 and 9; the next call draws 10
  // and is refused.
  if (index >= kAutoDiscoveryIndexLimit) {
    logger_.Warn(fmt::format("Unable to auto discover new timesource in domain {}. Too many timesources exist", domain));
    return std::nullopt;
  }
  ClockConfig entry;
  entry.protocol = "ptp";
  entry.domain = domain;
  // PTP intervals are powers of two in seconds: 1 means an announce every 2 seconds, -4 means 16
  // messages a second.
  entry.announce_interval = 1;
  entry.sync_interval = -4;
  entry.delayrequest_interval = -4;
  return CreateSource(index, kClockTypeSecondary, entry);
}

std::vector<TimeSourceConfiguration> TimeSourceStore::GetSources() const {
  std::vector<TimeSourceConfiguration> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(timeSources_.size());
    for (const auto& [hash, source] : timeSources_) out.push_back(source);
  }
  // The map is ordered by digest, which has nothing to do with the configured order, so the copy
  // is sorted by number, after the lock is released.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return out;
}

std::map<std::string, MulticastIface> TimeSourceStore::MulticastIfnames() const {
  std::lock_guard lock(mu_);
  return multicast_ifnames_;
}

bool TimeSourceStore::ProtocolEnabled(int protocol) const {
  std::lock_guard lock(mu_);
  return enabled_protocols_.count(protocol) != 0;
}

bool TimeSourceStore::DeviceVariantEnabled(int variant) const {
  std::lock_guard lock(mu_);
  return enabled_variants_.count(variant) != 0;
}

bool TimeSourceStore::PTPPeerDelayMulticastEnabled() const {
  std::lock_guard lock(mu_);
  return enabledPTPPeerDelayMulticast_;
}

TimeSourceStore& GetStore() {
  // Initialised once even if several threads arrive together, and not deleted, so the reference
  // given to the command registry stays valid. The store holds no sources until
  // GenerateTimeSourcesFromConfig runs.
  static TimeSourceStore* store = [] {
    auto* made = new TimeSourceStore(AppConfig(), platform::HostNetInterfaces());
    RegisterTimeSourceCommands(GetCommandRegistry(), *made);
    return made;
  }();
  return *store;
}

}  // namespace velkarin::core::sources
