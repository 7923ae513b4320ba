#include "ptp/client/subscriptions.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/go_duration.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::ptp {

const std::array<std::string_view, 16> MessageTypeNames{
    "Sync",      "Delat_Req",  "Pdelay_Req",   "Pdelay_Resp",           "Reserved (4)", "Reserved (5)",
    "Reserved (6)", "Reserved (7)", "Follow_Up", "Delay_Resp", "Pdelay_Resp_Follow_Up", "Announce",
    "Signaling", "Management", "Reserved (E)", "Reserved (F)"};

std::string MakeHash(const platform::IPAddress& ip, std::uint8_t message_type) {
  return fmt::format("{}:{}", ip.String(), message_type);
}

base::Duration GrantRenewalWait(std::uint32_t duration_seconds) {
  const base::Duration granted = static_cast<std::int64_t>(duration_seconds) * base::kSecond;
  if (granted > kRenewBeforeExpiry) return granted - kRenewBeforeExpiry;
  return std::max(base::kSecond, granted / 2);
}

// Subscription

Subscription::Subscription(SignallingPort& port, const SubscriptionState& state) : port_(port), state_(state) {}

Subscription::~Subscription() = default;

std::shared_ptr<Subscription> Subscription::NewSubscription(SignallingPort& port,
                                                            const platform::UdpAddress& remote_addr,
                                                            std::uint8_t message_type, base::Duration first_wait,
                                                            const PortIDField& remote, const PortIDField& local) {
  SubscriptionState state;
  state.messageType = message_type;
  state.unicastGrantTime = first_wait;
  state.desiredInterval = state.interval = port.DesiredInterval(message_type);
  // Negotiation is always with the master's general port, whatever port
  // the datagram that named the master came from.
  state.remoteAddr = remote_addr;
  state.remoteAddr.port = kGeneralPort;
  state.remotePortId = remote;
  state.localPortId = local;
  return std::shared_ptr<Subscription>(new Subscription(port, state));
}

void Subscription::Start() {
  std::lock_guard lock(mu_);
  if (!stopped_ && !timer_) ArmLocked(state_.unicastGrantTime);
}

void Subscription::ArmLocked(base::Duration wait) {
  std::weak_ptr<Subscription> self = weak_from_this();
  timer_ = port_.SubscriptionTimers().Schedule(wait, [self](base::TimerHandle expiry) {
    if (auto subscription = self.lock()) subscription->Expire(expiry);
  });
}

void Subscription::Expire(base::TimerHandle expiry) {
  std::lock_guard lock(mu_);
  // A stop or a reset that came while this expiry waited for the lock
  // has the last word.
  if (stopped_ || expiry != timer_) return;
  SendRequestLocked();
  state_.backoffIteration = std::min(state_.backoffIteration + 1, kMaxBackoffIteration);
  ArmLocked(kBackoffTable[static_cast<std::size_t>(state_.backoffIteration)]);
}

void Subscription::ResetTimer(base::Duration wait) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  port_.SubscriptionTimers().Cancel(timer_);
  state_.backoffIteration = 0;
  state_.unicastGrantTime = wait;
  ArmLocked(wait);
}

void Subscription::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  port_.SubscriptionTimers().Cancel(timer_);
  CancelUnicast(port_, state_.messageType, state_.remoteAddr, state_.remotePortId, state_.localPortId);
}

void Subscription::Silence() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  port_.SubscriptionTimers().Cancel(timer_);
}

void Subscription::UpdateDesiredInterval(std::int8_t interval) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  state_.desiredInterval = state_.interval = interval;
  SendRequestLocked();
}

void Subscription::RaiseInterval() {
  std::lock_guard lock(mu_);
  if (state_.interval < kMaxRequestedInterval) ++state_.interval;
}

SubscriptionState Subscription::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Subscription::SendRequestLocked() {
  RequestUnicast(port_, state_.remoteAddr, state_.messageType, state_.interval, state_.remotePortId,
                 state_.localPortId);
}

// UnicastSubscriptions

namespace {

// A refusal: ask again soon, at half the rate.
void Refused(Subscription& subscription) {
  subscription.RaiseInterval();
  subscription.ResetTimer(kRefusalRetry);
}

}  // namespace

UnicastSubscriptions::UnicastSubscriptions(SignallingPort& port, Resolver resolve)
    : port_(port), resolve_(resolve ? std::move(resolve) : Resolver(platform::ResolveIP)) {}

UnicastSubscriptions::~UnicastSubscriptions() {
  EndTableTask();
  std::lock_guard lock(mu_);
  for (auto& [key, subscription] : subscriptions_) subscription->Silence();
  subscriptions_.clear();
}

bool UnicastSubscriptions::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void UnicastSubscriptions::EndTableTask() {
  std::unique_ptr<base::SerialExecutor> task;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    task = std::move(table_task_);
  }
  // Outside the lock: the running table task may be waiting for it.
  if (task != nullptr) task->Stop();
}

std::shared_ptr<Subscription> UnicastSubscriptions::FindLocked(const platform::IPAddress& ip,
                                                               std::uint8_t message_type) const {
  auto it = subscriptions_.find(MakeHash(ip, message_type));
  return it == subscriptions_.end() ? nullptr : it->second;
}

void UnicastSubscriptions::RenewOrCreate(const platform::UdpAddress& addr, std::uint8_t message_type,
                                         base::Duration wait, const PortIDField& remote, const PortIDField& local) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (auto existing = FindLocked(addr.ip, message_type)) {
    existing->ResetTimer(wait);
    return;
  }
  auto subscription = Subscription::NewSubscription(port_, addr, message_type, wait, remote, local);
  subscriptions_.emplace(MakeHash(addr.ip, message_type), subscription);
  subscription->Start();
}

void UnicastSubscriptions::CancelForType(std::span<const std::uint8_t> message_types) {
  std::lock_guard lock(mu_);
  for (std::uint8_t type : message_types) {
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
      if (it->second->State().messageType != type) {
        ++it;
        continue;
      }
      it->second->Stop();
      it = subscriptions_.erase(it);
    }
  }
}

void UnicastSubscriptions::ReduceExpectations(const platform::UdpAddress& addr, std::uint8_t message_type,
                                              const PortIDField&) {
  std::lock_guard lock(mu_);
  auto subscription = FindLocked(addr.ip, message_type);
  if (subscription != nullptr) Refused(*subscription);
}

UnicastSubscriptions::GrantOutcome UnicastSubscriptions::ApplyGrant(const platform::UdpAddress& from,
                                                                    const GrantUnicastTransmissionTLV& grant) {
  const std::uint8_t type = grant.MessageType >> 4;
  std::lock_guard lock(mu_);
  auto subscription = FindLocked(from.ip, type);
  if (subscription == nullptr) return GrantOutcome::kIgnored;
  if (grant.Duration == 0) {
    Refused(*subscription);
    return GrantOutcome::kRefused;
  }
  subscription->ResetTimer(GrantRenewalWait(grant.Duration));
  return GrantOutcome::kGranted;
}

bool UnicastSubscriptions::UpdateDesiredInterval(const platform::IPAddress& ip, std::uint8_t message_type,
                                                 std::int8_t interval) {
  std::lock_guard lock(mu_);
  auto subscription = FindLocked(ip, message_type);
  if (subscription == nullptr) return false;
  subscription->UpdateDesiredInterval(interval);
  return true;
}

void UnicastSubscriptions::AddResolvedSource(const std::string& text, const platform::IPAddress& ip) {
  std::lock_guard lock(mu_);
  resolved_[text] = ip;
}

void UnicastSubscriptions::AddUnicastSource(const std::string& text) {
  std::string host = text;
  std::string zone;
  {
    std::lock_guard lock(mu_);
    if (unicastSources_.contains(text)) return;
    if (auto it = resolved_.find(text); it != resolved_.end()) {
      unicastSources_[text] = platform::UdpAddress{it->second, kGeneralPort, {}};
      return;
    }
  }
  const bool v6 = text.find(':') != std::string::npos;
  if (v6) {
    // fe80::1%eth0: the zone is not part of the address.
    if (auto percent = host.find('%'); percent != std::string::npos) {
      zone = host.substr(percent + 1);
      host.resize(percent);
    }
  }
  auto ip = resolve_(host);
  if (!ip.ok()) {
    port_.GetLogger().Error(
        fmt::format("Unable to resolve unicast source {}: {}", v6 ? "[" + text + "]" : text, ip.error()));
    return;
  }
  std::lock_guard lock(mu_);
  unicastSources_.emplace(text, platform::UdpAddress{*ip, kGeneralPort, zone});
}

void UnicastSubscriptions::RequestAnnounceSubscriptions() {
  std::vector<platform::UdpAddress> sources;
  {
    std::lock_guard lock(mu_);
    for (const auto& [text, addr] : unicastSources_) sources.push_back(addr);
  }
  for (const auto& addr : sources) RenewOrCreate(addr, kAnnounce, base::Duration{0}, kAllPorts, port_.LocalPortId());
}

void UnicastSubscriptions::RequestFromUnicastAnnounceMessages(const std::vector<std::string>& masters) {
  for (const auto& master : masters) {
    if (Stopped()) return;
    AddUnicastSource(master);
  }
  RequestAnnounceSubscriptions();
}

void UnicastSubscriptions::CancelAllUnicastAnnounceMessages() {
  static constexpr std::uint8_t kTypes[] = {kAnnounce};
  CancelForType(kTypes);
}

void UnicastSubscriptions::SetUnicastMasterTable(std::vector<std::string> masters) {
  CancelAllUnicastAnnounceMessages();
  auto request = [this, masters = std::move(masters)] { RequestFromUnicastAnnounceMessages(masters); };
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (table_task_ == nullptr) table_task_ = std::make_unique<base::SerialExecutor>();
    if (table_task_->Post(request)) return;
  }
  // A thousand tables waiting is no reason to lose this one.
  request();
}

void UnicastSubscriptions::Stop() {
  EndTableTask();
  std::lock_guard lock(mu_);
  for (auto& [key, subscription] : subscriptions_) subscription->Stop();
  subscriptions_.clear();
}

std::string UnicastSubscriptions::GetSubscriptions() const {
  std::lock_guard lock(mu_);
  std::string out;
  int n = 0;
  for (const auto& [key, subscription] : subscriptions_) {
    const SubscriptionState s = subscription->State();
    out += fmt::format(
        "\r\nSubscription {} :\r\n Type:\t\t\t{}\r\n Grant time:\t\t{}\r\n Remote IP:\t\t{}\r\n"
        " Remote PortID:\t\t{}\r\n Interval (desired):\t{}\r\n Backoff iteration:\t{}\r\n\r\n",
        ++n, MessageTypeNames[s.messageType & 0x0F], base::FormatDuration(s.unicastGrantTime),
        s.remoteAddr.ip.String(), s.remotePortId.String(), s.interval, s.backoffIteration);
  }
  return out;
}

std::vector<SubscriptionState> UnicastSubscriptions::States() const {
  std::lock_guard lock(mu_);
  std::vector<SubscriptionState> out;
  for (const auto& [key, subscription] : subscriptions_) out.push_back(subscription->State());
  return out;
}

std::map<std::string, platform::UdpAddress> UnicastSubscriptions::UnicastSources() const {
  std::lock_guard lock(mu_);
  return unicastSources_;
}

}  // namespace velkarin::ptp
