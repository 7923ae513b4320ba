/*
 * Stands in for the port beneath the unicast subscriptions and builds the messages they are fed.
 * Sends may come from the timer thread as well as from the test, so the records are kept under one
 * mutex, and the getters return copies that a test can index while more is being sent. Timers run
 * on the virtual clock: a test advances it, waits with WaitSent, then decodes the recorded bytes.
 * GrantBytes and Received cover the other direction, from a master to the handler.
 */
#pragma once
// A port for the negotiation tests: it records what the subscriptions send
// (with the virtual time of each send), and what they hand to the master
// side, the simulator and the granted intervals.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/timer_service.h"
#include "base/virtual_time_base.h"
#include "ptp/client/signalling.h"
#include "ptp/client/subscriptions.h"

namespace velkarin::ptp::testing {

struct SentSignalling {
  base::Duration at{};
  platform::UdpAddress to{};
  std::vector<std::uint8_t> bytes{};

  SignallingMessage Header() const {
    SignallingMessage m;
    m.Decode(bytes);
    return m;
  }
  RequestUnicastTransmissionTLV Request() const {
    RequestUnicastTransmissionTLV tlv;
    // The TLV begins straight after the 44-byte header. The record must be at least that long,
    // since a subspan starting past the end is undefined.
    tlv.Decode(std::span(bytes).subspan(SignallingMessage::kSize));
    return tlv;
  }
  CancelUnicastTransmissionTLV Cancel() const {
    CancelUnicastTransmissionTLV tlv;
    tlv.Decode(std::span(bytes).subspan(SignallingMessage::kSize));
    return tlv;
  }
  // The TLV type takes bytes 44 and 45, high byte first, and this is its low byte: 00 06 gives 6.
  // A record too short to have one gives 0.
  std::uint8_t TlvType() const { return bytes.size() > 45 ? bytes[45] : 0; }
  // Byte 48 follows the TLV's type and length and holds the message type in its upper half: 0xB0
  // gives 0xB. The fallback 0xFF cannot be a real result, as a shifted byte is at most 0x0F.
  std::uint8_t NegotiatedType() const { return bytes.size() > 48 ? bytes[48] >> 4 : 0xFF; }
};

inline const PortIDField kSubscriberPort{{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, 0x00, 0x01}}, 1};
inline const PortIDField kGrantingMaster{{{0xAA, 0xBB, 0xCC, 0xFF, 0xFE, 0x00, 0x00, 0x02}}, 1};

inline platform::UdpAddress MasterAt(std::uint8_t last, std::uint16_t port = 320) {
  return {platform::IPAddress::V4(192, 0, 2, last), port, {}};
}

class FakeSignallingPort : public SignallingPort {
 public:
  explicit FakeSignallingPort(base::VirtualTimeBase& time)
      : time_(time), stats_(0, nullptr, false, false, ""), timers_(time) {}

  void SendSignalling(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to) override {
    std::lock_guard lock(mu_);
    // The span is valid during the call only, so the bytes are copied.
    sent_.push_back({time_.Monotonic(), to, {bytes.begin(), bytes.end()}});
    changed_.notify_all();
  }
  std::uint8_t SignallingDomain() const override { return 4; }
  std::uint8_t SignallingVersion() const override { return kVersion2008; }
  const PortIDField& LocalPortId() const override { return kSubscriberPort; }
  PortIDField RemotePortId() const override { return kGrantingMaster; }
  // Returns the current number and then steps it, so the first datagram carries the value given to
  // SetSequence; after 65535 comes 0.
  std::uint16_t NextSignallingSequence() override { return sequence_++; }
  const core::Logger& GetLogger() const override { return logger_; }
  Statistics& Stats() override { return stats_; }
  base::TimerService& SubscriptionTimers() override { return timers_; }
  std::string SignallingInterface() const override { return interface_; }
  // The intervals first asked for, as powers of two in seconds: -4 is 16 Syncs a second, -3 is 8
  // Delay Responses a second, 1 is an Announce every 2 seconds.
  std::int8_t DesiredInterval(std::uint8_t type) const override {
    switch (type) {
      case kSync: return -4;
      case kDelayResp: return -3;
      case kAnnounce: return 1;
      default: return 0;
    }
  }
  void SetGrantedInterval(std::uint8_t type, std::int8_t interval) override {
    std::lock_guard lock(mu_);
    granted_[type] = interval;
  }
  bool HandToMasterSide(const Message& message) override {
    std::lock_guard lock(mu_);
    // False tells the handler that nobody took the message, and its walk then goes on to the TLVs
    // behind.
    if (!has_master_side_) return false;
    to_master_side_.push_back(message);
    return true;
  }
  bool HandGrantToSimulator(const platform::UdpAddress&, const GrantUnicastTransmissionTLV& grant,
                            const PortIDField&, const PortIDField& target) override {
    std::lock_guard lock(mu_);
    // False leaves the grant to the port itself. When the simulator takes it, only the target and
    // the grant are recorded.
    if (!simulator_running_) return false;
    to_simulator_.push_back({target, grant});
    return true;
  }

  // Waits (real time, up to 5 s) until n datagrams have been sent.
  bool WaitSent(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting too, so a send that has already happened is not
    // missed. n counts from the port's construction, not from this call, and false means the time
    // ran out.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return sent_.size() >= n; });
  }
  std::vector<SentSignalling> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::size_t SentCount() const {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  std::map<std::uint8_t, std::int8_t> Granted() const {
    std::lock_guard lock(mu_);
    return granted_;
  }
  std::vector<Message> ToMasterSide() const {
    std::lock_guard lock(mu_);
    return to_master_side_;
  }
  std::vector<std::pair<PortIDField, GrantUnicastTransmissionTLV>> ToSimulator() const {
    std::lock_guard lock(mu_);
    return to_simulator_;
  }
  void SetMasterSide(bool on) {
    std::lock_guard lock(mu_);
    has_master_side_ = on;
  }
  void SetSimulatorRunning(bool on) {
    std::lock_guard lock(mu_);
    simulator_running_ = on;
  }
  // interface_ is not covered by mu_, so set it before any subscription is running.
  void SetInterface(std::string name) { interface_ = std::move(name); }
  void SetSequence(std::uint16_t next) { sequence_ = next; }

 private:
  base::VirtualTimeBase& time_;
  core::Logger logger_{"PTP/Client/4"};
  Statistics stats_;
  std::atomic<std::uint16_t> sequence_{0};
  std::string interface_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<SentSignalling> sent_;
  std::map<std::uint8_t, std::int8_t> granted_;
  std::vector<Message> to_master_side_;
  std::vector<std::pair<PortIDField, GrantUnicastTransmissionTLV>> to_simulator_;
  bool has_master_side_ = false;
  bool simulator_running_ = false;
  // Last: its thread ends before anything a callback could touch goes.
  base::TimerService timers_;
};

// A received Signalling datagram as the port's dispatch hands it over.
inline Message Received(std::vector<std::uint8_t> bytes, const platform::UdpAddress& from) {
  Message m;
  m.Data.DataBuffer.Data = std::move(bytes);
  // Taken from the stored vector, because bytes has been moved from by now.
  m.Data.DataBuffer.BytesRead = m.Data.DataBuffer.Data.size();
  m.Data.SourceIPAddr = from;
  m.Header.Decode(m.Data.DataBuffer.Data);
  return m;
}

// A master's GRANT to the local port.
inline std::vector<std::uint8_t> GrantBytes(std::uint8_t type, std::int8_t interval, std::uint32_t duration,
                                            const PortIDField& target = kSubscriberPort) {
  GrantUnicastTransmissionTLV g;
  g.MessageType = static_cast<std::uint8_t>(type << 4);
  g.LogMessageInterval = interval;
  // In seconds; a duration of 0 makes the message a refusal.
  g.Duration = duration;
  g.Suffix[1] = 1;
  auto a = EncodeGrant({kVersion2008, 4, kGrantingMaster, 7}, target, g);
  return {a.begin(), a.end()};
}

}  // namespace velkarin::ptp::testing
