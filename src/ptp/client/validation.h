#pragma once
// Which received Syncs a port instance processes and which of them start a
// full exchange (Sync then Delay_Req), so that it works at its desired sync
// rate and never asks for delay measurements faster than granted or
// wanted; it also refuses repeated and old Sync sequence numbers and groups
// Syncs into windows of about a second. Intervals are signed log2 seconds;
// 127 means not yet known. A new record is made at every reset of the port.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "base/time.h"

namespace velkarin::ptp {

inline constexpr std::int8_t kUnknownInterval = 127;

class Validation {
 public:
  // Told the interval the port now processes Syncs at (the larger of the
  // master's and the desired), for the rate log.
  using RateLog = std::function<void(std::int8_t interval)>;

  explicit Validation(RateLog rate_log = {}) : rate_log_(std::move(rate_log)) {}

  // Both desired intervals; both actual ones become unknown.
  void SetDesiredIntervals(std::int8_t sync, std::int8_t delay);
  // Both desired intervals only (the mesh changes them while running).
  void UpdateDesiredIntervals(std::int8_t sync, std::int8_t delay);

  // Whether to process a Sync sent at this interval (the granted one for
  // unicast Syncs, the header's otherwise).
  bool ShouldProcessSync(std::int8_t interval);
  // Refuses a repeated or old sequence number (up to 2000 behind); opens a
  // new window when the Sync came more than 950 ms after the window's start
  // or more than 3 s before it.
  bool isSequenceNumberAndMajortimeValidForSyncMessage(std::uint16_t sequence, base::WallTime received);
  // The delay interval a Delay_Resp or Pdelay_Resp carried (or granted).
  void CommitDelayReqInterval(std::int8_t interval);
  void CalculateSendDelayReqEveryNSyncPacketValue();
  // Whether this processed Sync starts a full exchange, and the divisor.
  std::pair<bool, std::int64_t> ShouldSendDelayRequest() const;
  // The first Sync of the window.
  bool IsFullTransaction() const;

  std::int64_t ProcessEveryNSyncPacket() const;
  std::int64_t SendDelayReqEveryNSyncPacket() const;
  std::int8_t ActualSyncInterval() const;
  std::int8_t ActualDelayReqInterval() const;

 private:
  void RateChangedLocked(std::int8_t interval);
  void CalculateLocked();

  RateLog rate_log_;
  std::atomic<std::int8_t> desiredSync_{0};
  std::atomic<std::int8_t> desiredDelay_{0};
  mutable std::mutex mu_;
  std::uint16_t sequenceNumber_ = 0;
  base::WallTime majortime_{};
  std::int8_t actualSync_ = kUnknownInterval;
  std::int8_t actualDelay_ = kUnknownInterval;
  std::int64_t processEveryNSyncPacket_ = 1;
  std::int64_t sendDelayReqEveryNSyncPacket_ = 1;
  std::int64_t processedCounter_ = 0;
  std::int64_t seenCounter_ = 0;
};

}  // namespace velkarin::ptp
