/*
 * Thins a master's Sync stream in two steps: one divisor picks which received Syncs are processed,
 * a second picks which processed Syncs start a delay exchange. The sync interval and the delay
 * interval both feed the second divisor, so a change in either recalculates it. The sequence check
 * advances the counter that ShouldSendDelayRequest and IsFullTransaction read, so they describe
 * the Sync last accepted by it. One mutex guards counters and divisors, while the desired
 * intervals are atomics read without it.
 */
#include "ptp/client/validation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/int128.h"
#include "base/numeric.h"

namespace velkarin::ptp {

namespace {

constexpr std::int64_t kMaxDivisor = std::numeric_limits<std::int64_t>::max();

// 2^n for n >= 0, saturating at the largest divisor.
std::int64_t PowerOfTwo(int n) { return n >= 63 ? kMaxDivisor : std::int64_t{1} << n; }

}  // namespace

void Validation::SetDesiredIntervals(std::int8_t sync, std::int8_t delay) {
  desiredSync_ = sync;
  desiredDelay_ = delay;
  std::lock_guard lock(mu_);
  actualSync_ = kUnknownInterval;
  actualDelay_ = kUnknownInterval;
}

// The send divisor keeps its old value until CalculateSendDelayReqEveryNSyncPacketValue or an
// interval change recalculates it.
void Validation::UpdateDesiredIntervals(std::int8_t sync, std::int8_t delay) {
  desiredSync_ = sync;
  desiredDelay_ = delay;
}

bool Validation::ShouldProcessSync(std::int8_t interval) {
  std::lock_guard lock(mu_);
  if (interval != actualSync_) RateChangedLocked(interval);
  if (interval >= desiredSync_.load()) return true;
  // The count before the increment is tested, so with a divisor of 8 counts 0, 8 and 16 pass.
  // Syncs at or slower than the desired interval return earlier and are not counted.
  const std::int64_t taken = seenCounter_++;
  return taken % processEveryNSyncPacket_ == 0;
}

void Validation::RateChangedLocked(std::int8_t interval) {
  const std::int8_t desired = desiredSync_.load();
  // Intervals are exponents, so their difference gives the ratio: Syncs at -3 (8 per second) with
  // 0 desired give 2^3, one in 8.
  processEveryNSyncPacket_ = interval < desired ? PowerOfTwo(desired - interval) : 1;
  actualSync_ = interval;
  if (rate_log_) rate_log_(std::max(interval, desired));
  CalculateLocked();
}

void Validation::CommitDelayReqInterval(std::int8_t interval) {
  std::lock_guard lock(mu_);
  if (interval == actualDelay_) return;
  actualDelay_ = interval;
  CalculateLocked();
}

void Validation::CalculateSendDelayReqEveryNSyncPacketValue() {
  std::lock_guard lock(mu_);
  CalculateLocked();
}

void Validation::CalculateLocked() {
  // Rates as powers of two in doubles: 2^-128 .. 2^127 are exact, so an
  // unknown delay interval (2^-127 per second) gives a quotient far past
  // 64 bits, which saturates: only a window's first Sync starts an exchange.
  const double processed = std::ldexp(1.0, -actualSync_) / static_cast<double>(processEveryNSyncPacket_);
  // The slower of the granted and wanted rates wins. With one processed Sync per second, an actual
  // delay interval of 2 and a desired one of 0, the rate is 0.25 and the divisor 4.
  const double delay = std::min(std::ldexp(1.0, -actualDelay_), std::ldexp(1.0, -desiredDelay_.load()));
  if (delay >= processed) {
    sendDelayReqEveryNSyncPacket_ = 1;
    return;
  }
  const auto divisor = base::SaturatingCast<std::int64_t>(processed / delay);
  sendDelayReqEveryNSyncPacket_ = divisor == 0 ? 1 : divisor;
}

bool Validation::isSequenceNumberAndMajortimeValidForSyncMessage(std::uint16_t sequence, base::WallTime received) {
  std::lock_guard lock(mu_);
  const std::uint16_t last = sequenceNumber_;
  const auto lower = static_cast<std::uint16_t>(last - 2000);
  // After 5000, numbers 3000 to 5000 are refused, while 5001 and 2999 are taken. After 65535 the
  // wrapped 0 passes because it lies below the range.
  if (!(sequence > last) && sequence >= lower) return false;
  sequenceNumber_ = sequence;
  ++processedCounter_;
  const base::Int128 since = majortime_.IsZero() ? 0
                                                 : static_cast<base::Int128>(received.UnixNanos()) -
                                                       majortime_.UnixNanos();
  if (majortime_.IsZero() || since > 950'000'000 || since < -3'000'000'000LL) {
    majortime_ = received;
    // Zero marks the window's first Sync, which passes the modulo test for whatever divisor is
    // set.
    processedCounter_ = 0;
  }
  return true;
}

std::pair<bool, std::int64_t> Validation::ShouldSendDelayRequest() const {
  std::lock_guard lock(mu_);
  return {processedCounter_ % sendDelayReqEveryNSyncPacket_ == 0, sendDelayReqEveryNSyncPacket_};
}

bool Validation::IsFullTransaction() const {
  std::lock_guard lock(mu_);
  return processedCounter_ == 0;
}

std::int64_t Validation::ProcessEveryNSyncPacket() const {
  std::lock_guard lock(mu_);
  return processEveryNSyncPacket_;
}
std::int64_t Validation::SendDelayReqEveryNSyncPacket() const {
  std::lock_guard lock(mu_);
  return sendDelayReqEveryNSyncPacket_;
}
std::int8_t Validation::ActualSyncInterval() const {
  std::lock_guard lock(mu_);
  return actualSync_;
}
std::int8_t Validation::ActualDelayReqInterval() const {
  std::lock_guard lock(mu_);
  return actualDelay_;
}

}  // namespace velkarin::ptp
