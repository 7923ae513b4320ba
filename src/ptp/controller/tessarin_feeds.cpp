// The controller's mesh feeds: start, stop, the mesh's domains and the
// routing of their datagrams by port identity.
#include <fmt/format.h>

#include "core/sources/protocols.h"
#include "ptp/controller/controller.h"

namespace velkarin::ptp {

namespace {

// The source a feed runs as: protocol "ptp" with an Announce interval of
// 1 and the feed's own settings; the rest stays zero, false or empty.
core::sources::TimeSourceConfiguration FeedConfiguration(const TessarinSessionConfig& feed) {
  core::sources::TimeSourceConfiguration source;
  core::ClockConfig& c = source.ExternalClockConfig;
  c.protocol = "ptp";
  c.announce_interval = 1;
  c.domain = feed.Domain;
  c.sync_interval = feed.SyncInterval;
  c.delayrequest_interval = feed.DelayReqInterval;
  c.interface = feed.Iface;
  c.monitor_only = feed.MonitorOnly;
  if (feed.TessarinType == 1) {
    c.server_only = true;
    c.serve_unicast = true;
    c.unicast_master_table = {feed.LocalAddr.String()};
  } else if (feed.TessarinType == 0) {
    c.unicast_master_table = {feed.RemoteAddr.String()};
  }
  source.ClockType = core::sources::kClockTypeSecondary;
  return source;
}

}  // namespace

base::Result<std::shared_ptr<Client>> Controller::StartTessarinTimeSource(std::shared_ptr<const Origin> origin,
                                                                          const TessarinSessionConfig& feed) {
  if (!tessarinState_) return base::MakeError("Tessarin is not enabled");
  TessarinState& state = *tessarinState_;
  const PortIDField local{clockID_, feed.LocalPortNumber};
  std::stop_source stop;
  Channels channels;
  std::shared_ptr<Client> replaced;
  // A feed sends through the mesh interface's pair when it has one.
  auto client = Client::NewClient(stop.get_token(), channels, SocketsFor(Config().clock_sync.tessarin.interface),
                                  std::move(origin),
                                  FeedConfiguration(feed), local, std::nullopt, env_.clients);
  {
    std::lock_guard lock(state.mu);
    // A feed on a port number in use replaces that instance, which is
    // stopped rather than left to steer or serve until shutdown.
    if (auto old = state.byLocalPortNumber.find(feed.LocalPortNumber); old != state.byLocalPortNumber.end()) {
      replaced = old->second;
      UnfileFeedLocked(feed.LocalPortNumber, replaced);
    }
    state.byRemotePortID[feed.RemotePortID] = client;
    state.byLocalPortNumber[feed.LocalPortNumber] = client;
    state.doneChannels[feed.LocalPortNumber] = stop;
    std::erase_if(state.started, [](const std::weak_ptr<Client>& f) { return f.expired(); });
    state.started.push_back(client);
  }
  if (replaced) replaced->Stop();
  client->Start();
  // The switch to mesh operation: a client-role feed follows its peer, a
  // serving feed serves under the agent's own identity.
  base::Status switched;
  if (feed.TessarinType == 0) {
    switched = client->InitialiseTessarin(feed.RemoteAddr, feed.RemotePortID, feed.RemoteName, feed.RemoteID);
  } else if (feed.TessarinType == 1) {
    switched = client->InitialiseTessarin(feed.LocalAddr, local, feed.RemoteName, feed.RemoteID);
  }
  if (!switched) {
    logger_.Error(switched.error());
    StopTessarinTimeSource(feed);
    return base::MakeError(switched.error());
  }
  return client;
}

void Controller::UnfileFeedLocked(std::uint16_t local_port, const std::shared_ptr<Client>& instance) {
  TessarinState& state = *tessarinState_;
  if (auto done = state.doneChannels.find(local_port); done != state.doneChannels.end()) {
    done->second.request_stop();
    state.doneChannels.erase(done);
  }
  state.byLocalPortNumber.erase(local_port);
  for (auto it = state.byRemotePortID.begin(); it != state.byRemotePortID.end();) {
    it = it->second == instance ? state.byRemotePortID.erase(it) : std::next(it);
  }
}

void Controller::StopTessarinTimeSource(const TessarinSessionConfig& feed) {
  if (!tessarinState_) return;
  std::shared_ptr<Client> instance;
  {
    std::lock_guard lock(tessarinState_->mu);
    auto found = tessarinState_->byLocalPortNumber.find(feed.LocalPortNumber);
    if (found == tessarinState_->byLocalPortNumber.end()) return;
    instance = found->second;
    UnfileFeedLocked(feed.LocalPortNumber, instance);
  }
  instance->Stop();
}

void Controller::SetTessarinDomains(std::set<std::uint8_t> domains) {
  if (!tessarinState_) return;
  std::lock_guard lock(tessarinState_->mu);
  tessarinState_->domains = std::move(domains);
}

bool Controller::attemptTessarinDispatch(Message& message) {
  if (!tessarinState_) return false;
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(tessarinState_->mu);
    const PortIDField& source = message.Header.SourcePortIdentity;
    if (message.Data.MsgQueue == 0) {
      if (auto it = tessarinState_->byRemotePortID.find(source); it != tessarinState_->byRemotePortID.end()) {
        client = it->second;
      }
    } else if (message.Data.MsgQueue == 1) {
      auto it = tessarinState_->byLocalPortNumber.find(source.PortNumber);
      if (it != tessarinState_->byLocalPortNumber.end()) client = it->second;
    }
  }
  if (!client) return false;  // silently dropped
  // As for every instance, a full lane drops the datagram.
  return client->Deliver(std::move(message));
}

std::vector<std::shared_ptr<Client>> Controller::TessarinFeeds() const {
  if (!tessarinState_) return {};
  std::lock_guard lock(tessarinState_->mu);
  std::vector<std::shared_ptr<Client>> out;
  for (const auto& [port, client] : tessarinState_->byLocalPortNumber) out.push_back(client);
  return out;
}

std::vector<std::shared_ptr<Client>> Controller::TessarinFeedsByPeer() const {
  if (!tessarinState_) return {};
  std::lock_guard lock(tessarinState_->mu);
  std::vector<std::shared_ptr<Client>> out;
  for (const auto& [peer, client] : tessarinState_->byRemotePortID) out.push_back(client);
  return out;
}

}  // namespace velkarin::ptp
