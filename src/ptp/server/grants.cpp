// Unicast negotiation on the master side: REQUEST and CANCEL in, GRANT and
// ACKNOWLEDGE CANCEL out, the timeslot service and the expiry sweep.
#include <fmt/format.h>

#include <algorithm>

#include "ptp/common/intervals.h"
#include "ptp/server/global_sync.h"
#include "ptp/server/server.h"

namespace velkarin::ptp {

template <class F>
void Server::inOrder(F change) {
  // The subscriptions are only ever changed on the grant task. A request
  // that finds its queue full (a flood) goes unanswered, as a lost datagram
  // would, and its client asks again; made here instead, it would change
  // the subscriptions beside that task.
  tasks_.Post(change);
}

void Server::receiveSignallingMessage(const Message& message) {
  if (message.Data.MsgQueue == 1 || unicastManager_ == nullptr) return;
  const auto& data = message.Data.DataBuffer.Data;
  SignallingMessage signalling;
  if (!signalling.Decode(data)) {
    core::LimitedWarn(logger_, "Unable to decode incoming signalling message: message too short");
    return;
  }
  // The walk stays inside both the datagram and the message's own length.
  std::size_t next = SignallingMessage::kSize;
  WalkTLVs(data, signalling.Hdr.MessageLength, [&](const TLVView& tlv) {
    next = static_cast<std::size_t>(tlv.Bytes.data() - data.data()) + tlv.Bytes.size();
    if (tlv.Type == kRequestUnicastTransmission) receiveRequestUnicastTransmissionTLV(message, signalling, tlv);
    if (tlv.Type == kCancelUnicastTransmission) receiveCancelUnicastTransmissionTLV(message, signalling, tlv);
    return true;
  });
  const std::size_t end = std::min<std::size_t>(signalling.Hdr.MessageLength, data.size());
  const std::size_t left = end > next ? end - next : 0;
  if (left > 0 && left < 2) {
    core::LimitedWarn(logger_, "Unable to determine TLV type in signalling message: unexpected EOF");
  } else if (left >= 2 && left < 4) {
    core::LimitedWarn(logger_, "Unable to determine TLV length in signalling message: unexpected EOF");
  }
}

std::int8_t Server::lowestGrantedInterval(std::uint8_t type) const {
  switch (type) {
    case kSync: return internals_.sync.logInterval;
    case kDelayResp: return internals_.delay.logInterval;
    case kAnnounce: return internals_.announce.logInterval;
    default: return 127;
  }
}

void Server::receiveRequestUnicastTransmissionTLV(const Message& message, const SignallingMessage& signalling,
                                                  const TLVView& tlv) {
  const PortIDField requester = signalling.Hdr.SourcePortIdentity;
  if (!unicastManager_->CanAcceptNewSubscriber(requester)) return;
  RequestUnicastTransmissionTLV request;
  if (!request.Decode(tlv.Bytes)) {
    core::LimitedWarn(logger_, "Unable to decode incoming TLV in signalling message: TLV too short");
    return;
  }
  if (!message.Data.SourceIPAddr) return;
  platform::UdpAddress from = *message.Data.SourceIPAddr;
  from.zone = clockConfig_.interface;
  const std::uint8_t type = request.MessageType >> 4;
  const std::int8_t interval = request.LogMessageInterval;
  bool deny = interval < lowestGrantedInterval(type);
  // A rate this master side could not send is refused rather than granted
  // and never served.
  if (!deny && (type == kSync || type == kAnnounce) && !IntervalTo128ths(interval).ok()) {
    core::LimitedError(logger_, "Unable to determine interval");
    deny = true;
  }
  if (deny) {
    sendGrantUnicastTransmission(type, 0, interval, from, requester);
    return;
  }
  UnicastSubscriber subscriber;
  subscriber.PortID = requester;
  subscriber.IP = from;
  subscriber.Interval = interval;
  subscriber.Type = type;
  // The GRANT names the duration given, so the client renews within it.
  const std::uint32_t duration = std::min(request.Duration, kMaxGrantSeconds);
  subscriber.GrantStart = env_.time->Monotonic();
  subscriber.GrantDuration = std::chrono::seconds(duration);
  subscriber.RemoveTime = subscriber.GrantStart + subscriber.GrantDuration;
  inOrder([this, subscriber, duration] {
    if (unicastManager_->AddOrUpdateSubscription(subscriber) == UnicastManager::Added::kRefused) return;
    sendGrantUnicastTransmission(subscriber.Type, duration, subscriber.Interval, subscriber.IP, subscriber.PortID);
  });
}

void Server::receiveCancelUnicastTransmissionTLV(const Message& message, const SignallingMessage& signalling,
                                                 const TLVView& tlv) {
  CancelUnicastTransmissionTLV cancel;
  if (!cancel.Decode(tlv.Bytes)) {
    core::LimitedWarn(logger_, "Unable to decode incoming TLV in signalling message: TLV too short");
    return;
  }
  if (!message.Data.SourceIPAddr) return;
  platform::UdpAddress from = *message.Data.SourceIPAddr;
  from.zone = clockConfig_.interface;
  const std::uint8_t type = cancel.MessageType >> 4;
  const PortIDField requester = signalling.Hdr.SourcePortIdentity;
  // Behind the grants still on their task: a CANCEL just after its REQUEST
  // removes what that REQUEST adds instead of finding nothing.
  inOrder([this, type, from, requester] {
    if (unicastManager_->RemoveSubscription(requester, type)) sendAckCancelUnicastTransmission(type, from, requester);
  });
}

MessageOrigin Server::signallingOrigin() {
  return {env_.version, domain_, internals_.portID, internals_.signalling.sequenceNumber++};
}

void Server::sendGrantUnicastTransmission(std::uint8_t type, std::uint32_t duration, std::int8_t interval,
                                          const platform::UdpAddress& to, const PortIDField& target) {
  GrantUnicastTransmissionTLV grant;
  grant.MessageType = static_cast<std::uint8_t>(type << 4);
  grant.LogMessageInterval = interval;
  grant.Duration = duration;
  grant.Suffix[1] = duration != 0 ? 1 : 0;
  std::lock_guard lock(signallingLock_);
  const auto bytes = EncodeGrant(signallingOrigin(), target, grant);
  if (sockets_.General != nullptr) sockets_.General->WriteMessage(bytes, to);
}

void Server::sendAckCancelUnicastTransmission(std::uint8_t type, const platform::UdpAddress& to,
                                              const PortIDField& target) {
  AcknowledgeCancelUnicastTransmissionTLV ack;
  ack.MessageType = static_cast<std::uint8_t>(type << 4);
  std::lock_guard lock(signallingLock_);
  const auto bytes = EncodeAcknowledgeCancel(signallingOrigin(), target, ack);
  if (sockets_.General != nullptr) sockets_.General->WriteMessage(bytes, to);
}

void Server::processTimeslot(int table, std::size_t slot) {
  // The slot's sends are taken under the manager's read lock and made after
  // it: a CANCEL or a grant waits for this copy, never for the sends.
  auto& targets = tick_.targets;
  targets.clear();
  unicastManager_->ForEachInSlot(table, slot, [&targets](UnicastSubscriber& s) {
    if (s.Type == kAnnounce || s.Type == kSync) targets.push_back({s.IP, s.Type, s.SequenceNumber++});
  });
  std::unique_lock<std::mutex> serialised;
  if (globalSync_ != nullptr) serialised = std::unique_lock(globalSync_->Lock);
  for (const auto& target : targets) {
    if (globalSync_ != nullptr && globalSync_->TXDelay > base::Duration::zero()) {
      env_.time->SleepFor(globalSync_->TXDelay, stop_.Token());
    }
    if (target.type == kAnnounce) sendUnicastAnnounceMessage(target.to, target.sequence);
    if (target.type == kSync) sendUnicastSyncMessage(target.to, target.sequence);
  }
  flushBatches();
}

void Server::removeExpiredEntries() {
  // Collected under the read lock, removed after it is released.
  for (const auto& s : unicastManager_->Expired(env_.time->Monotonic())) {
    unicastManager_->RemoveSubscription(s->PortID, s->Type);
  }
}

std::string Server::GetTimeslotInformation(bool major) const {
  // Without unicast service the tables are empty, not missing.
  const auto lengths = unicastManager_ != nullptr
                           ? unicastManager_->SlotLengths(major ? kTimeslotsSeconds : kTimeslotsFractional)
                           : std::vector<std::size_t>(kSlotsPerTable, 0);
  return std::string(major ? "-- Major Timeslots --" : "-- Minor Timeslots --") + "\n" + GetTimeSlotsFormatted(lengths);
}

void Server::UpdateSubscriberStats() {
  if (unicastManager_ == nullptr) return;
  tasks_.Post([this] { internals_.stats->SetSubscriptions(unicastManager_->Counts()); });
}

void Server::serveUnicast() {
  const std::size_t fraction = internals_.tickCounter % kTicksPerSecond;
  processTimeslot(kTimeslotsFractional, fraction);
  if (fraction != 0) return;
  const std::uint64_t second = internals_.tickCounter / kTicksPerSecond;
  processTimeslot(kTimeslotsSeconds, second % kSlotsPerTable);
  UpdateSubscriberStats();
  // Every subscriber is looked at every 5 s, wherever its slots lie.
  if (second % kSweepSeconds == 0) tasks_.Post([this] { removeExpiredEntries(); });
}

}  // namespace velkarin::ptp
