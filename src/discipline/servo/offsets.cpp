/*
 * Turns queued observations into one record per time source and wakes the servo when a usable
 * offset arrives. An observation passes the range check, is filed under lock_ as steering or
 * monitor-only, and has its event logged after the lock is released. Only steering sources feed
 * snapshots, candidates and the holdover decision. Each source owns a dead timer that every
 * further observation filed for it restarts; when it runs out, Expire removes the source. The one
 * mutex guards both maps and the peer filter table, and the private helpers expect it to be held,
 * except Expire, which takes it.
 */
#include "discipline/servo/offsets.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <limits>

#include "base/go_duration.h"
#include "core/events/annotation_log_entry.h"
#include "core/logging/status_registers.h"
#include "core/sources/protocols.h"
#include "discipline/statistics/interval_to_pps.h"

namespace velkarin::discipline::servo {

namespace sources = core::sources;

namespace {

// Highest accepted values, inclusive. kMaxRole also bounds the two name arrays below, so raising
// it needs a new entry in both.
constexpr int kMaxRole = 2;
constexpr int kMaxProtocol = 8;
constexpr int kMaxVariant = 6;
constexpr std::uint8_t kEventSet = 23;
constexpr base::Duration kStatusRefresh = 10 * base::kSecond;

const char* const kRoleNames[] = {"unknown", "primary", "secondary"};
const char* const kRoleTitles[] = {"Unknown", "Primary", "Secondary"};

bool InRange(int v, int max) { return v >= 0 && v <= max; }

std::string Lowest(int role) { return InRange(role, kMaxRole) ? kRoleNames[role] : "unknown"; }
std::string Title(int role) { return InRange(role, kMaxRole) ? kRoleTitles[role] : "Unknown"; }

// Text other than the two names, including a different letter case, selects the strict filter.
int FilterTypeOf(const std::string& name) {
  if (name == "relaxed") return kFilterRelaxed;
  if (name == "moderate") return kFilterModerate;
  return kFilterStrict;
}

void Announce(const core::Logger& logger, core::EventSink& sink, const std::string& text) {
  logger.Info(text);
  core::AnnotationLogEntry{text, "offsetstore", {}}.Log(sink);
}

}  // namespace

std::string ProtocolText(int protocol, int variant) {
  const std::string name(sources::ProtocolName(protocol));
  if (variant == sources::kVariantGeneric) return name;
  return fmt::format("{}({})", name, sources::DeviceVariantName(variant));
}

// The interface is part of the key, so one server reached through two interfaces is kept as two
// sources, each with its own filter, average and dead timer.
std::string TimeSourceKey(const sources::SingleObservation& obs) {
  return fmt::format("{}:{}:{}", ProtocolText(obs.Protocol, obs.DeviceVariant), obs.Source, obs.Ifname);
}

std::string RoleName(int role) { return Lowest(role); }

Offsets::Offsets(const core::Config& config, Collaborators with) : with_(with) {
  const auto& steering = config.clock_sync.advanced.steering;
  filter_type_ = FilterTypeOf(steering.outlier_filter_type);
  filter_enabled_ = steering.outlier_filter_enabled;
  // No source exists yet; the ids go into the peer table, where FindOrCreate looks them up when a
  // matching peer first reports.
  for (const auto& id : steering.outlier_filter_disabled_peer_ids) DisableFilterForPeerID(id);
}

Offsets::~Offsets() {
  std::lock_guard lock(lock_);
  for (auto* map : {&sources_, &monitoredSources_}) {
    // The timer callbacks capture this, so pending ones are cancelled before the maps are
    // destroyed.
    for (auto& [key, ts] : *map) with_.timers->Cancel(ts->timeoutTimer);
  }
}

void Offsets::RegisterObservation(sources::SingleObservation obs) {
  // A refused observation is left as it was (TrySend moves it only when
  // the channel takes it), so the warning reads its source without a copy
  // of that text for every observation taken.
  if (observationChan_.TrySend(std::move(obs))) return;
  logger_.Warn(fmt::format("Unable to register observation: {} ({})", obs.Source, observationChan_.Size()));
}

void Offsets::RunProcessObservationsLoop(std::stop_token done) {
  while (auto obs = observationChan_.Receive(done)) ProcessObservation(std::move(*obs));
}

bool Offsets::ProcessQueuedObservation() {
  auto obs = observationChan_.TryReceive();
  if (!obs) return false;
  ProcessObservation(std::move(*obs));
  return true;
}

void Offsets::ProcessObservation(sources::SingleObservation obs) {
  // Roles outside 0..2, protocols outside 0..8 and variants outside 0..6 are dropped before they
  // can create a source or enter a key.
  if (!InRange(obs.Role, kMaxRole) || !InRange(obs.Protocol, kMaxProtocol) ||
      !InRange(obs.DeviceVariant, kMaxVariant)) {
    logger_.Warn(fmt::format("Dropping observation from {}: role {}, protocol {} or device variant {} is unknown",
                             obs.Source, obs.Role, obs.Protocol, obs.DeviceVariant));
    return;
  }
  // Filled under the lock and logged after it, so writing these events does not hold up snapshots.
  std::vector<core::TimeSourceLogEntry> events;
  {
    std::lock_guard lock(lock_);
    if (obs.MonitorOnly) {
      FileMonitorOnly(obs, events);
    } else {
      FileSteering(std::move(obs), events);
    }
  }
  for (const auto& e : events) e.Log(*with_.sink);
}

// Stores the offset as reported: the source's filter and average are not consulted and the servo
// is not woken. Partial and client-filtered samples return before FindOrCreate, so they neither
// create a monitored source nor prolong its life.
void Offsets::FileMonitorOnly(const sources::SingleObservation& obs, std::vector<core::TimeSourceLogEntry>& out) {
  if (obs.Partial != 0) return;
  if (obs.ClientFilterEnabled && obs.Filtered) return;
  core::TimeSourceLogEntry event = BuildEvent(obs);
  event.MonitorOnly = true;
  out.push_back(event);
  TimeSource& ts = FindOrCreate(monitoredSources_, false, obs, TimeSourceKey(obs));
  UpdateInternals(ts, obs);
  ts.filteredOffset = obs.Offset.count();
}

void Offsets::FileSteering(sources::SingleObservation obs, std::vector<core::TimeSourceLogEntry>& out) {
  // Comes before any filter decision, so even a rejected sample proves the source alive and
  // restarts its dead timer.
  TimeSource& ts = FindOrCreate(sources_, true, obs, TimeSourceKey(obs));
  // Disabling the filter also overrides the client's own verdict, not just the store's filter.
  if (ts.filterDisabled) obs.Filtered = false;
  const std::int64_t offset = obs.Offset.count();
  // A sample the client filtered leaves the unfiltered offset, time stamps and RMS as they were.
  if (!obs.Filtered) {
    ts.unfilteredOffset = offset;
    ts.updated = true;
    ts.wasUsed = false;
    UpdateInternals(ts, obs);
  }
  // Cleared first, so a sample rejected below leaves 0 in snapshots instead of the previous
  // offset.
  ts.filteredOffset = 0;
  // The store's filter is skipped when it is disabled for this source or when the client already
  // filters for itself.
  const bool unchecked = ts.filterDisabled || obs.ClientFilterEnabled;
  if (obs.Partial != 0) {
    if (obs.Filtered || !(unchecked || !ts.filter->IsFilteredCache(offset))) return;
    ts.filteredOffset = offset;
    // A partial sample from a secondary wakes the servo only while no primary is known; a complete
    // accepted sample wakes it whatever its role. Partial samples produce no event and do not
    // enter the average.
    if (obs.Role == sources::kClockTypePrimary || !AnyPrimary()) PostWakeUp();
    return;
  }
  core::TimeSourceLogEntry event = BuildEvent(obs);
  // The full test enters the sample into the filter's window, so it runs
  // whenever the filter is consulted at all.
  if (!obs.Filtered && (unchecked || !ts.filter->IsFiltered(offset))) {
    event.EMA = ts.ema.AddValue(offset);
    // AddValue returns 0 for the first 20 accepted samples, so the event's average is marked as
    // set from the 21st on, when the seed mean first comes out.
    if (++ts.emaSamples > EMA::kSeedValues) event.ValueSet(core::TimeSourceLogEntry::kEMASet);
    ts.filteredOffset = offset;
    ts.wasUsed = false;
    PostWakeUp();
  }
  // Covers the samples added since the last complete one, partials included, then starts afresh.
  // This also runs when the sample was rejected.
  event.RawRMS = ts.rms.Get();
  // Copied before the event is moved into the list; SetLogEntries publishes this copy later.
  ts.lastLogEntry = event;
  ts.rms.Reset();
  out.push_back(std::move(event));
}

// Leaves the average and RMS unset; FileSteering fills them in for steering sources.
core::TimeSourceLogEntry Offsets::BuildEvent(const sources::SingleObservation& obs) const {
  core::TimeSourceLogEntry e;
  e.Source = obs.Source;
  e.LogSource = obs.LogSource;
  e.ConfiguredLogSource = obs.ConfiguredLogSource;
  e.Protocol = ProtocolText(obs.Protocol, obs.DeviceVariant);
  e.Type = Lowest(obs.Role);
  e.Offset = obs.Offset.count();
  e.OnewayDelay = obs.Oneway.count();
  e.Set = kEventSet;
  e.Filtered = obs.Filtered;
  e.LocalTs = obs.LocalTS;
  e.Identity = obs.PeerIdentity;
  return e;
}

// FindOrCreate has already restarted the dead timer with the previous interval and TTL, so values
// changed here affect the source's life from its next observation on.
void Offsets::UpdateInternals(TimeSource& ts, const sources::SingleObservation& obs) {
  const base::WallTime arrival = with_.clocks->ArrivalTime();
  ts.updated = true;
  ts.interval = obs.Interval;
  ts.additionalTTL = obs.AdditionalTTL;
  ts.exttssrc = obs.ExtTsSrc;
  ts.ifname = obs.Ifname;
  ts.localTs = obs.LocalTS;
  ts.rms.Add(obs.Offset.count());
  ts.arrivalInStore = arrival;
}

// The announce flag also reaches the dead timer as its steering flag, which tells Expire which map
// to search. It must therefore be true exactly when map is sources_.
TimeSource& Offsets::FindOrCreate(TimeSourceMap& map, bool announce, const sources::SingleObservation& obs,
                                  const std::string& key) {
  if (auto it = map.find(key); it != map.end()) {
    TimeSource& ts = *it->second;
    // Failure means the timer is no longer pending. Its handle still matches the source, so Expire
    // removes the source once it gets the lock, and a later observation creates it anew.
    if (!with_.timers->Reset(ts.timeoutTimer, DeadPeriod(ts))) {
      logger_.Warn(fmt::format("Timesource {} dead timer not reset. Scheduled for deletion", key));
    }
    return ts;
  }
  auto ts = std::make_unique<TimeSource>();
  ts->filter = NewNoneGausianFilter(filter_type_, filter_enabled_, obs.Source);
  ts->source = key;
  ts->address = obs.Source;
  ts->role = obs.Role;
  ts->updated = true;
  ts->protocol = obs.Protocol;
  ts->interval = obs.Interval;
  ts->additionalTTL = obs.AdditionalTTL;
  ts->exttssrc = obs.ExtTsSrc;
  ts->ifname = obs.Ifname;
  ts->localTs = obs.LocalTS;
  ts->arrivalInStore = with_.clocks->ArrivalTime();
  ts->nmeaLinkedDevice = obs.NMEALinkedDevice;
  ts->sourceGroup = obs.SourceGroup;
  if (obs.PeerIdentity) {
    ts->peerID = obs.PeerIdentity->ID;
    // The stored value counts, not just the entry's presence, since EnableFilterForPeerID leaves a
    // false entry behind.
    if (auto it = filterDisabledPeerIds_.find(ts->peerID); it != filterDisabledPeerIds_.end()) {
      ts->filterDisabled = it->second;
    }
  }
  // The first period ignores the interval: a source must report twice
  // before its own rate lengthens its life.
  ArmDeadTimer(*ts, announce, std::max(kFirstDeadPeriod, base::kSecond * std::max(ts->additionalTTL, 0)));
  // Taken before the pointer moves into the map; the object itself stays in place, so the
  // reference remains valid. The timer is already armed, but its callback needs the lock held here
  // and cannot look for the key before it is inserted.
  TimeSource& ref = *ts;
  map.emplace(key, std::move(ts));
  if (announce) Announce(logger_, *with_.sink, "New " + Lowest(obs.Role) + " time source reporting: " + key);
  // A new monitor-only source does not end holdover by itself; at least one steering source must
  // exist.
  if (!sources_.empty()) with_.clocks->DisableHoldover();
  return ref;
}

// Three intervals, but at least 15 s: an 8 s interval gives 24 s, while 4 s gives 12 s and is
// raised to 15 s. PPS on a compute module's "eth0" gets four times that, so 24 s becomes 96 s. An
// additional TTL of 120 would then lift it to 120 s; a negative one counts as 0.
base::Duration Offsets::DeadPeriod(const TimeSource& ts) const {
  base::Duration period = std::max(kFirstDeadPeriod, 3 * IntervalToDuration(ts.interval));
  if (ts.protocol == sources::kProtocolPPS && ts.ifname == "eth0" && with_.compute_module) period *= 4;
  return std::max(period, base::kSecond * std::max(ts.additionalTTL, 0));
}

void Offsets::ArmDeadTimer(TimeSource& ts, bool steering, base::Duration period) {
  // The callback holds a copy of the key and not a reference to the source, which may be gone by
  // the time it runs.
  const std::string key = ts.source;
  ts.timeoutTimer = with_.timers->Schedule(
      period, [this, key, steering](base::TimerHandle expiry) { Expire(key, steering, expiry); });
}

void Offsets::Expire(const std::string& key, bool steering, base::TimerHandle expiry) {
  std::string announcement;
  {
    std::lock_guard lock(lock_);
    TimeSourceMap& map = steering ? sources_ : monitoredSources_;
    auto it = map.find(key);
    // A different handle means the source was removed and created again under the same key, and
    // the old timer must not delete its successor.
    if (it == map.end() || it->second->timeoutTimer != expiry) return;
    if (steering) announcement = Title(it->second->role) + " time source expired: " + key;
    map.erase(it);
    // Also reached when a monitor-only source expires, so holdover may be requested again while no
    // steering source exists.
    if (sources_.empty()) with_.clocks->EnableHoldover();
  }
  if (!announcement.empty()) Announce(logger_, *with_.sink, announcement);
}

// Does not wait, as callers hold the lock. Without a notice queue it does nothing; when the queue
// is full the notice is dropped, but the offset is already filed and the next servo run can read
// it.
void Offsets::PostWakeUp() {
  if (with_.notices == nullptr || with_.notices->TrySend(ServoNotice{kNoticeOffsetStore})) return;
  logger_.Warn(fmt::format("Unable to submit WakeUp notice type: {}", NoticeName(kNoticeOffsetStore)));
}

// Expects the lock to be held. GetSourcesCount cannot stand in for it, because it would lock the
// non-recursive mutex a second time.
bool Offsets::AnyPrimary() const {
  return std::any_of(sources_.begin(), sources_.end(),
                     [](const auto& kv) { return kv.second->role == sources::kClockTypePrimary; });
}

// Copies the sources of one role, so a servo run works without the lock. With clear set, IsNew is
// true only in the first such snapshot after a sample; without it, the mark stays for the next
// reader.
Snapshot Offsets::GetSourcesSnapshot(int role, bool clear) {
  Snapshot out;
  std::lock_guard lock(lock_);
  for (auto& [key, ts] : sources_) {
    if (ts->role != role) continue;
    SourceSnapshot s;
    s.Key = key;
    s.Offset = ts->filteredOffset;
    s.Ema = ts->ema.GetValue();
    s.Role = ts->role;
    s.UnfilteredOffset = ts->unfilteredOffset;
    s.Interval = ts->interval;
    s.ExtTsSrc = ts->exttssrc;
    s.Ifname = ts->ifname;
    s.Protocol = ts->protocol;
    s.LocalTS = ts->localTs;
    s.ArrivalInStore = ts->arrivalInStore;
    s.IsNew = ts->updated;
    s.WasUsed = ts->wasUsed;
    out.emplace(key, std::move(s));
    if (clear) ts->updated = false;
  }
  return out;
}

// The local time stamp identifies the sample. Keys that have expired since the snapshot are
// skipped, and the next sample the client did not filter clears the mark again.
void Offsets::NotifyOffsetUsed(const std::vector<UsedSample>& used) {
  std::lock_guard lock(lock_);
  for (const UsedSample& u : used) {
    auto it = sources_.find(u.Key);
    // A sample that arrived since the snapshot has not steered yet.
    if (it != sources_.end() && it->second->localTs == u.LocalTS) it->second->wasUsed = true;
  }
}

int Offsets::GetSourcesCount(int role) {
  std::lock_guard lock(lock_);
  return static_cast<int>(
      std::count_if(sources_.begin(), sources_.end(), [role](const auto& kv) { return kv.second->role == role; }));
}

// Primaries come first, secondaries second; sources of unknown role are in neither count.
std::pair<int, int> Offsets::GetTimeSourceCount() {
  std::lock_guard lock(lock_);
  std::pair<int, int> counts{0, 0};
  for (const auto& [key, ts] : sources_) {
    if (ts->role == sources::kClockTypePrimary) ++counts.first;
    if (ts->role == sources::kClockTypeSecondary) ++counts.second;
  }
  return counts;
}

void Offsets::DisableFilterForPeerID(const std::string& id) {
  {
    std::lock_guard lock(lock_);
    // The table covers sources that appear later, the loop those already known.
    filterDisabledPeerIds_[id] = true;
    for (auto& [key, ts] : sources_) {
      if (ts->peerID == id) ts->filterDisabled = true;
    }
  }
  logger_.Info("Filter disabled for peerID: " + id);
}

void Offsets::EnableFilterForPeerID(const std::string& id) {
  std::lock_guard lock(lock_);
  filterDisabledPeerIds_[id] = false;
  for (auto& [key, ts] : sources_) {
    if (ts->peerID == id) ts->filterDisabled = false;
  }
}

void Offsets::TemporarilyDisableClientFilterForSourceGroupMembers(const std::string& group,
                                                                   base::Duration duration) {
  // The group name is captured by value because the second call runs from a timer, after the
  // arguments are gone. The lambda takes the lock itself, so it must not be called with the lock
  // held.
  auto set = [this, group](bool disabled) {
    std::lock_guard lock(lock_);
    for (auto& [key, ts] : sources_) {
      if (ts->sourceGroup == group) ts->filterDisabled = disabled;
    }
  };
  set(true);
  with_.timers->Schedule(duration, [set](base::TimerHandle) { set(false); });
}

void Offsets::SetLogEntries() {
  std::vector<core::TimeSourceLogEntry> list;
  {
    std::lock_guard lock(lock_);
    for (const auto& [key, ts] : sources_) {
      // Sources that have not yet delivered a complete sample have no entry and are left out.
      if (ts->lastLogEntry) list.push_back(*ts->lastLogEntry);
    }
  }
  core::SetHTTPTimeSourcesStatus(std::move(list));
}

void Offsets::RunSetLogEntriesLoop(base::TimeBase& time, std::stop_token done) {
  do {
    SetLogEntries();
  } while (time.SleepFor(kStatusRefresh, done));
}

GroupMembers Offsets::GetActiveSourceGroupMembers(const std::string& group) {
  // With no members, min stays at the largest and max at the smallest value, so callers must check
  // count before taking a difference. Offsets -40 and 25 give count 2, min -40 and max 25; a
  // member whose last sample was rejected counts as 0.
  GroupMembers g{0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  std::lock_guard lock(lock_);
  for (const auto* map : {&sources_, &monitoredSources_}) {
    for (const auto& [key, ts] : *map) {
      if (ts->sourceGroup != group) continue;
      ++g.count;
      g.min = std::min(g.min, ts->filteredOffset);
      g.max = std::max(g.max, ts->filteredOffset);
    }
  }
  return g;
}

base::Result<int> Offsets::getNMEAExtTsValueForLinkedDevice(const std::string& linked_device) {
  std::string search = linked_device;
  if (linked_device.starts_with("ocp")) {
    // Rebuilds the start of the source's key. The closing colon keeps "ocp1" from matching
    // "ocp10"; other names may match anywhere in the key, and the first hit in key order wins.
    search = fmt::format("{}:{}:", ProtocolText(sources::kProtocolNMEA, sources::kVariantOcpTimecard), linked_device);
  }
  std::lock_guard lock(lock_);
  for (const auto& [key, ts] : sources_) {
    const bool nmea = key.find("nmea") != std::string::npos || key.find("alder") != std::string::npos;
    if (nmea && key.find(search) != std::string::npos) return ts->exttssrc;
  }
  return base::MakeError("unable to find NMEA device with ParentURI: " + linked_device);
}

ElectionCandidate Offsets::CandidateOf(const TimeSource& ts) const {
  ElectionCandidate c;
  c.Protocol = ts.protocol;
  c.Device = ts.ifname.empty() ? "system" : ts.ifname;
  // The source's own address names it best (the NTP server, the master it
  // follows); the interface stands in for sources without one.
  c.URI = ParseURIAddress(ts.address).empty() ? ts.ifname : ts.address;
  c.Offset = ts.filteredOffset;
  c.LinkedDevice = ts.nmeaLinkedDevice;
  c.ExtTsSrc = ts.exttssrc;
  return c;
}

// A single primary hides all secondaries, even if its last sample was rejected and its offset is
// 0.
std::vector<ElectionCandidate> Offsets::GetSourceCandidates() {
  std::vector<ElectionCandidate> primaries, secondaries;
  std::lock_guard lock(lock_);
  for (const auto& [key, ts] : sources_) {
    if (ts->role == sources::kClockTypePrimary) primaries.push_back(CandidateOf(*ts));
    if (ts->role == sources::kClockTypeSecondary) secondaries.push_back(CandidateOf(*ts));
  }
  return primaries.empty() ? secondaries : primaries;
}

std::optional<ElectionCandidate> Offsets::GetSourceCandidate(const std::string& key) {
  std::lock_guard lock(lock_);
  auto it = sources_.find(key);
  if (it == sources_.end()) return std::nullopt;
  return CandidateOf(*it->second);
}

std::string Offsets::GetServoSources() {
  std::string out = "ParentURI\t\tLast Offset\tInterface\r\n";
  std::lock_guard lock(lock_);
  for (const auto& [key, ts] : sources_) {
    out += fmt::format("{}\t\t{}\t\t{}\r\n", key, base::FormatDuration(base::Duration(ts->filteredOffset)),
                       ts->ifname);
  }
  return out;
}

}  // namespace velkarin::discipline::servo
