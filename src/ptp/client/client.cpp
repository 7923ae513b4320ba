#include "ptp/client/client.h"

#include <fmt/format.h>

namespace velkarin::ptp {

Client::Client(std::stop_token done, Channels& channels, PTPSockets sockets, std::shared_ptr<const Origin> origin,
               const core::sources::TimeSourceConfiguration& config, PortIDField local_port, ClientEnvironment env)
    : done_(done),
      config_(config),
      logger_("PTP/Client/" + std::to_string(config.ExternalClockConfig.domain)),
      sockets_(sockets),
      origin_(std::move(origin)),
      env_(env),
      localPortId_(local_port),
      stats_(config.ExternalClockConfig.domain, origin_, config.ExternalClockConfig.serve_unicast,
             config.ExternalClockConfig.serve_multicast, config.ExternalClockConfig.logsource),
      serverOnly_(config.ExternalClockConfig.server_only) {
  channels.MsgChannel = std::make_shared<base::Channel<Message>>(kInboxCapacity);
  channels.Done = done;
  channels_ = channels;
  if (env_.time == nullptr) env_.time = &base::RealTimeBase();
  if (env_.foreign_clocks == nullptr) env_.foreign_clocks = &ForeignClocksTable();
}

std::shared_ptr<Client> Client::NewClient(std::stop_token done, Channels& channels, PTPSockets sockets,
                                          std::shared_ptr<const Origin> origin,
                                          const core::sources::TimeSourceConfiguration& config,
                                          PortIDField local_port, std::optional<platform::IPAddress> master_address,
                                          ClientEnvironment env) {
  std::shared_ptr<Client> client(
      new Client(std::move(done), channels, sockets, std::move(origin), config, local_port, env));
  const auto& c = config.ExternalClockConfig;
  client->foreignclocksContext_ = client->env_.foreign_clocks->GetForeignClocksContext(
      c.interface, c.domain, c.unicast_master_table.size() == 1 ? master_address : std::nullopt);
  if (client->foreignclocksContext_ != nullptr) client->foreignclocksContext_->RegisterPTPEntity(client.get(), c.domain);
  client->initServer();
  return client;
}

Client::~Client() {
  stop_.RequestStop();
  receiver_ = {};
  stats_task_ = {};
}

base::Result<HeaderField> Client::GetHeader(const MessageData& data) {
  HeaderField header;
  if (!header.Decode(data.DataBuffer.Data)) return base::MakeError("unable to decode PTP header in message");
  return header;
}

void Client::Start() {
  // The tasks end on done, or when the instance is destroyed first.
  stop_.Follow(done_);
  receiver_ = std::jthread([this] { RunMessageReceiver(stop_.Token()); });
  stats_task_ = std::jthread([this] { RunStatsLoop(stop_.Token()); });
  logger_.Info("Client started");
}

void Client::Stop() { logger_.Info("Client stopped"); }

void Client::RunMessageReceiver(std::stop_token done) {
  while (auto message = channels_.MsgChannel->Receive(done)) {
    if (!forwardToServer(*message)) Count(*message);
  }
  if (!serverOnly_.load()) logger_.Info(fmt::format("Client exiting: {}", localPortId_.PortNumber));
}

void Client::Count(const Message& message) {
  switch (message.Header.GetType()) {
    case kSync: stats_.IncrementSyncMessageIn(); break;
    case kDelayReq:
    case kPDelayReq: stats_.IncrementDelayReqMessageIn(); break;
    case kPDelayResp:
    case kDelayResp:
    case kPDelayRespFollowUp: stats_.IncrementDelayRespMessageIn(); break;
    case kFollowUp: stats_.IncrementFollowUpMessageIn(); break;
    case kAnnounce: stats_.IncrementAnnounceMessageIn(); break;
    case kSignalling: stats_.IncrementSignallingMessageIn(); break;
    case kManagement:
      // Only the agent's own transmissions from the error queue count.
      if (message.Data.MsgQueue == 1) stats_.IncrementManagementMessageIn();
      break;
    default: break;
  }
}

void Client::RunStatsLoop(std::stop_token done) {
  base::TimeBase& time = *env_.time;
  base::Duration next = time.Monotonic();
  while (true) {
    next += base::kSecond;
    if (!time.SleepUntil(next, done)) return;
    LogStats();
  }
}

void Client::LogStats() {
  if (env_.sink != nullptr) {
    stats_.Log(*env_.sink);
  } else {
    stats_.Log();
  }
}

void Client::DoBMCReset(const ForeignClock& best) {
  serverBMCReset(best);
  if (config_.ExternalClockConfig.server_only) return;
  if (best.PortID.ClockIdentity == localPortId_.ClockIdentity) {
    serverOnly_ = true;
    stats_.SetBMC(true);
    return;
  }
  serverOnly_ = false;
  stats_.SetBMC(false);
  ptpMode_ = best.DetermineMode(config_.ExternalClockConfig.hybrid_e2e);
  std::lock_guard lock(mu_);
  const auto ip = best.FirstMessage.GetSrcNetIP();
  if (!config_.ExternalClockConfig.use_layer2) remoteIP_ = ip ? ip->String() : std::string("<nil>");
  remotePortId_ = best.PortID;
  firstBmcResetDone_ = true;
}

std::vector<std::string> Client::GetUnicastMasterTableCandidates() {
  return config_.ExternalClockConfig.unicast_master_table;
}

void Client::ReRequestFromUnicastAnnounceMessages() { ++rerequests_; }

void Client::SetUnicastMasterTable(std::vector<std::string> masters) {
  std::lock_guard lock(mu_);
  unicastMasterTable_ = std::move(masters);
}

void Client::UpdateClockQuality(const ClockQualityUpdate& quality) {
  {
    std::lock_guard lock(mu_);
    clockQuality_ = quality;
  }
  serverClockQuality(quality);
}

void Client::UpdateTAI(base::Duration offset) {
  {
    std::lock_guard lock(mu_);
    systemTai_ = offset;
  }
  serverTAI(offset);
}

PortIDField Client::RemotePortId() const {
  std::lock_guard lock(mu_);
  return remotePortId_;
}
std::string Client::RemoteIP() const {
  std::lock_guard lock(mu_);
  return remoteIP_;
}
std::vector<std::string> Client::UnicastMasterTable() const {
  std::lock_guard lock(mu_);
  return unicastMasterTable_;
}
std::optional<ClockQualityUpdate> Client::LastClockQuality() const {
  std::lock_guard lock(mu_);
  return clockQuality_;
}
base::Duration Client::SystemTai() const {
  std::lock_guard lock(mu_);
  return systemTai_;
}

}  // namespace velkarin::ptp
