// The port instance's link to its master side: it makes and starts the
// master side when the source serves time, hands it the datagrams that
// concern a master and passes on best-master changes, clock quality and
// TAI offsets.
#include "discipline/hostclocks/host_clock_controller.h"
#include "ptp/client/client.h"

namespace velkarin::ptp {

namespace {

// The first host clock of the process, read at each TAI notice; the
// controller is reached only then, so a port that never gets a notice
// never makes it.
std::optional<HostClockOffset> ProcessHostClock(std::string_view iface) {
  auto* clock = discipline::hostclocks::GetController().GetClockWithURI(iface);
  if (clock == nullptr) return std::nullopt;
  return HostClockOffset{clock->GetStaticPHCOffset(), clock->GetPHCOffsetStrategy()};
}

}  // namespace

void Client::initServer() {
  const auto& c = config_.ExternalClockConfig;
  if (!c.serve_multicast && !c.serve_unicast && !c.serve_sptp) return;
  ServerEnvironment env = env_.server;
  if (env.time == nullptr) env.time = env_.time;
  if (!env.host_clock) env.host_clock = ProcessHostClock;
  server_ = Server::NewServer(channels_, sockets_, nullptr, &stats_, foreignclocksContext_, c, localPortId_,
                              std::move(env));
  server_->Start();
}

bool Client::passToServer(Message message) {
  if (server_ == nullptr) return false;
  // Blocks until the master side takes it, or the instance stops.
  server_->GetMessageChannel()->Send(std::move(message), stop_.Token());
  return true;
}

bool Client::forwardToServer(Message& message) {
  if (server_ == nullptr) return false;
  const bool own = message.Data.MsgQueue == 1;
  const bool peer_delay = config_.ExternalClockConfig.delay_strategy == "p2p";
  switch (message.Header.GetType()) {
    case kSync:
    case kDelayResp:
    case kAnnounce: return own && passToServer(std::move(message));
    case kDelayReq: return !own && passToServer(std::move(message));
    case kPDelayReq: return peer_delay && !own && passToServer(std::move(message));
    case kPDelayResp:
    case kPDelayRespFollowUp: return peer_delay && own && passToServer(std::move(message));
    case kSignalling: return signallingForServer(message) && passToServer(std::move(message));
    default: return false;
  }
}

bool Client::signallingForServer(const Message& message) {
  // A request or cancel goes to the master side whole. One that follows a
  // grant or an acknowledgement stays with the client side's own walk,
  // which meets the grant first and hands the message on itself.
  bool for_server = false;
  WalkTLVs(message.Data.DataBuffer.Data, message.Header.MessageLength, [&](const TLVView& tlv) {
    switch (tlv.Type) {
      case kRequestUnicastTransmission:
      case kCancelUnicastTransmission: for_server = true; return false;
      case kGrantUnicastTransmission:
      case kAcknowledgeCancelUnicastTransmission: return false;
      default: return true;
    }
  });
  return for_server;
}

void Client::serverBMCReset(const ForeignClock& best) {
  if (server_ != nullptr) server_->DoBMCReset(best);
}

void Client::serverClockQuality(const ClockQualityUpdate& quality) {
  if (server_ == nullptr) return;
  using U = AnnounceMesageUpdate;
  AnnounceMesageUpdate update;
  update.ChangeMask = U::kClockClass | U::kClockAccuracy | U::kOffsetScaledLogVariance | U::kTimeSource;
  update.ClockQuality = {quality.ClockClass, quality.ClockAccuracy, quality.OffsetScaledLogVariance};
  update.TimeSource = quality.TimeSource;
  update.Traceable = quality.Traceable;
  (void)server_->UpdateAnnounceMessage(update);
}

void Client::serverTAI(base::Duration offset) {
  if (server_ != nullptr) server_->UpdateTAI(offset);
}

}  // namespace velkarin::ptp
