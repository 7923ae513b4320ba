#include "ptp/client/offsets.h"

#include <fmt/printf.h>

#include <cmath>
#include <limits>
#include <utility>

#include "base/int128.h"
#include "core/config/holders.h"
#include "core/events/tessarin_log_entries.h"
#include "discipline/adjusttime/adjusttime.h"
#include "discipline/servo/servo.h"
#include "discipline/statistics/moving_median.h"
#include "discipline/statistics/moving_minimum.h"

namespace velkarin::ptp {

namespace {

constexpr std::int64_t kDefaultFilterLength = 150;
constexpr std::uint16_t kForwardFallback = 64;
constexpr std::uint16_t kReverseFallback = 128;

// Timestamps and corrections come from the wire, so every sum and
// difference of them saturates instead of wrapping.
base::Duration Clamp(base::Int128 ns) {
  constexpr base::Int128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr base::Int128 hi = std::numeric_limits<std::int64_t>::max();
  return base::Duration(static_cast<std::int64_t>(ns < lo ? lo : (ns > hi ? hi : ns)));
}
base::Duration Sub(base::Duration a, base::Duration b) {
  return Clamp(base::Int128{a.count()} - b.count());
}
base::Duration Add(base::Duration a, base::Duration b) {
  return Clamp(base::Int128{a.count()} + b.count());
}
base::Duration Between(base::WallTime from, base::WallTime to) {
  return Clamp(base::Int128{to.UnixNanos()} - from.UnixNanos());
}
// The mean of two parts, truncated towards zero.
std::int64_t Half(base::Duration a, base::Duration b) {
  return static_cast<std::int64_t>((base::Int128{a.count()} + b.count()) / 2);
}

int KindIndex(std::uint16_t kind) {
  switch (kind) {
    case kT1: return 0;
    case kT2: return 1;
    case kT3: return 2;
    case kT4: return 3;
    case kT1P2P: return 4;
    case kT2P2P: return 5;
    default: return -1;
  }
}

bool IsForwardKind(std::uint16_t kind) { return kind == kT1 || kind == kT2; }

bool Has(const TsForSeqNo& slot, std::uint16_t bits) { return (slot.set & bits) == bits; }
base::WallTime At(const TsForSeqNo& slot, std::uint16_t kind) { return slot.ts[KindIndex(kind)]; }

// Empties a slot in place; the texts keep their storage for the next Sync.
void Clear(TsForSeqNo& slot) {
  slot.sequenceNumber = 0;
  slot.ts = {};
  slot.set = 0;
  slot.partial = 0;
  slot.ifname.clear();
  slot.exttssrc = 0;
  slot.logSource = {};
  slot.uri = {};
  slot.waitForDelayReq = false;
  slot.asymmetryCompensation = {};
  slot.peerIdentity.reset();
  slot.utcOffsetCorrection = {};
  slot.sourceGroup.clear();
}

}  // namespace

Offsets::Offsets(OffsetsConfig config, const core::SteeringConfig& steering, Collaborators with)
    : config_(std::move(config)),
      logger_("PTP/Client/" + config_.source.str() + "/Offsets"),
      with_(std::move(with)),
      monitorOnly_(config_.monitorOnly) {
  drBound_.fill(-1);
  if (with_.events == nullptr) with_.events = &core::ProcessEventSink();
  configureFilter(steering);
}

void Offsets::configureFilter(const core::SteeringConfig& steering) {
  if (steering.outlier_filter_type == "relaxed") {
    filterTolerance_ = 0.1;
  } else if (steering.outlier_filter_type == "moderate") {
    filterTolerance_ = 0.05;
  } else {
    filterTolerance_ = 0;
  }
  // A length below 1 cannot make a window; such a setting means the default.
  const std::int64_t length = steering.outlier_filter_length < 1 ? kDefaultFilterLength : steering.outlier_filter_length;
  const auto window = static_cast<std::size_t>(length);
  if (!steering.outlier_filter_enabled || config_.usingPeerDelay) {
    pathDelaySmoother_ = std::make_unique<discipline::MovingMedian>(window);
    filterOutliers_ = false;
  } else {
    pathDelaySmoother_ = std::make_unique<discipline::MovingMinimum>(window);
    filterOutliers_ = true;
  }
}

void Offsets::prepareTS(const SyncContext& sync) {
  std::lock_guard lock(lock_);
  TsForSeqNo& slot = tsCollection_[sync.sequenceNumber & 0xff];
  Clear(slot);
  slot.sequenceNumber = sync.sequenceNumber;
  slot.partial = sync.partial;
  slot.ifname.assign(sync.ifname);
  slot.exttssrc = sync.exttssrc;
  slot.logSource = sync.logSource;
  slot.uri = sync.uri;
  slot.waitForDelayReq = sync.fullExchange;
  slot.peerIdentity = sync.peerIdentity;
  slot.utcOffsetCorrection = sync.utcOffsetCorrection;
  slot.sourceGroup.assign(sync.sourceGroup);
}

TsForSeqNo* Offsets::SlotFor(std::uint16_t sequence, std::uint16_t kind) {
  if (IsForwardKind(kind)) return &tsCollection_[sequence & 0xff];
  if (drBound_[sequence & 0xff] != sequence) return nullptr;
  return &tsCollection_[drBindings_[sequence & 0xff] & 0xff];
}

void Offsets::bindSequenceNumbers(std::uint16_t delay_request, std::uint16_t sync) {
  std::lock_guard lock(lock_);
  drBindings_[delay_request & 0xff] = sync;
  drBound_[delay_request & 0xff] = delay_request;
}

bool Offsets::isT2ForSeqNumberSet(std::uint16_t sync) {
  std::lock_guard lock(lock_);
  const TsForSeqNo& slot = tsCollection_[sync & 0xff];
  return slot.sequenceNumber == sync && Has(slot, kT2);
}

bool Offsets::isT4ForSeqNumberSet(std::uint16_t delay_request) {
  std::lock_guard lock(lock_);
  const TsForSeqNo* slot = SlotFor(delay_request, kT4);
  return slot != nullptr && slot->sequenceNumber == drBindings_[delay_request & 0xff] && Has(*slot, kT4);
}

void Offsets::addAsymmetryCompensation(std::uint16_t sequence, std::uint16_t kind, std::int64_t scaled_ns) {
  if (KindIndex(kind) < 0) return;
  std::lock_guard lock(lock_);
  TsForSeqNo* found = SlotFor(sequence, kind);
  if (found == nullptr) return;
  TsForSeqNo& slot = *found;
  base::Duration& compensation = slot.asymmetryCompensation[IsForwardKind(kind) ? 0 : 1];
  compensation = Add(compensation, base::Duration(scaled_ns / 65536));
}

void Offsets::addTimestamp(std::uint16_t sequence, std::uint16_t kind, base::WallTime time) {
  const int index = KindIndex(kind);
  if (index < 0) return;
  // The zero time and anything in the first second of 1970 are what an
  // unset or failed timestamp looks like.
  if (time.IsZero() || (time.UnixNanos() >= 0 && time.UnixNanos() < base::kSecond.count())) return;
  std::lock_guard lock(lock_);
  TsForSeqNo* found = SlotFor(sequence, kind);
  if (found == nullptr) return;
  TsForSeqNo& slot = *found;
  if (Has(slot, kind)) return;
  slot.ts[index] = time;
  slot.set |= kind;
  if (Has(slot, kT1P2P | kT2P2P)) {
    t12P2Ppart_ = Sub(Between(At(slot, kT1P2P), At(slot, kT2P2P)), slot.asymmetryCompensation[0]);
  }
  // A peer-delay exchange also needs its own request's part, whose send
  // time is filed by the send task and may come after the answer.
  const std::uint16_t reverse = config_.usingPeerDelay ? (kT3 | kT4 | kT1P2P | kT2P2P) : (kT3 | kT4);
  if (Has(slot, reverse)) {
    ReverseStep(slot);
  } else if (Has(slot, kT1 | kT2)) {
    ForwardStep(slot);
  }
}

bool Offsets::BelowTolerance(base::Duration part) const {
  return static_cast<double>(part.count()) < static_cast<double>(lastUniDelay_.count()) * (1 + filterTolerance_);
}

void Offsets::ForwardStep(TsForSeqNo& slot) {
  t12part_ = Sub(Between(At(slot, kT1), At(slot, kT2)), slot.asymmetryCompensation[0]);
  slot.set |= kForwardDone;
  if (config_.shouldLogLatency) logMeshLatency(t12part_, "T12");
  const bool have_delay = lastUniDelay_ != base::Duration::zero();
  if (!filterOutliers_) {
    if (have_delay) submitObservation(slot, Sub(t12part_, lastUniDelay_), false);
  } else if (have_delay && BelowTolerance(t12part_)) {
    if (t34part_ != base::Duration::zero()) submitObservation(slot, Sub(t12part_, lastUniDelay_), false);
    slot.set |= kSubmitted;
  }
  if (slot.waitForDelayReq && !Has(slot, kReverseDone)) {
    // The times stay for the observation; the reverse step finishes.
    slot.set &= static_cast<std::uint16_t>(~(kT1 | kT2));
    return;
  }
  Fallback(slot, kForwardFallback);
  Clear(slot);
}

void Offsets::ReverseStep(TsForSeqNo& slot) {
  t34part_ = Sub(Between(At(slot, kT3), At(slot, kT4)), slot.asymmetryCompensation[1]);
  if (config_.usingPeerDelay) {
    CalculateP2PPathDelay(slot);
  } else {
    CalculateE2EPathDelay(slot);
  }
  slot.set |= kReverseDone;
  if (config_.shouldLogLatency) logMeshLatency(t34part_, "T34");
  if (filterOutliers_ && lastUniDelay_ != base::Duration::zero() && BelowTolerance(t34part_) &&
      t12part_ != base::Duration::zero()) {
    submitObservation(slot, Sub(lastUniDelay_, t34part_), false);
    slot.set |= kSubmitted;
  }
  if (slot.waitForDelayReq && Has(slot, kForwardDone)) {
    Fallback(slot, kReverseFallback);
    Clear(slot);
    return;
  }
  // The forward step finishes the exchange when T1 arrives.
  slot.set &= static_cast<std::uint16_t>(~(kT3 | kT4));
}

// An exchange whose offsets all looked like outliers still reports one, so
// the servo is never starved; consecutive ones alternate direction, so a
// path whose one side is noisy does not bias the result. `own` is the
// direction of the step that got here, used while there is no last one.
void Offsets::Fallback(TsForSeqNo& slot, std::uint16_t own) {
  if (!filterOutliers_ || Has(slot, kSubmitted)) return;
  std::uint16_t direction = own;
  if (lastOutlierTypeLogged_ == kForwardFallback) direction = kReverseFallback;
  if (lastOutlierTypeLogged_ == kReverseFallback) direction = kForwardFallback;
  const base::Duration offset =
      direction == kForwardFallback ? Sub(t12part_, lastUniDelay_) : Sub(lastUniDelay_, t34part_);
  lastOutlierTypeLogged_ = direction;
  submitObservation(slot, offset, warmUpCounter_ >= kWarmUpCount);
}

void Offsets::CalculateE2EPathDelay(const TsForSeqNo& slot) {
  if (slot.partial != 0 || t34part_ == base::Duration::zero() || t12part_ == base::Duration::zero()) return;
  // Until warmed up each delay stands alone: a minimum taken over the first
  // exchanges of a new master would hold on to a stray low value.
  if (warmUpCounter_ < kWarmUpCount && filterOutliers_) pathDelaySmoother_->Reset();
  lastUniDelay_ = base::Duration(pathDelaySmoother_->Sample(Half(t34part_, t12part_)));
}

void Offsets::CalculateP2PPathDelay(const TsForSeqNo& slot) {
  if (slot.partial != 0 || t12P2Ppart_ == base::Duration::zero() || t34part_ == base::Duration::zero()) return;
  lastUniDelay_ = base::Duration(pathDelaySmoother_->Sample(Half(t12P2Ppart_, t34part_)));
}

void Offsets::submitObservation(const TsForSeqNo& slot, base::Duration offset, bool filtered) {
  const bool zeroed = warmUpCounter_ < kZeroedOffsets;
  if (zeroed) offset = base::Duration::zero();
  if (!filtered) errorOfSource_.AddValue(static_cast<double>(offset.count()));

  core::sources::SingleObservation obs;
  const base::Duration corrected = Add(offset, slot.utcOffsetCorrection);
  obs.Offset = corrected.count() == std::numeric_limits<std::int64_t>::min() ? base::Duration::max() : -corrected;
  obs.Oneway = zeroed ? base::Duration::zero() : lastUniDelay_;
  obs.Source = slot.uri.empty() ? config_.source : slot.uri;
  obs.LogSource = slot.logSource;
  obs.ConfiguredLogSource = config_.configuredLogSource;
  obs.Role = config_.role;
  obs.Protocol = config_.protocol;
  obs.AdditionalTTL = 0;
  obs.Interval = interval_;
  obs.Partial = slot.partial;
  obs.Ifname = slot.ifname;
  obs.ExtTsSrc = slot.exttssrc;
  obs.LocalTS = At(slot, kT2);
  obs.MonitorOnly = monitorOnly_;
  obs.Filtered = filtered;
  obs.ClientFilterEnabled = filterOutliers_;
  if (slot.peerIdentity) obs.PeerIdentity = *slot.peerIdentity;
  obs.DeviceVariant = 0;
  obs.SourceGroup = slot.sourceGroup;
  with_.globalOffsets(std::move(obs));

  if (warmUpCounter_ < kWarmUpCount && slot.partial == 0) ++warmUpCounter_;
}

void Offsets::logMeshLatency(base::Duration part, std::string_view type) {
  core::TessarinMeshLatencyLogEntry entry;
  entry.Name = config_.remoteName;
  entry.ID = config_.remoteID;
  entry.Type = std::string(type);
  entry.Distance = part.count();
  entry.Log(*with_.events);
}

void Offsets::updatePacketsPerSecond(std::int8_t interval) {
  std::lock_guard lock(lock_);
  interval_ = interval;
  logger_.Info(fmt::sprintf("Client packets per second rate now: %f", std::exp2(-static_cast<double>(interval))));
}

void Offsets::SetMonitorOnly(bool monitor_only) {
  std::lock_guard lock(lock_);
  monitorOnly_ = monitor_only;
}

double Offsets::GetErrorOfSource() {
  std::lock_guard lock(lock_);
  return errorOfSource_.GetStdDev();
}

discipline::StdDev Offsets::GetStdDev() {
  std::lock_guard lock(lock_);
  return errorOfSource_;
}

std::vector<double> Offsets::GetErrorOfSourceResults() {
  std::lock_guard lock(lock_);
  return errorOfSource_.GetResults();
}

base::Duration Offsets::LastUniDelay() {
  std::lock_guard lock(lock_);
  return lastUniDelay_;
}

std::int8_t Offsets::Interval() {
  std::lock_guard lock(lock_);
  return interval_;
}

int Offsets::WarmUpCounter() {
  std::lock_guard lock(lock_);
  return warmUpCounter_;
}

bool Offsets::FilterOutliers() {
  std::lock_guard lock(lock_);
  return filterOutliers_;
}

double Offsets::FilterTolerance() {
  std::lock_guard lock(lock_);
  return filterTolerance_;
}

std::unique_ptr<Offsets> newOffsets(OffsetsConfig config) {
  auto& servo_offsets = discipline::servo::GetServo().GetOffsets();
  Offsets::Collaborators with;
  with.globalOffsets = [&servo_offsets](core::sources::SingleObservation obs) {
    servo_offsets.RegisterObservation(std::move(obs));
  };
  return std::make_unique<Offsets>(std::move(config), core::AppConfig().clock_sync.advanced.steering, std::move(with));
}

PacketThrottling::PacketThrottling(std::uint64_t max_packets_per_second, Clock now)
    : maxPacketsPerSecond_(max_packets_per_second), now_(std::move(now)) {
  if (!now_) now_ = [] { return discipline::adjusttime::GetPreciseTime(); };
  lastTime_ = now_();
  entropy_.seed(static_cast<std::uint64_t>(lastTime_.UnixNanos()));
}

bool PacketThrottling::shouldIgnore(int queue) {
  if (queue == 1) return false;
  ++packetCounter_;
  if (maxPacketsPerSecond_ == 0) return false;
  if (packetCounter_ % maxPacketsPerSecond_ == 0) {
    const base::WallTime now = now_();
    const base::Duration took = Between(lastTime_, now);
    lastTime_ = now;
    // A clock stepped back gives no rate to go by: keep everything until
    // the next measurement rather than drop everything.
    lastProbability_ = (took > base::kSecond || took < base::Duration::zero()) ? 0 : took.count();
    return false;
  }
  if (lastProbability_ == 0) return false;
  std::uniform_int_distribution<std::int64_t> draw(0, base::kSecond.count() - 1);
  return draw(entropy_) >= lastProbability_;
}

std::unique_ptr<PacketThrottling> NewPacketThrottling(std::uint64_t max_packets_per_second) {
  return std::make_unique<PacketThrottling>(max_packets_per_second);
}

}  // namespace velkarin::ptp
