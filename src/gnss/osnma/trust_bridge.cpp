/*
 * Holds the bridge's frame: construction, the receiver's callbacks, the background loops, and the
 * fetching and comparing of the proxy's records. Callbacks run on the receiver's side and pass
 * messages on through small bounded queues, which the polls and waits empty. Start needs a device
 * set beforehand; it does one fetch and one set of status polls itself and then hands over to
 * periodic loops, which Stop ends and joins. Settings, the device and the current records are
 * shared under mu_, and the getters copy them out so that the lock is not held during I/O.
 */
#include "gnss/osnma/trust_bridge.h"

#include <fmt/format.h>

#include <utility>

#include "base/stop_any.h"
#include "base/ticker.h"
#include "gnss/ubx/tables.h"
#include "platform/clock_services.h"
#include "platform/http_client.h"

namespace velkarin::gnss::osnma {

namespace {

base::WallTime AgentClockNow() {
  const auto read = platform::GetClockServices().GetSystemTimePreciseAsFileTime();
  return base::WallTime::FromUnixNanos(platform::FileTimeToUnixNanos(read.time));
}

}  // namespace

ProxyGet HttpProxyGet(std::string ca_file) {
  // The closure owns its copy of ca_file, so it can be called repeatedly and outlive the caller's
  // string.
  return [ca_file = std::move(ca_file)](const std::string& url, base::Duration timeout,
                                        std::stop_token stop) -> base::Result<ProxyResponse> {
    platform::HttpClientOptions options;
    options.timeout = timeout;
    options.ca_file = ca_file;
    platform::HttpClient client(options);
    auto response = client.Get(url, stop);
    if (!response) return base::MakeError(response.error());
    // The HTTP status is passed on unjudged; FetchBody decides what it means.
    return ProxyResponse{response->status, std::move(response->body)};
  };
}

BridgeEnvironment DefaultBridgeEnvironment() {
  BridgeEnvironment env;
  env.time = &base::RealTimeBase();
  env.now = AgentClockNow;
  env.get = HttpProxyGet();
  return env;
}

// Members are initialised in the order of their declaration, so env_ is already filled when time_
// is bound. time_ reads env_ and not the parameter, which has been moved from. env_.time may stay
// null, so use time_ instead.
TrustBridge::TrustBridge(Config config, core::Logger logger, BridgeEnvironment env)
    : logger_(std::move(logger)),
      env_(std::move(env)),
      time_(env_.time != nullptr ? *env_.time : base::RealTimeBase()),
      config_(std::move(config)) {
  // Empty hooks get the defaults here; calling an empty std::function would throw.
  if (!env_.now) env_.now = AgentClockNow;
  if (!env_.get) env_.get = HttpProxyGet();
}

base::Result<std::shared_ptr<TrustBridge>> NewTrustBridge(Config config, core::Logger logger, BridgeEnvironment env) {
  if (config.ProxyURL.empty()) return base::MakeError("proxy_url is required");
  // Shared ownership is required: SetGNSSDevice takes weak_from_this(), which is empty for a
  // bridge not held by a shared_ptr, and the callbacks would then do nothing.
  return std::make_shared<TrustBridge>(std::move(config), std::move(logger), std::move(env));
}

TrustBridge::~TrustBridge() {
  (void)Stop();
  std::vector<Verification> running;
  {
    std::lock_guard guard(verificationsMu_);
    // Taken out under the lock but joined after it is released, so a thread that needs this mutex
    // to finish cannot deadlock with the join.
    running.swap(verifications_);
  }
  // The stop goes to the whole set before the first join, so the threads wind down side by side
  // and not one after another.
  for (auto& v : running) v.thread.request_stop();
  // The jthreads join as `running` goes.
}

void TrustBridge::SetGNSSDevice(std::shared_ptr<device::GenericGNSSDevice> device) {
  std::unique_lock guard(mu_);
  gnssDevice_ = device;
  if (!device) return;
  // The callbacks reach the bridge only while it exists: the receiver's
  // task may deliver a message after the bridge has gone.
  const std::weak_ptr<TrustBridge> weak = weak_from_this();
  device->SetOSNMACallback([weak](int count) {
    if (auto self = weak.lock()) {
      {
        // The count is stored before the notification, so whoever is woken by it reads a count at
        // least this recent.
        std::lock_guard lock(self->osnmaAuthCountLock_);
        self->osnmaAuthCount_ = count;
      }
      self->NotifyOSNMAAuthenticated();
    }
  });
  device->SetMonVerCallback([weak] {
    if (auto self = weak.lock()) (void)self->pingChan_.TrySend(true);
  });
  device->SetMGAAckCallback([weak](const ubx::UBXMGAAckPayload& p) {
    auto self = weak.lock();
    if (!self) return;
    // Type 1 is taken as accepted, other values as refused.
    mgaAckResult r{p.Type == 1, p.InfoCode, ubx::MGAAckInfoCodeString(p.InfoCode), p.MsgId};
    if (!self->mgaAckChan_.TrySend(std::move(r))) self->logger_.Warn("MGA-ACK channel full, dropping result");
  });
  device->SetSecSigCallback([weak](const ubx::UBXSecSigPayload& p) {
    // A full slot drops the new message without a log line, here and in the callbacks below;
    // WaitingPoll clears the slot before it asks, so its own answer finds room.
    if (auto self = weak.lock()) (void)self->secSigChan_.TrySend(p);
  });
  device->SetSecOsnmaCallback([weak](const ubx::UBXSecOsnmaPayload& p) {
    if (auto self = weak.lock()) (void)self->secOsnmaChan_.TrySend(p);
  });
  device->SetNavTimeTrustedCallback([weak](const ubx::UbxNavTimeTrustedPayload& p) {
    if (auto self = weak.lock()) (void)self->navTimeTrustedChan_.TrySend(p);
  });
  device->SetNavPvtCallback([weak](const ubx::UBXNavPvtPayload& p) {
    if (auto self = weak.lock()) (void)self->navPvtChan_.TrySend(p);
  });
  device->SetNavTimeUTCCallback([weak](const ubx::UBXNavTimeUTCPayload& p) {
    if (auto self = weak.lock()) (void)self->navTimeUTCChan_.TrySend(p);
  });
}

// The queue has one slot, so repeated notifications collapse into one pending signal.
void TrustBridge::NotifyOSNMAAuthenticated() { (void)osnmaVerified_.TrySend(true); }

// Returns a shared_ptr copy, so callers can use the device after the lock is released.
std::shared_ptr<device::GenericGNSSDevice> TrustBridge::Device() const {
  std::shared_lock guard(mu_);
  return gnssDevice_;
}

base::Status TrustBridge::Start(const Context& ctx) {
  if (!Device()) return base::MakeError("GNSS device not set");
  // A failed first fetch does not stop the start: it is logged, and the loop below tries again
  // after one poll interval.
  if (auto st = fetchAndInject(ctx); !st) logger_.Error("Initial trust anchor fetch failed: " + st.error());
  pollOSNMAStatus(ctx);
  // The interval is read once here; a running loop keeps the period it was started with.
  StartLoop(ctx, getPollInterval(), [this](const Context& c) {
    if (auto st = fetchAndInject(c); !st) logger_.Error("Failed to fetch and inject trust anchors: " + st.error());
  });
  // A period of zero or less switches this loop off, as it does for the re-injection below.
  if (const auto period = getTimeTrustedPollInterval(); period > base::Duration::zero()) {
    StartLoop(ctx, period, [this](const Context& c) { pollNavTimeTrusted(c); });
  }
  if (const auto period = getTrustedTimeInjectInterval(); period > base::Duration::zero()) {
    StartLoop(ctx, period, [this](const Context& c) {
      if (auto st = injectTrustedTimeFromProxy(c); !st) logger_.Debug("Trusted-time re-injection: " + st.error());
    });
  }
  StartLoop(ctx, base::kSecond, [this](const Context& c) { (void)pollSecOsnma(c); });
  StartLoop(ctx, base::kSecond, [this](const Context& c) { pollSecSig(c); });
  return {};
}

// A loop's first work comes one period after the start: the ticker is made
// here, not when the task gets going. Its work sees a context that also
// ends when the bridge stops.
void TrustBridge::StartLoop(const Context& ctx, base::Duration period, std::function<void(const Context&)> work) {
  std::lock_guard guard(loopsMu_);
  // Stop requests the stop before it takes loopsMu_. A loop is therefore either refused here or
  // already in loops_ when Stop collects them, and none is left unjoined. The request is not
  // reset, so a stopped bridge starts no more loops.
  if (done_.stop_requested()) return;
  auto ticker = std::make_unique<base::Ticker>(time_, period);
  loops_.emplace_back([this, ctx, ticker = std::move(ticker), work = std::move(work)](std::stop_token own) {
    // Three sources can end the loop: the caller's context, the bridge's own stop and the
    // jthread's token. The work gets the combined token too, so a long wait inside it can end
    // early.
    const base::StopAny stop{ctx.stop, done_.get_token(), own};
    const Context loop{stop.Token(), ctx.deadline};
    while (ticker->Next(loop.stop)) work(loop);
    ticker->Stop();
  });
}

base::Status TrustBridge::Stop() {
  std::call_once(stopOnce_, [this] { done_.request_stop(); });
  std::vector<std::jthread> loops;
  {
    std::lock_guard guard(loopsMu_);
    // Swapped out so that the joins happen without the lock. A later call finds the vector empty
    // and returns at once. The loops' work must not call Stop, as a thread cannot join itself.
    loops.swap(loops_);
  }
  for (auto& t : loops) t.join();
  return {};
}

bool TrustBridge::isEnabled() const {
  std::shared_lock guard(mu_);
  return config_.Enabled;
}

bool TrustBridge::isForceUpdateEnabled() const {
  std::shared_lock guard(mu_);
  return config_.ForceUpdate;
}

void TrustBridge::setEnabled(bool enable) {
  std::unique_lock guard(mu_);
  config_.Enabled = enable;
}

// Both values are copied under one lock, so a request gets a matching pair and the lock is free
// during the transfer.
TrustBridge::Settings TrustBridge::getHTTPSettings() const {
  std::shared_lock guard(mu_);
  return {config_.ProxyURL, config_.HTTPTimeout};
}

base::Duration TrustBridge::getPollInterval() const {
  std::shared_lock guard(mu_);
  return config_.PollInterval;
}

base::Duration TrustBridge::getTimeTrustedPollInterval() const {
  std::shared_lock guard(mu_);
  return config_.TimeTrustedPollInterval;
}

base::Duration TrustBridge::getTrustedTimeInjectInterval() const {
  std::shared_lock guard(mu_);
  return config_.TrustedTimeInjectInterval;
}

base::Result<std::optional<std::string>> TrustBridge::FetchBody(const Context& ctx, const char* path) {
  const Settings s = getHTTPSettings();
  // URL and path are joined as they stand; the path brings the leading slash.
  auto response = env_.get(s.proxy_url + path, s.http_timeout, ctx.stop);
  if (!response) return base::MakeError(response.error());
  // There are three outcomes: 404 means the proxy has no record and gives an empty optional, 200
  // gives the body, and other statuses are errors. Callers must check for the error first and then
  // for the empty optional.
  if (response->status == 404) return std::optional<std::string>();
  if (response->status == 200) return std::optional<std::string>(std::move(response->body));
  return base::MakeError(fmt::format("unexpected status {}: {}", response->status, response->body));
}

base::Result<std::optional<TrustAnchorData>> TrustBridge::fetchLatestTrustAnchor(const Context& ctx) {
  auto body = FetchBody(ctx, "/api/v1/osnma/trust-anchors/latest");
  if (!body) return base::MakeError(body.error());
  if (!body->has_value()) return std::optional<TrustAnchorData>();
  auto anchor = DecodeTrustAnchor(**body);
  if (!anchor) return base::MakeError("failed to decode response: " + anchor.error());
  return std::optional<TrustAnchorData>(std::move(anchor.value()));
}

base::Result<std::optional<TrustedTimeData>> TrustBridge::fetchLatestTrustedTime(const Context& ctx) {
  auto body = FetchBody(ctx, "/api/v1/osnma/trusted-time/latest");
  if (!body) return base::MakeError(body.error());
  if (!body->has_value()) return std::optional<TrustedTimeData>();
  auto profile = DecodeTrustedTime(**body);
  if (!profile) return base::MakeError("failed to decode response: " + profile.error());
  return std::optional<TrustedTimeData>(std::move(profile.value()));
}

// Without an anchor there is nothing to inject, even when updates are forced. Otherwise the
// version must be strictly higher: with version 4 current, a fetched 4 is skipped and a 5 is
// taken.
bool TrustBridge::shouldUpdate(const std::optional<TrustAnchorData>& anchor) const {
  if (!anchor) return false;
  std::shared_lock guard(mu_);
  if (config_.ForceUpdate) return true;
  if (!currentAnchor_) return true;
  return currentAnchor_->Version < anchor->Version;
}

bool TrustBridge::shouldUpdateTrustedTime(const std::optional<TrustedTimeData>& profile) const {
  std::shared_lock guard(mu_);
  if (config_.ForceUpdate) return true;
  if (!profile) return false;
  if (!currentTrustedTime_) return true;
  return currentTrustedTime_->Version < profile->Version;
}

base::Status TrustBridge::validateTrustAnchor(const TrustAnchorData& anchor) const {
  // The namespace is spelled out because the member of the same name hides the free function.
  return osnma::validateTrustAnchor(anchor, env_.now(), logger_);
}

base::Status TrustBridge::validateTrustedTime(const TrustedTimeData& profile) const {
  return osnma::validateTrustedTime(profile, env_.now(), logger_);
}

std::optional<TrustAnchorData> TrustBridge::CurrentAnchor() const {
  std::shared_lock guard(mu_);
  return currentAnchor_;
}

std::optional<TrustedTimeData> TrustBridge::CurrentTrustedTime() const {
  std::shared_lock guard(mu_);
  return currentTrustedTime_;
}

int TrustBridge::OsnmaAuthCount() const {
  // The count has a mutex of its own, so the receiver's callback can store it without waiting for
  // mu_.
  std::lock_guard guard(osnmaAuthCountLock_);
  return osnmaAuthCount_;
}

}  // namespace velkarin::gnss::osnma
