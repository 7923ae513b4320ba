#pragma once
// What a port instance stands for (Origin) and its message counters,
// published once a second as a PTP load event (Statistics).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/events/event_sink.h"
#include "core/events/ptp_load_log_entry.h"

namespace velkarin::ptp {

// Origin type numbers: 0 normal, 1 the mesh, 2 time-as-a-service,
// 3 simulator.
inline constexpr std::array<std::string_view, 4> OriginTypeNames = {"normal", "tessarin", "taas", "simulator"};

class Origin {
 public:
  virtual ~Origin() = default;
  virtual std::string Description() const = 0;
  virtual std::string Identifier() const = 0;
  virtual std::string Iface() const = 0;
  virtual std::string Name() const = 0;
  virtual int Type() const = 0;
  virtual int Vlan() const = 0;
};

class CommonOrigin final : public Origin {
 public:
  std::string OriginName;
  int OriginType = 0;
  std::string OriginDescription;
  int OriginVlan = 0;
  std::string OriginIface;
  std::string OriginIdentifier;

  std::string Description() const override { return OriginDescription; }
  std::string Identifier() const override { return OriginIdentifier; }
  std::string Iface() const override { return OriginIface; }
  std::string Name() const override { return OriginName; }
  int Type() const override { return OriginType; }
  int Vlan() const override { return OriginVlan; }
  void AddToIdentifier(std::string_view text) { OriginIdentifier += text; }
};

class Statistics {
 public:
  Statistics(std::uint8_t domain, std::shared_ptr<const Origin> origin, bool serve_unicast, bool serve_multicast,
             std::string log_source);

  void IncrementAnnounceMessageIn() { Add(&core::PTPPackets::Announce, true); }
  void IncrementAnnounceMessageOut() { Add(&core::PTPPackets::Announce, false); }
  void IncrementSyncMessageIn() { Add(&core::PTPPackets::Sync, true); }
  void IncrementSyncMessageOut() { Add(&core::PTPPackets::Sync, false); }
  void IncrementFollowUpMessageIn() { Add(&core::PTPPackets::FollowUp, true); }
  void IncrementFollowUpMessageOut() { Add(&core::PTPPackets::FollowUp, false); }
  void IncrementDelayReqMessageIn() { Add(&core::PTPPackets::DelayRequest, true); }
  void IncrementDelayReqMessageOut() { Add(&core::PTPPackets::DelayRequest, false); }
  void IncrementDelayRespMessageIn() { Add(&core::PTPPackets::DelayResponse, true); }
  void IncrementDelayRespMessageOut() { Add(&core::PTPPackets::DelayResponse, false); }
  void IncrementSignallingMessageIn() { Add(&core::PTPPackets::Signalling, true); }
  void IncrementSignallingMessageOut() { Add(&core::PTPPackets::Signalling, false); }
  void IncrementManagementMessageIn() { Add(&core::PTPPackets::Management, true); }
  void IncrementManagementMessageOut() { Add(&core::PTPPackets::Management, false); }
  void IncrementIrrelevantMulticastMessageIn() { Add(&core::PTPPackets::IrrelevantMulticast, true); }
  void IncrementIrrelevantMulticastMessageOut() { Add(&core::PTPPackets::IrrelevantMulticast, false); }

  // The counter the sockets add to for each own Sync or Pdelay_Resp whose
  // transmit stamp was lost (so no follow-up went out for it). Shared: a
  // socket may still hold it after the port is gone.
  const std::shared_ptr<std::atomic<std::uint64_t>>& LostTransmitStamps() const { return lost_stamps_; }

  void SetBMC(bool bmc);
  void SetLogSource(std::string log_source);
  void SetAnnounceSubscriptions(std::int64_t n);
  void SetSyncSubscriptions(std::int64_t n);
  void SetDelayReqSubscriptions(std::int64_t n);
  void SetSubscriptions(const core::PTPSubscriptions& subscriptions);
  // What the port stands for now (a load simulator stands in while it
  // runs and puts the previous origin back when it stops).
  std::shared_ptr<const Origin> GetOrigin() const;
  void SetOrigin(std::shared_ptr<const Origin> origin);

  // Publishes the period's entry and starts a new period: every counter and
  // subscription count goes back to 0. Publishing happens after the lock
  // is released.
  void Log();
  void Log(core::EventSink& sink);
  // The entry Log would publish now, without clearing anything.
  core::PTPLoadLogEntry Entry() const;

 private:
  void Add(core::InOutPackets core::PTPPackets::*pair, bool in);
  core::PTPLoadLogEntry EntryLocked() const;
  core::PTPLoadLogEntry TakeEntry();

  mutable std::mutex mu_;
  core::PTPPackets packets_;
  core::PTPSubscriptions subscriptions_;
  bool bmc_ = false;
  const bool serve_unicast_;
  const bool serve_multicast_;
  const std::uint8_t domain_;
  std::string log_source_;
  std::shared_ptr<const Origin> origin_;
  const std::shared_ptr<std::atomic<std::uint64_t>> lost_stamps_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace velkarin::ptp
