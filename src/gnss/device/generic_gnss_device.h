#pragma once
// One u-blox receiver as the trust bridge sees it: callbacks for decoded
// messages, the OSNMA configuration senders, raw frames with or without
// waiting for the acknowledgement, and confirmed commands that run one at a
// time. The receiver code (UbxReceiver) feeds the receiver-side members.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time_base.h"
#include "base/timer_service.h"
#include "core/logging/logger.h"
#include "gnss/device/port.h"
#include "gnss/ubx/frame.h"
#include "gnss/ubx/payloads.h"

namespace velkarin::gnss::device {

enum ConfirmedCommandStatus : int {
  kQueued = 0,
  kRunning = 1,
  kSuccess = 2,
  kFailure = 3,
  kTimedOut = 4,
};
// "Queued", "Running", "Success", "Failure", "Timed Out", else "Unknown".
std::string String(ConfirmedCommandStatus status);

struct ConfirmedCommand {
  std::shared_ptr<ubx::UBXMessage> Message;
  ConfirmedCommandStatus Status = kQueued;
  base::Duration Timeout{0};
};

struct ConfirmedCommandQueue {
  std::mutex lock;            // Current, every Status change, generation
  std::mutex processOneLock;  // held for the whole run of one command
  std::deque<ConfirmedCommand> queue;  // for a command loop of the receiver's own; unused here
  ConfirmedCommand* Current = nullptr;
  // Counts commands made current, so a timer names the one it was set for.
  std::uint64_t generation = 0;
};

// A frame sent as it is.
class RawUBXMessage final : public ubx::UBXMessage {
 public:
  RawUBXMessage(ubx::UBXMessageHeader header, ubx::Bytes raw) : header_(header), raw_(std::move(raw)) {}
  ubx::UBXMessageHeader GetHeader() const override { return header_; }
  base::Result<ubx::Bytes> ToBytes() override { return raw_; }

 private:
  ubx::UBXMessageHeader header_;
  ubx::Bytes raw_;
};

// Checks length and sync bytes only; checksum and length field are taken
// as they are.
base::Result<std::shared_ptr<RawUBXMessage>> NewRawUBXMessage(std::span<const std::uint8_t> frame);

struct OsnmaWindowSummaryRecord {
  std::uint8_t AuthSVs = 0;
  bool TeslaAuth = false;
  bool DSMAuth = false;
  std::vector<ubx::UBXSecOsnmaSVAuth> SVAuth;
};

struct SecuritySnapshot {
  OsnmaWindowSummaryRecord OsnmaWindowSummary;
};

class GenericGNSSDevice {
 public:
  // The port may be empty (not opened). Timers of confirmed commands run on
  // the timer service, their waits on the time base.
  GenericGNSSDevice(core::Logger logger, std::shared_ptr<ReceiverPort> port, base::TimeBase& time,
                    base::TimerService& timers);

  void SetOSNMACallback(std::function<void(int)> f) { osnmaCallback_.Set(std::move(f)); }
  void SetNavTimeTrustedCallback(std::function<void(const ubx::UbxNavTimeTrustedPayload&)> f) {
    navTimeTrustedCallback_.Set(std::move(f));
  }
  void SetNavPvtCallback(std::function<void(const ubx::UBXNavPvtPayload&)> f) { navPvtCallback_.Set(std::move(f)); }
  void SetNavTimeUTCCallback(std::function<void(const ubx::UBXNavTimeUTCPayload&)> f) {
    navTimeUTCCallback_.Set(std::move(f));
  }
  void SetMonVerCallback(std::function<void()> f) { monVerCallback_.Set(std::move(f)); }
  void SetMGAAckCallback(std::function<void(const ubx::UBXMGAAckPayload&)> f) { mgaAckCallback_.Set(std::move(f)); }
  void SetSecSigCallback(std::function<void(const ubx::UBXSecSigPayload&)> f) { secSigCallback_.Set(std::move(f)); }
  void SetSecOsnmaCallback(std::function<void(const ubx::UBXSecOsnmaPayload&)> f) {
    secOsnmaCallback_.Set(std::move(f));
  }

  // The OSNMA configuration senders: one confirmed VALSET each, 1 s timeout.
  ConfirmedCommandStatus EnableGalileoOSNMA(bool enable);
  ConfirmedCommandStatus SetNavspgOnlyAuthdata(bool enable);
  ConfirmedCommandStatus SetNav2NavspgOnlyAuthdata(bool enable);
  ConfirmedCommandStatus SetOsnmaTimesync(bool enable);
  ConfirmedCommandStatus EnableMGAAckAiding(bool enable);
  ConfirmedCommandStatus EnableRxmSfrbxOutput(bool enable);
  // The primary output's key, then (only after Success) the secondary's.
  ConfirmedCommandStatus SetOnlyAuthenticatedNavData(bool enable);

  int getLayersValue() const;
  base::Status SendRawUBX(std::span<const std::uint8_t> frame);
  std::pair<ConfirmedCommandStatus, base::Status> SendRawUBXConfirmed(std::span<const std::uint8_t> frame,
                                                                      base::Duration timeout);
  ConfirmedCommandStatus processConfirmedCommand(ConfirmedCommand& command);
  void ResetOSNMADSMAuthLatched();

  // Receiver side: what the reading task reports.
  // An ACK-ACK (ack true) or ACK-NAK for the class and id of the running
  // command settles it; anything else changes nothing.
  void SettleAcknowledgement(std::uint8_t cls, std::uint8_t id, bool ack);
  void SetGnssModule(int model);
  int GnssModule() const;
  void SetDebug(bool debug);
  void RecordSecOsnma(const ubx::UBXSecOsnmaPayload& payload);
  void DeliverOsnmaCount(int count) { osnmaCallback_.Call(count); }
  void DeliverNavTimeTrusted(const ubx::UbxNavTimeTrustedPayload& p) { navTimeTrustedCallback_.Call(p); }
  void DeliverNavPvt(const ubx::UBXNavPvtPayload& p) { navPvtCallback_.Call(p); }
  void DeliverNavTimeUTC(const ubx::UBXNavTimeUTCPayload& p) { navTimeUTCCallback_.Call(p); }
  void DeliverMonVer() { monVerCallback_.Call(); }
  void DeliverMGAAck(const ubx::UBXMGAAckPayload& p) { mgaAckCallback_.Call(p); }
  void DeliverSecSig(const ubx::UBXSecSigPayload& p) { secSigCallback_.Call(p); }
  void DeliverSecOsnma(const ubx::UBXSecOsnmaPayload& p) { secOsnmaCallback_.Call(p); }

  // For inspection.
  SecuritySnapshot GetSecuritySnapshot() const;
  bool SecOsnmaDSMAuth() const;
  std::string UbxLastCommand() const;
  bool HasCurrentCommand();
  const core::Logger& logger() const { return logger_; }

 private:
  // A callback under its own lock; called with the lock released.
  template <class... Args>
  class Callback {
   public:
    void Set(std::function<void(Args...)> f) {
      std::lock_guard guard(mu_);
      f_ = std::move(f);
    }
    void Call(const Args&... args) {
      std::function<void(Args...)> f;
      {
        std::lock_guard guard(mu_);
        f = f_;
      }
      if (f) f(args...);
    }

   private:
    std::mutex mu_;
    std::function<void(Args...)> f_;
  };

  ConfirmedCommandStatus RunSender(std::unique_ptr<ubx::UBXValMessage> message, const char* last_command,
                                   const char* key_name, const char* info_format, bool enable);
  void writeBytesToSerialPort(std::span<const std::uint8_t> bytes);
  ConfirmedCommandStatus ReadStatus(const ConfirmedCommand& command);

  core::Logger logger_;
  std::shared_ptr<ReceiverPort> port_;
  base::TimeBase& time_;
  base::TimerService& timers_;

  mutable std::mutex stateLock_;
  int gnssModule_ = 0;
  bool debug_ = false;

  mutable std::mutex ubxLock_;
  std::string ubxLastCommand_;

  // Shared with the one-shot timers, which may fire after the device has
  // moved on (they then find another generation and do nothing).
  std::shared_ptr<ConfirmedCommandQueue> confirmedCommands_ = std::make_shared<ConfirmedCommandQueue>();

  mutable std::mutex securityLock_;
  bool secOsnmaDSMAuth_ = false;
  OsnmaWindowSummaryRecord secOsnmaWindowSummary_;
  SecuritySnapshot securitySnapshot_;

  Callback<int> osnmaCallback_;
  Callback<ubx::UbxNavTimeTrustedPayload> navTimeTrustedCallback_;
  Callback<ubx::UBXNavPvtPayload> navPvtCallback_;
  Callback<ubx::UBXNavTimeUTCPayload> navTimeUTCCallback_;
  Callback<> monVerCallback_;
  Callback<ubx::UBXMGAAckPayload> mgaAckCallback_;
  Callback<ubx::UBXSecSigPayload> secSigCallback_;
  Callback<ubx::UBXSecOsnmaPayload> secOsnmaCallback_;
};

// The process-wide slot of the registered receiver; empty unless receiver
// code fills it.
std::shared_ptr<GenericGNSSDevice> CurrentGNSSDevice();
void SetCurrentGNSSDevice(std::shared_ptr<GenericGNSSDevice> device);

// The enable and disable handlers of the receiver's command line.
struct OsnmaCommandHandlers {
  std::function<base::Status()> enable;
  std::function<base::Status()> disable;
};
// Two empty handlers clear the registry.
void SetOSNMACLIHandlers(std::function<base::Status()> enable, std::function<base::Status()> disable);
OsnmaCommandHandlers GetOSNMACLIHandlers();

}  // namespace velkarin::gnss::device
