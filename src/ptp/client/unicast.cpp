// What unicast negotiation and the load simulator reach of the port
// instance: its sockets, counters, intervals and destinations.
#include "ptp/client/client.h"

namespace velkarin::ptp {

void Client::SendSignalling(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to) {
  // With no general socket open the message is dropped and the caller gets no sign of it;
  // SendEvent treats a missing event socket the same way.
  if (sockets_.General != nullptr) sockets_.General->WriteMessage(bytes, to);
}

void Client::SendEvent(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to) {
  if (sockets_.Event != nullptr) sockets_.Event->WriteMessage(bytes, to);
}

std::int8_t Client::DesiredInterval(std::uint8_t message_type) const {
  switch (message_type) {
    case kSync: return desiredSyncInterval_.load();
    case kDelayResp: return desiredDelayResponseInterval_.load();
    case kAnnounce: return desiredAnnounceInterval_.load();
    // Zero is itself a real interval, 2^0 or one second, so an unlisted type looks like a wish for
    // one message per second. GrantedInterval answers kUnknownInterval in that case instead.
    default: return 0;
  }
}

void Client::SetGrantedInterval(std::uint8_t message_type, std::int8_t interval) {
  switch (message_type) {
    case kSync: grantedSync_ = interval; break;
    case kDelayResp: grantedDelay_ = interval; break;
    case kAnnounce: grantedAnnounce_ = interval; break;
    // An unlisted type changes none of the three grants.
    default: break;
  }
}

std::int8_t Client::GrantedInterval(std::uint8_t message_type) const {
  switch (message_type) {
    case kSync: return grantedSync_.load();
    case kDelayResp: return grantedDelay_.load();
    case kAnnounce: return grantedAnnounce_.load();
    default: return kUnknownInterval;
  }
}

bool Client::HandGrantToSimulator(const platform::UdpAddress& from, const GrantUnicastTransmissionTLV& grant,
                                  const PortIDField& source, const PortIDField& target) {
  return simulator_.receiveSimulatorGrantUnicastTransmissionTLV(from, grant, source, target);
}

std::int8_t Client::GetActualSyncPPS() const {
  // The record is fetched once into a local, so the test and the read use the same one. Without a
  // record the interval is unknown.
  auto validation = CurrentValidation();
  return validation ? validation->ActualSyncInterval() : kUnknownInterval;
}

Destinations Client::SimulatorDestinations() const {
  std::lock_guard lock(mu_);
  Destinations d = unicastDestinations_;
  // In multicast mode the Event destination alone is swapped; the other destinations stay unicast.
  if (ptpMode_.load() == kModeMulticast) d.Event = e2eMulticastDestinations_.Event;
  return d;
}

}  // namespace velkarin::ptp
