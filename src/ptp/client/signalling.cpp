#include "ptp/client/signalling.h"

#include <fmt/format.h>

#include "ptp/client/subscriptions.h"

namespace velkarin::ptp {
namespace {

// A link-local IPv6 master is reached only through the source's interface
// (without one, the zone the table entry named, if any).
platform::UdpAddress WithZone(const SignallingPort& port, const platform::UdpAddress& to) {
  platform::UdpAddress out = to;
  if (to.ip.String().find(':') == std::string::npos) return out;
  if (std::string iface = port.SignallingInterface(); !iface.empty()) out.zone = std::move(iface);
  return out;
}

MessageOrigin OriginOf(SignallingPort& port, const PortIDField& local) {
  return {port.SignallingVersion(), port.SignallingDomain(), local, port.NextSignallingSequence()};
}

void Send(SignallingPort& port, std::span<const std::uint8_t> bytes, const platform::UdpAddress& to) {
  // Counted first, so whoever sees the datagram sees it counted.
  port.Stats().IncrementSignallingMessageOut();
  port.SendSignalling(bytes, WithZone(port, to));
}

void ReceiveGrant(SignallingPort& port, UnicastSubscriptions& subscriptions, const Message& message,
                  const SignallingMessage& signalling, const TLVView& tlv) {
  GrantUnicastTransmissionTLV grant;
  if (!grant.Decode(tlv.Bytes)) {
    core::LimitedWarn(port.GetLogger(), "Unable to decode incoming TLV in signalling message: TLV too short");
    return;
  }
  const auto ip = message.GetSrcNetIP();
  if (!ip) return;
  // The sender as best-master selection names it, so the GRANT finds the
  // subscription made for that master.
  platform::UdpAddress from = *message.Data.SourceIPAddr;
  from.ip = *ip;
  const PortIDField& target = signalling.TargetPortIdentity;
  if (target != port.LocalPortId() &&
      port.HandGrantToSimulator(from, grant, signalling.Hdr.SourcePortIdentity, target)) {
    return;
  }
  const std::uint8_t type = grant.MessageType >> 4;
  switch (subscriptions.ApplyGrant(from, grant)) {
    case UnicastSubscriptions::GrantOutcome::kGranted:
      port.SetGrantedInterval(type, grant.LogMessageInterval);
      break;
    case UnicastSubscriptions::GrantOutcome::kRefused:
      core::LimitedWarn(port.GetLogger(), "Unicast grant offer rate for {} not agreed to at rate: {}",
                        GetMessageTypeForTLV(type), grant.LogMessageInterval);
      break;
    case UnicastSubscriptions::GrantOutcome::kIgnored:
      break;
  }
}

void ReceiveAcknowledgeCancel(SignallingPort& port, const TLVView& tlv) {
  AcknowledgeCancelUnicastTransmissionTLV ack;
  if (!ack.Decode(tlv.Bytes)) {
    core::LimitedWarn(port.GetLogger(), "Unable to decode incoming TLV in signalling message: TLV too short");
    return;
  }
  core::LimitedWarn(port.GetLogger(), "Unicast subscription cancelled for type {}",
                    GetMessageTypeForTLV(ack.MessageType >> 4));
}

void WarnWalkEnd(SignallingPort& port, const TLVWalkEnd& end) {
  switch (end.reason) {
    case TLVWalkEnd::kTypeCut:
      core::LimitedWarn(port.GetLogger(), "Unable to determine TLV type in signalling message: unexpected EOF");
      break;
    case TLVWalkEnd::kLengthCut:
      core::LimitedWarn(port.GetLogger(), "Unable to determine TLV length in signalling message: unexpected EOF");
      break;
    case TLVWalkEnd::kValueCut:
      // A reply cut short is one the walk failed to decode; other cut
      // TLVs are of no interest to the client side.
      if (end.Type == kGrantUnicastTransmission || end.Type == kAcknowledgeCancelUnicastTransmission) {
        core::LimitedWarn(port.GetLogger(), "Unable to decode incoming TLV in signalling message: unexpected EOF");
      }
      break;
    default:
      break;
  }
}

}  // namespace

void RequestUnicast(SignallingPort& port, const platform::UdpAddress& to, std::uint8_t message_type,
                    std::int8_t interval, const PortIDField& remote, const PortIDField& local) {
  RequestUnicastTransmissionTLV tlv;
  tlv.MessageType = static_cast<std::uint8_t>(message_type << 4);
  tlv.LogMessageInterval = interval;
  tlv.Duration = kRequestedGrantSeconds;
  Send(port, EncodeRequest(OriginOf(port, local), remote, tlv), to);
}

void CancelUnicast(SignallingPort& port, std::uint8_t message_type, const platform::UdpAddress& to,
                   const PortIDField& remote, const PortIDField& local) {
  CancelUnicastTransmissionTLV tlv;
  tlv.MessageType = static_cast<std::uint8_t>(message_type << 4);
  const PortIDField& target = message_type == kAnnounce ? kAllPorts : remote;
  Send(port, EncodeCancel(OriginOf(port, local), target, tlv), to);
}

void ReceiveSignallingMessage(SignallingPort& port, UnicastSubscriptions& subscriptions, const Message& message) {
  if (message.Data.MsgQueue == 1) return;
  port.Stats().IncrementSignallingMessageIn();
  const auto& data = message.Data.DataBuffer.Data;
  SignallingMessage signalling;
  if (!signalling.Decode(data)) {
    core::LimitedWarn(port.GetLogger(), "Unable to decode incoming signalling message: message too short");
    return;
  }
  const TLVWalkEnd end = WalkTLVs(data, signalling.Hdr.MessageLength, [&](const TLVView& tlv) {
    switch (tlv.Type) {
      case kRequestUnicastTransmission:
      case kCancelUnicastTransmission:
        // The master side takes the whole message once and walks it itself.
        return !port.HandToMasterSide(message);
      case kGrantUnicastTransmission:
        ReceiveGrant(port, subscriptions, message, signalling, tlv);
        return true;
      case kAcknowledgeCancelUnicastTransmission:
        ReceiveAcknowledgeCancel(port, tlv);
        return true;
      default:
        core::LimitedError(port.GetLogger(), "TLV type in signalling message is not supported: {}", tlv.Type);
        return true;
    }
  });
  WarnWalkEnd(port, end);
}

}  // namespace velkarin::ptp
