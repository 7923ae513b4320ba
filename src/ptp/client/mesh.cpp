// The port's mesh operation and the getters of the operator commands.
#include <fmt/format.h>

#include "ptp/client/client.h"
#include "ptp/client/offsets.h"
#include "ptp/client/source_error.h"
#include "ptp/client/subscriptions.h"

namespace velkarin::ptp {

namespace {
constexpr std::uint8_t kFeedTypes[] = {kSync, kDelayResp};
}  // namespace

base::Status Client::InitialiseTessarin(const platform::IPAddress& address, const PortIDField& remote,
                                        const std::string& remote_name, const std::string& remote_id) {
  tessarinFeed_ = true;
  stats_.SetLogSource(address.String());
  if (config_.ExternalClockConfig.server_only) {
    // The feed's server role: its master side becomes best master.
    if (server_) server_->InitialiseTessarin(true);
    return {};
  }
  ptpMode_ = kModeUnicast;
  {
    std::lock_guard lock(mu_);
    // A feed without a peer address has no text to resolve: its "<nil>"
    // form would go to the name service as a host name.
    remoteIP_ = address.Empty() ? std::string() : address.String();
  }
  // A peer's address that cannot be a destination fails the feed, not the
  // agent.
  if (auto st = trySetDestinations(); !st) return base::MakeError("Could not set unicast destination: " + st.error());
  temperDelayRequests_ = env_.config->clock_sync.advanced.ptp_tuning.relax_delay_requests;
  OffsetsConfig settings = OffsetsSettings();
  settings.protocol = 5;
  settings.configuredLogSource.clear();
  settings.shouldLogLatency = env_.config->clock_sync.tessarin.advanced.latency_analysis_enable;
  settings.remoteName = remote_name;
  settings.remoteID = remote_id;
  // The new pair is published whole, before the port processes Syncs from
  // the peer.
  BindNewPair(std::move(settings));
  {
    std::lock_guard lock(mu_);
    remotePortId_ = remote;
  }
  const platform::UdpAddress general{address, kGeneralPort, {}};
  for (const std::uint8_t type : kFeedTypes) {
    subscriptions_->RenewOrCreate(general, type, base::kSecond, remote, localPortId_);
  }
  // Last, so the receive task sees the whole switch once it processes
  // Syncs from the peer.
  firstBmcResetDone_.store(true, std::memory_order_release);
  return {};
}

void Client::SetInterval(std::int8_t sync_interval, std::int8_t delay_interval) {
  if (config_.ExternalClockConfig.server_only) return;
  const bool sync_changed = sync_interval != desiredSyncInterval_.load();
  const bool delay_changed = delay_interval != desiredDelayResponseInterval_.load();
  if (!sync_changed && !delay_changed) return;
  if (auto validation = CurrentValidation()) validation->UpdateDesiredIntervals(sync_interval, delay_interval);
  platform::IPAddress ip;
  {
    std::lock_guard lock(mu_);
    ip = unicastDestinations_.General.ip;
  }
  if (sync_changed) {
    desiredSyncInterval_ = sync_interval;
    subscriptions_->UpdateDesiredInterval(ip, kSync, sync_interval);
  }
  if (delay_changed) {
    desiredDelayResponseInterval_ = delay_interval;
    subscriptions_->UpdateDesiredInterval(ip, kDelayResp, delay_interval);
  }
}

void Client::SetMonitorOnly(bool monitor_only) {
  if (config_.ExternalClockConfig.server_only) return;
  monitorOnly_ = monitor_only;
  if (auto offsets = CurrentOffsets()) offsets->SetMonitorOnly(monitor_only);
}

discipline::StdDev Client::GetStdDev() const {
  auto offsets = CurrentOffsets();
  return offsets ? offsets->GetStdDev() : discipline::StdDev(kErrorOfSourceSamples);
}

float Client::GetErrorOfSource() { return static_cast<float>(ptp::GetErrorOfSource(CurrentOffsets().get())); }
std::string Client::GetStdDevResults() { return ptp::GetStdDevResults(CurrentOffsets().get()); }
std::uint8_t Client::GetDomain() const { return config_.ExternalClockConfig.domain; }
PortIDField Client::GetLocalPortID() const { return localPortId_; }
PortIDField Client::GetRemotePortID() const { return RemotePortId(); }
std::string Client::GetRemoteIP() const { return RemoteIP(); }
std::string Client::GetSourceGroup() const { return sourceGroup_; }

std::int8_t Client::GetDesiredSyncPPS() const { return GetActualSyncPPS(); }

std::int8_t Client::GetActualDelayReqPPS() const {
  auto validation = CurrentValidation();
  return validation ? validation->ActualDelayReqInterval() : kUnknownInterval;
}

std::int8_t Client::GetDesiredDelayReqPPS() const { return GetActualDelayReqPPS(); }

base::Status Client::UpdateAnnounceMessage(const AnnounceMesageUpdate& update) {
  if (!server_) return base::MakeError("Not running as a server");
  return server_->UpdateAnnounceMessage(update);
}

std::string Client::GetTimeslotInformation() {
  if (!server_) return "server not running";
  return server_->GetTimeslotInformation(true) + "\n" + server_->GetTimeslotInformation(false) + "\n";
}

std::string Client::GetSubscriptions() { return subscriptions_->GetSubscriptions(); }

std::string Client::StartSimulator(int clients) { return simulator_.StartSimulator(*this, clients); }
std::string Client::StopSimulator() { return simulator_.StopSimulator(); }
std::string Client::GetSimulatorStats() const { return simulator_.GetSimulatorStats(); }

}  // namespace velkarin::ptp
