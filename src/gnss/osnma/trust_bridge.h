#pragma once
// The trust bridge: fetches OSNMA trust anchors and trusted-time profiles
// from the proxy, validates them, injects them into the attached receiver
// and watches it authenticate; its loops poll the receiver's OSNMA and
// time-trust state.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/time_base.h"
#include "core/logging/logger.h"
#include "gnss/device/generic_gnss_device.h"
#include "gnss/osnma/config.h"
#include "gnss/osnma/context.h"
#include "gnss/osnma/messages.h"
#include "gnss/osnma/records.h"

namespace velkarin::gnss::osnma {

struct ProxyResponse {
  long status = 0;
  std::string body;
};
// One GET of the proxy with a whole-request limit, ended early by stop.
using ProxyGet =
    std::function<base::Result<ProxyResponse>(const std::string& url, base::Duration timeout, std::stop_token stop)>;

// What the bridge runs on. The defaults are the real time base, the agent's
// clock services and the HTTP client.
struct BridgeEnvironment {
  base::TimeBase* time = nullptr;
  std::function<base::WallTime()> now;
  ProxyGet get;
};
BridgeEnvironment DefaultBridgeEnvironment();
// GETs through the HTTP client (a new one per request, as the limit is the
// request's); `ca_file` replaces the system's CAs when not empty.
ProxyGet HttpProxyGet(std::string ca_file = {});

struct mgaAckResult {
  bool Accepted = false;
  std::uint8_t InfoCode = 0;
  std::string InfoMsg;
  std::uint8_t MsgId = 0;
};

class TrustBridge : public std::enable_shared_from_this<TrustBridge> {
 public:
  // Use NewTrustBridge.
  TrustBridge(Config config, core::Logger logger, BridgeEnvironment env);
  // Ends background verifications and loops, and detaches the callbacks.
  ~TrustBridge();
  TrustBridge(const TrustBridge&) = delete;
  TrustBridge& operator=(const TrustBridge&) = delete;

  void SetGNSSDevice(std::shared_ptr<device::GenericGNSSDevice> device);
  base::Status Start(const Context& ctx);
  base::Status Stop();
  base::Status SetEnabled(const Context& ctx, bool enable);

  // Settings.
  bool isEnabled() const;
  bool isForceUpdateEnabled() const;
  void setEnabled(bool enable);

  // Proxy.
  base::Result<std::optional<TrustAnchorData>> fetchLatestTrustAnchor(const Context& ctx);
  base::Result<std::optional<TrustedTimeData>> fetchLatestTrustedTime(const Context& ctx);
  bool shouldUpdate(const std::optional<TrustAnchorData>& anchor) const;
  bool shouldUpdateTrustedTime(const std::optional<TrustedTimeData>& profile) const;
  base::Status validateTrustAnchor(const TrustAnchorData& anchor) const;
  base::Status validateTrustedTime(const TrustedTimeData& profile) const;

  // Injection.
  base::Status fetchAndInject(const Context& ctx);
  base::Status injectTrustAnchor(const TrustAnchorData& anchor);
  base::Status InjectTimeUTC(const Context& ctx, int leap_seconds, std::int64_t accuracy_seconds);
  base::Status injectTrustedTimeFromProxy(const Context& ctx);
  base::Status WaitForMGAAck(const Context& ctx, const std::string& name);
  base::Status VerifyAuthentication(const Context& ctx);
  void pollOsnmaProgress(const Context& ctx);
  base::Status EnableMGAAckAiding(const Context& ctx);
  base::Status EnableRxmSfrbx(const Context& ctx);
  base::Status EnableOSNMA(const Context& ctx);
  base::Status DisableOSNMA(const Context& ctx);
  base::Status EnableOsnmaTimesync(const Context& ctx);
  base::Status DisableOsnmaTimesync(const Context& ctx);
  ubx::Bytes buildUBXMessage(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload) const;
  base::Status sendUBXMessage(std::span<const std::uint8_t> frame, const std::string& name);
  base::Status sendUBXMessageConfirmed(std::span<const std::uint8_t> frame, const std::string& name,
                                       base::Duration timeout);

  // Status polls.
  void pollOSNMAStatus(const Context& ctx);
  void pollCfgGalUseOSNMA(const Context& ctx);
  void pollNavTimeTrusted(const Context& ctx);
  void pollSecSig(const Context& ctx);
  void pollNavPvt(const Context& ctx);
  void pollNavTimeUTC(const Context& ctx);
  std::optional<ubx::UBXSecOsnmaPayload> pollSecOsnma(const Context& ctx);
  base::Status pollNavSigStatus();
  base::Status pollNavSatStatus();
  void logSecOsnmaStatus(const ubx::UBXSecOsnmaPayload& status) const;

  // For inspection.
  std::optional<TrustAnchorData> CurrentAnchor() const;
  std::optional<TrustedTimeData> CurrentTrustedTime() const;
  int OsnmaAuthCount() const;
  // Running background verifications.
  std::size_t Verifications();

 private:
  struct Settings {
    std::string proxy_url;
    base::Duration http_timeout;
  };
  Settings getHTTPSettings() const;
  base::Duration getPollInterval() const;
  base::Duration getTimeTrustedPollInterval() const;
  base::Duration getTrustedTimeInjectInterval() const;
  std::shared_ptr<device::GenericGNSSDevice> Device() const;
  base::Result<std::optional<std::string>> FetchBody(const Context& ctx, const char* path);
  void StartLoop(const Context& ctx, base::Duration period, std::function<void(const Context&)> work);
  void StartVerification(const Context& ctx);
  base::Status Switch(device::ConfirmedCommandStatus status, const std::string& prefix);
  template <class T>
  bool WaitingPoll(const Context& ctx, Poll poll, base::Channel<T>& answers, const char* send_failed,
                   const char* no_answer, std::optional<T>* taken = nullptr);
  void drainMGAAckChan();
  void NotifyOSNMAAuthenticated();

  core::Logger logger_;
  BridgeEnvironment env_;
  base::TimeBase& time_;

  mutable std::shared_mutex mu_;
  Config config_;
  std::shared_ptr<device::GenericGNSSDevice> gnssDevice_;
  std::optional<TrustAnchorData> currentAnchor_;
  std::optional<TrustedTimeData> currentTrustedTime_;

  std::mutex operationMu_;
  std::stop_source done_;
  std::once_flag stopOnce_;
  std::mutex loopsMu_;
  std::vector<std::jthread> loops_;  // the wait group: Stop joins them

  base::Channel<bool> osnmaVerified_{1};
  mutable std::mutex osnmaAuthCountLock_;
  int osnmaAuthCount_ = 0;
  base::Channel<bool> pingChan_{1};
  base::Channel<mgaAckResult> mgaAckChan_{4};
  base::Channel<ubx::UBXSecSigPayload> secSigChan_{1};
  base::Channel<ubx::UBXSecOsnmaPayload> secOsnmaChan_{1};
  base::Channel<ubx::UbxNavTimeTrustedPayload> navTimeTrustedChan_{1};
  base::Channel<ubx::UBXNavPvtPayload> navPvtChan_{1};
  base::Channel<ubx::UBXNavTimeUTCPayload> navTimeUTCChan_{1};

  // Background verifications: not in the wait group, but joined when the
  // bridge goes, so none outlives it.
  struct Verification {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex verificationsMu_;
  std::vector<Verification> verifications_;
};

base::Result<std::shared_ptr<TrustBridge>> NewTrustBridge(Config config, core::Logger logger,
                                                          BridgeEnvironment env = DefaultBridgeEnvironment());

}  // namespace velkarin::gnss::osnma
