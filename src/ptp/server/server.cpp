#include "ptp/server/server.h"

#include <fmt/format.h>

#include <future>

#include "discipline/adjusttime/adjusttime.h"
#include "ptp/common/intervals.h"
#include "ptp/server/global_sync.h"

namespace velkarin::ptp {

base::WallTime ReceiveTime(const MessageData& data) {
  return data.CMsgData.ExtTSSource != -1 ? data.CMsgData.ExtTimestamp : data.CMsgData.AppTimestamp;
}

Server::Server(const Channels& port_channels, PTPSockets sockets, RawPTPSocket* raw_socket,
               const core::ClockConfig& config, ServerEnvironment env)
    : done_(port_channels.Done),
      logger_(fmt::format("PTP/Server/{}", config.domain)),
      domain_(config.domain),
      sockets_(sockets),
      rawSocket_(raw_socket),
      clockConfig_(config),
      env_(std::move(env)) {
  channels_.Done = port_channels.Done;
  // Unbuffered: the port instance's send waits until the receiver takes it.
  channels_.MsgChannel = std::make_shared<base::Channel<Message>>(0);
  if (env_.time == nullptr) env_.time = &base::RealTimeBase();
  if (!env_.precise_time) env_.precise_time = [] { return discipline::adjusttime::GetPreciseTime(); };
  if (env_.interfaces == nullptr) env_.interfaces = &platform::HostNetInterfaces();
  ownReports_ = std::make_shared<ReportSink>([this](std::span<MessageData> reports) { takeOwnReports(reports); });
}

std::unique_ptr<Server> Server::NewServer(const Channels& port_channels, PTPSockets sockets,
                                          RawPTPSocket* raw_socket, Statistics* stats, ForeignClocks* foreign_clocks,
                                          const core::ClockConfig& config, PortIDField port_id,
                                          ServerEnvironment env) {
  std::unique_ptr<Server> server(new Server(port_channels, sockets, raw_socket, config, std::move(env)));
  // No interface gets serialised sends here, so the master side keeps none.
  NewGlobalSync(server->env_.synchronise_tx);
  server->setIntervals();
  server->setIface();
  server->setNthCycles();
  if (config.serve_unicast) server->unicastManager_ = std::make_unique<UnicastManager>(config.max_unicast_subscribers);
  server->initInternals(port_id, stats, foreign_clocks);
  server->initStockMessages();
  server->logger_.Info(fmt::format("Server initialised in domain {}", server->domain_));
  return server;
}

Server::~Server() {
  // Stamps still to come find no one to hand their reports to.
  ownReports_->Detach();
  stop_.RequestStop();
  receiver_ = {};
  ticker_ = {};
  tasks_.Stop();
}

void Server::setIntervals() {
  internals_.announce.logInterval = clockConfig_.announce_interval;
  internals_.sync.logInterval = clockConfig_.sync_interval;
  const int highest = static_cast<std::int8_t>(clockConfig_.sync_interval + 5);
  if (clockConfig_.delayrequest_interval > highest) {
    logger_.Warn("Overriding Delay Request log interval to stay compliant with IEEE1588-2008 section 7.7.2.4");
    internals_.delay.logInterval = static_cast<std::int8_t>(highest);
    logger_.Warn(fmt::format("Set Delay Request log interval to : {}", highest));
  } else {
    internals_.delay.logInterval = clockConfig_.delayrequest_interval;
  }
}

void Server::setIface() {
  if (clockConfig_.interface.empty()) return;
  auto found = env_.interfaces->ByName(clockConfig_.interface);
  if (!found.ok()) logger_.Critical("Unable to set interface: " + found.error());
  internals_.iface = found->index;
}

void Server::setNthCycles() {
  auto announce = IntervalTo128ths(internals_.announce.logInterval);
  if (!announce.ok()) logger_.Critical(announce.error());
  internals_.announce.nthPacket = *announce;
  auto sync = IntervalTo128ths(internals_.sync.logInterval);
  if (!sync.ok()) logger_.Critical(sync.error());
  internals_.sync.nthPacket = *sync;
}

void Server::initInternals(PortIDField port_id, Statistics* stats, ForeignClocks* foreign_clocks) {
  internals_.portID = port_id;
  internals_.onestep = true;
  internals_.stats = stats;
  stampRoute_ = StampRoute(stats != nullptr ? stats->LostTransmitStamps() : StampLossCounter{}, ownReports_);
  syncBatch_.RouteStamps(stampRoute_);
  internals_.foreignclocksContext = foreign_clocks;
  internals_.asymmetryCompensation = clockConfig_.asymmetry_compensation;
}

void Server::initStockMessages() {
  auto header = [this](std::uint8_t type, std::size_t length, std::uint8_t control, std::int8_t interval) {
    HeaderField h;
    h.MessageType = type;
    h.Ver = env_.version;
    h.MessageLength = static_cast<std::uint16_t>(length);
    h.DomainNumber = domain_;
    h.FlagField = {0x00, kFlagUtcOffsetValid};
    h.SourcePortIdentity = internals_.portID;
    h.Control = control;
    h.LogMessageInterval = interval;
    return h;
  };
  auto& stock = internals_.stockMessages;
  stock.announce.Hdr = header(kAnnounce, AnnounceMessage::kSize, 5, internals_.announce.logInterval);
  stock.announce.GrandmasterPriority1 = clockConfig_.priority1;
  stock.announce.GrandmasterClockQuality = {0xF8, 0xFE, 0xFFFF};
  stock.announce.GrandmasterPriority2 = clockConfig_.priority2;
  stock.announce.GrandmasterIdentity = internals_.portID.ClockIdentity;
  stock.announce.StepsRemoved = 1;
  stock.announce.TimeSource = 0xA0;
  stock.sync.Hdr = header(kSync, SyncMessage::kSize, 0, internals_.sync.logInterval);
  stock.followup.Hdr = header(kFollowUp, FollowUpMessage::kSize, 2, internals_.sync.logInterval);
  stock.delayResponse.Hdr = header(kDelayResp, DelayResponseMessage::kSize, 3, internals_.delay.logInterval);
}

void Server::Start() {
  if (auto set = internals_.destinations.Set(1, "", clockConfig_.interface); !set.ok()) {
    logger_.Critical("Could not set multicast destinations: " + set.error());
  }
  if (auto set = internals_.peerDelayDestinations.Set(4, "", clockConfig_.interface); !set.ok()) {
    logger_.Critical("Could not set peer delay multicast destinations: " + set.error());
  }
  stop_.Follow(done_);
  receiver_ = std::jthread([this] { runMessageReceiver(stop_.Token()); });
  ticker_ = std::jthread([this] { run(stop_.Token()); });
}

void Server::runMessageReceiver(std::stop_token stop) {
  while (auto message = channels_.MsgChannel->Receive(stop)) HandleMessage(*message);
}

void Server::HandleMessage(const Message& message) {
  switch (message.Header.GetType()) {
    case kSync: receiveSyncMessage(message); break;
    case kDelayReq: receiveDelayRequestMessage(message); break;
    case kPDelayReq: receivePeerDelayRequestMessage(message); break;
    case kPDelayResp: receivePeerDelayResponseMessage(message); break;
    case kSignalling: receiveSignallingMessage(message); break;
    default: break;
  }
}

void Server::takeOwnReports(std::span<MessageData> reports) {
  // Sends serialised with other ports' go one at a time through the queue.
  SendBatch* followups = globalSync_ == nullptr ? &followUpBatch_ : nullptr;
  for (MessageData& data : reports) {
    HeaderField header;
    if (!header.Decode(data.DataBuffer.Data)) continue;
    const Message message{std::move(data), header};
    if (env_.seen_own_transmission) env_.seen_own_transmission(message);
    if (header.GetType() == kSync) {
      receiveSyncMessage(message, followups);
    } else {
      HandleMessage(message);
    }
  }
  followUpBatch_.Flush();
}

void Server::run(std::stop_token stop) {
  // Ticks stay on the grid from start; one that comes late is served late,
  // so a busy moment never skips a timeslot list.
  base::Duration next = env_.time->Monotonic();
  for (;;) {
    next += kTickPeriod;
    if (!env_.time->SleepUntil(next, stop)) break;
    DoPeriodicTasks();
  }
  logger_.Info(fmt::format("Server exiting: {}", internals_.portID.PortNumber));
}

void Server::DoPeriodicTasks() {
  std::lock_guard tick(tickLock_);
  if (internals_.tickCounter < kSilentTicks) {
    ++internals_.tickCounter;
    return;
  }
  {
    // The receiver answers under this lock; the tick only copies what it
    // sends from and lets go before the first send.
    std::lock_guard lock(internals_.lock);
    tick_.sync = internals_.stockMessages.sync;
    tick_.announce = internals_.stockMessages.announce;
    tick_.onestep = internals_.onestep;
  }
  if (clockConfig_.serve_multicast) {
    std::unique_lock<std::mutex> serialised;
    if (globalSync_ != nullptr) serialised = std::unique_lock(globalSync_->Lock);
    if (internals_.tickCounter % internals_.sync.nthPacket == 0 && internals_.state.Get() == State::kBMC) {
      sendSyncMessage();
    }
    if (internals_.tickCounter % internals_.announce.nthPacket == 0) sendAnnounceMessage();
  }
  if (unicastManager_ != nullptr) serveUnicast();
  if (globalSync_ != nullptr) processTxQueue();
  ++internals_.tickCounter;
}

void Server::DoBMCReset(const ForeignClock& best) {
  if (best.PortID == internals_.portID) {
    logger_.Info(fmt::format("Setting server in domain {} to be BMC", domain_));
    internals_.state.Set(State::kBMC);
  } else {
    logger_.Info(fmt::format("Setting server in domain {} to be NOT_BMC", domain_));
    internals_.state.Set(State::kNotBMC);
  }
}

void Server::InitialiseTessarin(bool serve) { internals_.state.Set(serve ? State::kBMC : State::kNotBMC); }

void Server::updateStockMessageFlagField() {
  auto& stock = internals_.stockMessages;
  stock.sync.Hdr.FlagField = stock.announce.Hdr.FlagField;
  stock.followup.Hdr.FlagField = stock.announce.Hdr.FlagField;
  stock.delayResponse.Hdr.FlagField = stock.announce.Hdr.FlagField;
}

base::Status Server::UpdateAnnounceMessage(const AnnounceMesageUpdate& update) {
  using U = AnnounceMesageUpdate;
  std::lock_guard lock(internals_.lock);
  constexpr std::uint32_t kQualityBits = U::kFlagField | U::kClockClass | U::kClockAccuracy |
                                         U::kOffsetScaledLogVariance | U::kTimeSource;
  if (update.CLIOverride && !internals_.stopAutomaticClockQualityUpdates && (update.ChangeMask & kQualityBits) != 0) {
    internals_.stopAutomaticClockQualityUpdates = true;
    logger_.Warn("disabling automatic clock quality updates");
  }
  if (internals_.stopAutomaticClockQualityUpdates && !update.CLIOverride) return {};
  auto& announce = internals_.stockMessages.announce;
  constexpr std::uint8_t kTraceable = kFlagTimeTraceable | kFlagFrequencyTraceable;
  if (update.ChangeMask & U::kFlagField) {
    const std::array<std::uint8_t, 2> flags{static_cast<std::uint8_t>(update.FlagField >> 8),
                                            static_cast<std::uint8_t>(update.FlagField & 0xFF)};
    announce.Hdr.FlagField = flags;
    updateStockMessageFlagField();
  }
  if (update.ChangeMask & U::kCurrentUTCOffset) announce.CurrentUtcOffset = update.CurrentUTCOffset;
  if (update.ChangeMask & U::kClockClass) {
    std::uint8_t clock_class = update.ClockQuality.ClockClass;
    if (clock_class == 6 || clock_class == 7) {
      if (clock_class == 6) {
        announce.Hdr.FlagField[1] |= kTraceable;
      } else {
        announce.Hdr.FlagField[1] &= static_cast<std::uint8_t>(~kTraceable);
      }
      updateStockMessageFlagField();
      // Without the PTP timescale the class is the ARB one of the pair.
      if ((announce.Hdr.FlagField[1] & kFlagPTPTimescale) == 0) clock_class += 7;
    }
    announce.GrandmasterClockQuality.ClockClass = clock_class;
  }
  if (update.ChangeMask & U::kClockAccuracy) announce.GrandmasterClockQuality.ClockAccuracy = update.ClockQuality.ClockAccuracy;
  if (update.ChangeMask & U::kOffsetScaledLogVariance) {
    announce.GrandmasterClockQuality.OffsetScaledLogVariance = update.ClockQuality.OffsetScaledLogVariance;
  }
  if (update.ChangeMask & U::kStepsRemoved) announce.StepsRemoved = update.StepsRemoved;
  if (update.ChangeMask & U::kTimeSource) announce.TimeSource = update.TimeSource;
  if (update.Traceable) {
    announce.Hdr.FlagField[1] |= kTraceable;
    updateStockMessageFlagField();
  }
  return {};
}

void Server::UpdateTAI(base::Duration offset) {
  std::lock_guard lock(internals_.lock);
  internals_.systemTai = offset;
  if (!env_.host_clock) return;
  auto clock = env_.host_clock(clockConfig_.interface);
  if (!clock) return;
  auto& announce = internals_.stockMessages.announce;
  internals_.phcOffset = clock->StaticOffset;
  announce.CurrentUtcOffset =
      static_cast<std::int16_t>(std::chrono::duration_cast<std::chrono::seconds>(internals_.phcOffset).count());
  if (clock->Strategy == 1 && internals_.phcOffset == internals_.systemTai) {
    announce.Hdr.FlagField[1] |= kFlagPTPTimescale;
  } else {
    announce.Hdr.FlagField[1] &= static_cast<std::uint8_t>(~kFlagPTPTimescale);
    if (clock->Strategy == 1) logger_.Error("PHC offset strategy is TAI, but PHC offset is not TAI");
  }
  updateStockMessageFlagField();
}

void Server::Drain() {
  std::promise<void> ran;
  auto done = ran.get_future();
  if (tasks_.Post([&ran] { ran.set_value(); })) done.wait();
}

bool Server::OneStep() {
  std::lock_guard lock(internals_.lock);
  return internals_.onestep;
}

StockMessages Server::GetStockMessages() {
  std::lock_guard lock(internals_.lock);
  return internals_.stockMessages;
}

const MessageSpecific& Server::Intervals(int type) const {
  switch (type) {
    case kSync: return internals_.sync;
    case kDelayResp: return internals_.delay;
    default: return internals_.announce;
  }
}

}  // namespace velkarin::ptp
