/*
 * Builds a PTP port instance, runs its threads and repoints it when another master is selected.
 * Messages enter through Deliver into one of two channels, and the receive thread hands each to
 * the master side or to the handler for its type; a second thread logs statistics and a third
 * sends delay requests. DoBMCReset switches mode, destinations and remote port, and swaps in a
 * fresh Offsets and Validation pair. Settings read across threads are atomics or sit behind mu_,
 * which is released before calls into other components.
 */
#include "ptp/client/client.h"

#include <fmt/format.h>

#include "core/config/holders.h"
#include "discipline/adjusttime/adjusttime.h"
#include "ptp/client/offsets.h"

namespace velkarin::ptp {

// Members are initialised in the order the class declares them, so stats_ can read origin_, which
// comes before it; the parameter itself has been moved from by then.
Client::Client(std::stop_token done, Channels& channels, PTPSockets sockets, std::shared_ptr<const Origin> origin,
               const core::sources::TimeSourceConfiguration& config, PortIDField local_port, ClientEnvironment env)
    : done_(done),
      config_(config),
      logger_("PTP/Client/" + std::to_string(config.ExternalClockConfig.domain)),
      sockets_(sockets),
      origin_(std::move(origin)),
      env_(std::move(env)),
      localPortId_(local_port),
      stats_(config.ExternalClockConfig.domain, origin_, config.ExternalClockConfig.serve_unicast,
             config.ExternalClockConfig.serve_multicast, config.ExternalClockConfig.logsource),
      serverOnly_(config.ExternalClockConfig.server_only) {
  // Fills the caller's Channels as well as the member copied from it below, so both refer to the
  // same two queues.
  channels.MsgChannel = std::make_shared<base::Channel<Message>>(kInboxCapacity);
  channels.ReportChannel = std::make_shared<base::Channel<Message>>(kInboxCapacity);
  channels.Done = done;
  channels_ = channels;
  // The defaults go in here because NewClient and SetUpInternals use the time base, configuration,
  // interfaces and precise clock without checking them. A null sink stays null and is handled in
  // LogStats.
  if (env_.time == nullptr) env_.time = &base::RealTimeBase();
  if (env_.foreign_clocks == nullptr) env_.foreign_clocks = &ForeignClocksTable();
  if (env_.config == nullptr) env_.config = &core::AppConfig();
  if (env_.interfaces == nullptr) env_.interfaces = &platform::HostNetInterfaces();
  if (!env_.precise_time) env_.precise_time = [] { return discipline::adjusttime::GetPreciseTime(); };
}

std::shared_ptr<Client> Client::NewClient(std::stop_token done, Channels& channels, PTPSockets sockets,
                                          std::shared_ptr<const Origin> origin,
                                          const core::sources::TimeSourceConfiguration& config,
                                          PortIDField local_port, std::optional<platform::IPAddress> master_address,
                                          ClientEnvironment env) {
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<Client> client(
      new Client(std::move(done), channels, sockets, std::move(origin), config, local_port, std::move(env)));
  // Needs env_.time, which the constructor has filled in. The subscriptions reach these timers
  // through SubscriptionTimers, so the timers are made first.
  client->timers_ = std::make_unique<base::TimerService>(*client->env_.time);
  client->subscriptions_ = std::make_unique<UnicastSubscriptions>(*client, client->env_.resolve);
  // Must run before OffsetsSettings, which reads the monitor-only flag, delay strategy and log
  // source set there.
  client->SetUpInternals();
  {
    std::lock_guard lock(client->mu_);
    // Only the store is made at this point; BindNewPair later makes a store together with the
    // Validation that reports to it.
    client->offsets_ = client->MakeOffsets(client->OffsetsSettings());
  }
  const auto& c = config.ExternalClockConfig;
  // The master's host name was resolved once by the controller: the table
  // requests that same address, the one the instance's context is keyed by.
  if (c.unicast_master_table.size() == 1 && master_address) {
    client->subscriptions_->AddResolvedSource(c.unicast_master_table[0], *master_address);
  }
  client->foreignclocksContext_ = client->env_.foreign_clocks->GetForeignClocksContext(
      c.interface, c.domain, c.unicast_master_table.size() == 1 ? master_address : std::nullopt);
  // Registration makes DoBMCReset reachable, and that uses the subscriptions and destinations, so
  // it follows their setup.
  if (client->foreignclocksContext_ != nullptr) client->foreignclocksContext_->RegisterPTPEntity(client.get(), c.domain);
  client->initServer();
  return client;
}

// The threads use `this`, so they have to end before any member is destroyed.
Client::~Client() { Join(); }

void Client::Join() {
  // Asks all three threads to stop before waiting for the first, so they wind down side by side.
  stop_.RequestStop();
  // Assigning an empty jthread joins the old one, so Join must not be called from any of these
  // threads. A second call finds them empty and has nothing to wait for.
  receiver_ = {};
  stats_task_ = {};
  sender_ = {};
}

void Client::SetUpInternals() {
  const auto& c = config_.ExternalClockConfig;
  if (auto set = e2eMulticastDestinations_.Set(kModeMulticast, "", c.interface); !set.ok()) {
    logger_.Critical("Could not set multicast destinations: " + set.error());
  }
  if (auto set = p2pMulticastDestinations_.Set(4, "", c.interface); !set.ok()) {
    logger_.Critical("Could not set peer delay multicast destinations: " + set.error());
  }
  setInterval();
  domain_ = c.domain;
  // Any text other than "1588-2019" selects the 2008 version.
  version_ = env_.config->clock_sync.advanced.ptp_tuning.ptp_standard == "1588-2019" ? kVersion2019 : kVersion2008;
  entropy_.seed(static_cast<std::uint64_t>(Now().UnixNanos()));
  std::uniform_int_distribution<std::int64_t> draw(0, 7'999'999);
  // Drawn once, so the instance keeps the same wait throughout, while another instance is likely
  // to draw a different one. The 2 ms is the floor.
  waitTime_ = 2 * base::kMillisecond + base::Duration(draw(entropy_));
  // Without an interface iface_ stays 0, which switches off the interface rule in HandleMessage.
  if (!c.interface.empty()) {
    auto found = env_.interfaces->ByName(c.interface);
    // The next line reads `found` without another check, so this relies on Critical not returning.
    if (!found.ok()) logger_.Critical(fmt::format("Unable to set interface ({}): {}", c.interface, found.error()));
    iface_ = static_cast<std::uint32_t>(found->index);
  }
  firstBmcResetDone_ = false;
  serverOnly_ = c.server_only;
  configureLogSource_ = c.logsource;
  asymmetryCompensation_ = c.asymmetry_compensation;
  sourceGroup_ = c.group;
  usingPeerDelayStrategy_ = c.delay_strategy == "p2p";
  monitorOnly_ = c.monitor_only;
  // A limit of zero or less leaves the pointer null, and HandleMessage then drops nothing for
  // rate.
  if (c.max_packets_per_second > 0) {
    packetThrottling_ =
        std::make_unique<PacketThrottling>(static_cast<std::uint64_t>(c.max_packets_per_second), env_.precise_time);
  }
  NewIdentity();
}

void Client::setInterval() {
  const auto& c = config_.ExternalClockConfig;
  desiredAnnounceInterval_ = static_cast<std::int8_t>(c.announce_interval);
  desiredSyncInterval_ = static_cast<std::int8_t>(c.sync_interval);
  // PTP intervals are powers of two in seconds, so the larger number is the slower rate. With
  // delay requests at -3 (eight a second) and Sync at 0 (one a second) the result is 0: requests
  // are not wanted more often than Syncs.
  desiredDelayResponseInterval_ = static_cast<std::int8_t>(std::max(c.delayrequest_interval, c.sync_interval));
}

void Client::BindNewPair() { BindNewPair(OffsetsSettings()); }

void Client::BindNewPair(OffsetsConfig settings) {
  // The record reports rate changes to the store it was made with, so a
  // handler holding the old pair never logs into the new store.
  auto offsets = MakeOffsets(std::move(settings));
  // The weak pointer keeps the record from holding its store alive; once the store is gone, a rate
  // change is ignored.
  auto validation = std::make_shared<Validation>(
      [weak = std::weak_ptr<Offsets>(offsets)](std::int8_t interval) {
        if (auto o = weak.lock()) o->updatePacketsPerSecond(interval);
      });
  setInterval();
  validation->SetDesiredIntervals(desiredSyncInterval_.load(), desiredDelayResponseInterval_.load());
  // Both objects are finished before the lock is taken, so readers never see one without its
  // intervals. A handler that already holds the old store keeps it alive until it lets go.
  std::lock_guard lock(mu_);
  offsets_ = std::move(offsets);
  validation_ = std::move(validation);
}

OffsetsConfig Client::OffsetsSettings() const {
  OffsetsConfig oc;
  oc.source = std::to_string(config_.ExternalClockConfig.domain);
  oc.protocol = 1;
  oc.role = config_.ClockType;
  oc.monitorOnly = monitorOnly_.load();
  oc.usingPeerDelay = usingPeerDelayStrategy_;
  oc.configuredLogSource = configureLogSource_;
  oc.shouldLogLatency = false;
  return oc;
}

std::shared_ptr<Offsets> Client::MakeOffsets(OffsetsConfig settings) const {
  Offsets::Collaborators with;
  with.globalOffsets = env_.servo.register_observation;
  // Without a servo the store still gets a hook it can call, one that discards the observation.
  if (!with.globalOffsets) with.globalOffsets = [](core::sources::SingleObservation) {};
  with.events = env_.sink;
  return std::make_shared<Offsets>(std::move(settings), env_.config->clock_sync.advanced.steering, std::move(with));
}

void Client::setDestinations() {
  if (auto set = trySetDestinations(); !set.ok()) logger_.Critical("Could not set unicast destination: " + set.error());
}

// Reads ptpMode_ and remoteIP_, so both must be set before the call. The new destinations are
// built in a local, and on failure the previous ones stay in use.
base::Status Client::trySetDestinations() {
  std::string ip;
  {
    std::lock_guard lock(mu_);
    ip = remoteIP_;
  }
  Destinations d;
  auto set = d.Set(ptpMode_.load(), ip, config_.ExternalClockConfig.interface);
  if (!set.ok()) return base::MakeError(set.error());
  {
    std::lock_guard lock(mu_);
    unicastDestinations_ = d;
  }
  // Set answers whether delay requests go out as unicast in this mode.
  delayRequestsAreUnicast_ = *set;
  return {};
}

void Client::NewIdentity() {
  // Loads the stored identity of the peer id (or makes one with only the
  // id) and saves it, so every port's peer appears in the identities file.
  identity_ = GetPeerIdentityCells().NewIdentity(config_.ExternalClockConfig.peer_id);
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
  sender_ = std::jthread([this] { RunDelayRequestSender(stop_.Token()); });
  logger_.Info("Client started");
}

void Client::Stop() { logger_.Info("Client stopped"); }

bool Client::Deliver(Message&& message) {
  auto& lane = message.Data.MsgQueue == 1 ? channels_.ReportChannel : channels_.MsgChannel;
  return lane->TrySend(std::move(message));
}

void Client::RunMessageReceiver(std::stop_token done) {
  // Own transmissions first: their stamps age while they wait.
  while (auto message = base::ReceiveFirstOf(done, *channels_.ReportChannel, *channels_.MsgChannel)) {
    HandleMessage(std::move(*message));
  }
  // Every master hears that this instance needs nothing more.
  subscriptions_->Stop();
  if (!serverOnly_.load()) logger_.Info(fmt::format("Client exiting: {}", localPortId_.PortNumber));
}

void Client::HandleMessage(Message&& message) {
  // First of all checks, so a datagram over the limit costs no further work.
  if (packetThrottling_ && packetThrottling_->shouldIgnore(message.Data.MsgQueue)) return;
  // A mesh feed takes what arrives on the sockets it was given (the global
  // pair here); a configured source keeps to its interface's socket.
  if (iface_ != 0 && !tessarinFeed_.load() && !message.Data.CMsgData.IfaceSpecificSocket) return;
  // When this returns true the message has been moved from and must not be read again.
  if (forwardToServer(message)) return;
  switch (message.Header.GetType()) {
    case kSync: receiveSyncMessage(message); break;
    case kDelayReq: receiveDelayRequestMessage(message); break;
    case kPDelayReq: receivePeerDelayRequestMessage(message); break;
    case kPDelayResp: receivePeerDelayResponseMessage(message); break;
    case kFollowUp: receiveFollowUpMessage(message); break;
    case kDelayResp: receiveDelayResponseMessage(message); break;
    case kPDelayRespFollowUp: receivePeerDelayResponseFollowUpMessage(message); break;
    case kAnnounce: receiveAnnounceMessage(message); break;
    case kSignalling: receiveSignallingMessage(message); break;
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
    // Counts on from the previous deadline and not from the current time, so the time spent
    // logging does not add up to drift.
    next += base::kSecond;
    // False means the stop came during the sleep; the last partial second is not logged.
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
  // Comes before the server_only return, so the master side hears of every selection, even on a
  // port that follows no master.
  serverBMCReset(best);
  const auto& c = config_.ExternalClockConfig;
  if (c.server_only) return;
  // Has to happen while ptpMode_ still holds the old mode, because the new one is stored further
  // down.
  if (ptpMode_.load() == kModeUnicast) subscriptions_->CancelForType(kMasterSubscriptionTypes);
  // Compares the clock identity without the port number, so another port of this same clock also
  // counts as our own. The instance then follows nobody and keeps its previous remote and store.
  if (best.PortID.ClockIdentity == localPortId_.ClockIdentity) {
    serverOnly_ = true;
    stats_.SetBMC(true);
    return;
  }
  serverOnly_ = false;
  stats_.SetBMC(false);
  ptpMode_ = best.DetermineMode(c.hybrid_e2e);
  if (!c.use_layer2) {
    const auto ip = best.FirstMessage.GetSrcNetIP();
    {
      std::lock_guard lock(mu_);
      remoteIP_ = ip ? ip->String() : std::string("<nil>");
    }
    // Needs the mode and address stored just above. With layer 2 there is no IP destination to
    // set, so both steps are left out.
    setDestinations();
  }
  // Multicast requests are tempered whatever the setting; in the other modes the configuration
  // decides.
  temperDelayRequests_ =
      ptpMode_.load() == kModeMulticast || env_.config->clock_sync.advanced.ptp_tuning.relax_delay_requests;
  // The new store is in place before remotePortId_ changes, so by the time FromRemote accepts the
  // new master its timestamps no longer go to the old master's store.
  BindNewPair();
  {
    std::lock_guard lock(mu_);
    remotePortId_ = best.PortID;
  }
  if (ptpMode_.load() == kModeUnicast) {
    // A master seen without an IP source address gets no subscriptions.
    if (const auto ip = best.FirstMessage.GetSrcNetIP()) {
      const platform::UdpAddress to{*ip, kGeneralPort, c.interface};
      for (std::uint8_t type : kMasterSubscriptionTypes) {
        subscriptions_->RenewOrCreate(to, type, base::kSecond, best.FirstMessage.Header.SourcePortIdentity,
                                      localPortId_);
      }
    }
  }
  if (env_.servo.reset_servos) env_.servo.reset_servos();
  // Set last, so a reader that sees it true finds the mode, remote port and store of the first
  // selection in place.
  firstBmcResetDone_ = true;
}

std::vector<std::string> Client::GetUnicastMasterTableCandidates() {
  return config_.ExternalClockConfig.unicast_master_table;
}

void Client::ReRequestFromUnicastAnnounceMessages() {
  ++rerequests_;
  subscriptions_->ReRequestFromUnicastAnnounceMessages();
}

void Client::SetUnicastMasterTable(std::vector<std::string> masters) {
  {
    std::lock_guard lock(mu_);
    // Copied here for the getter; the original is then moved on to the subscriptions.
    unicastMasterTable_ = masters;
  }
  subscriptions_->SetUnicastMasterTable(std::move(masters));
}

void Client::UpdateClockQuality(const ClockQualityUpdate& quality) {
  {
    std::lock_guard lock(mu_);
    clockQuality_ = quality;
  }
  // Called after the lock has ended, since mu_ is not recursive and the getters take it too.
  serverClockQuality(quality);
}

void Client::UpdateTAI(base::Duration offset) {
  std::optional<base::Duration> phc;
  // The hook runs outside mu_, so a slow one does not hold up the receive thread. If it gives no
  // offset, phcOffset_ keeps its last value.
  if (env_.servo.phc_offset) phc = env_.servo.phc_offset();
  {
    std::lock_guard lock(mu_);
    systemTai_ = offset;
    if (phc) phcOffset_ = *phc;
  }
  serverTAI(offset);
}

bool Client::FromRemote(const HeaderField& header) const {
  std::lock_guard lock(mu_);
  // Compares the whole port identity, unlike the own-clock test in DoBMCReset, so another port of
  // the master's clock does not match.
  return header.SourcePortIdentity == remotePortId_;
}

PortIDField Client::RemotePortId() const {
  std::lock_guard lock(mu_);
  // Returns a copy, as the getters below do, so the caller's value stays valid when a reset
  // replaces the member.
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
  // Empty until a clock quality has been stored.
  return clockQuality_;
}
base::Duration Client::SystemTai() const {
  std::lock_guard lock(mu_);
  return systemTai_;
}
base::Duration Client::PtpNotifiedCurrentUTCOffset() const {
  std::lock_guard lock(mu_);
  return ptpNotifiedCurrentUTCOffset_;
}
std::shared_ptr<Offsets> Client::CurrentOffsets() const {
  std::lock_guard lock(mu_);
  // A reset may replace the store between two calls, so take the pointer once and use it for the
  // whole message.
  return offsets_;
}
std::shared_ptr<Validation> Client::CurrentValidation() const {
  std::lock_guard lock(mu_);
  return validation_;
}

}  // namespace velkarin::ptp
