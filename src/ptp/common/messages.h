#pragma once
// The PTP message records, the four unicast-negotiation TLVs, the data set
// that best-master selection compares, and the agent's message templates.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ptp/common/fields.h"

namespace velkarin::ptp {

// Sync, Delay_Req, Pdelay_Req (received) and Follow_Up: a header and one
// timestamp.
struct SyncMessage {
  HeaderField Hdr{};
  TimestampField Timestamp{};
  VELKARIN_PTP_RECORD(SyncMessage, 44)
};
struct DelayRequestMessage {
  HeaderField Hdr{};
  TimestampField Timestamp{};
  VELKARIN_PTP_RECORD(DelayRequestMessage, 44)
};
struct FollowUpMessage {
  HeaderField Hdr{};
  TimestampField Timestamp{};
  VELKARIN_PTP_RECORD(FollowUpMessage, 44)
};
// The Pdelay_Req as sent: the timestamp and ten reserved zero bytes, the
// form peers expect. A received one decodes with DelayRequestMessage.
struct PDelayRequestMessage {
  HeaderField Hdr{};
  TimestampField Timestamp{};
  std::array<std::uint8_t, 10> Reserved{};
  VELKARIN_PTP_RECORD(PDelayRequestMessage, 54)
};

// Delay_Resp, Pdelay_Resp and Pdelay_Resp_Follow_Up: a timestamp and the
// requesting port.
struct DelayResponseMessage {
  HeaderField Hdr{};
  TimestampField Timestamp{};
  PortIDField RequestingPortIdentity{};
  VELKARIN_PTP_RECORD(DelayResponseMessage, 54)
};
struct PDelayResponseMessage {
  HeaderField Hdr{};
  TimestampField Timestamp{};
  PortIDField RequestingPortIdentity{};
  VELKARIN_PTP_RECORD(PDelayResponseMessage, 54)
};
struct PDelayResponseFollowUpMessage {
  HeaderField Hdr{};
  TimestampField Timestamp{};
  PortIDField RequestingPortIdentity{};
  VELKARIN_PTP_RECORD(PDelayResponseFollowUpMessage, 54)
};

// ClockQuality of the data set (the same fields as ClockQualityField).
using ClockQuality = ClockQualityField;

struct BMCSet {
  std::array<std::uint8_t, 8> ClockId{};
  std::uint8_t Priority1 = 0;
  std::uint8_t Priority2 = 0;
  ClockQuality Quality{};
  std::uint8_t LocalPriority = 0;
  std::uint16_t StepsRemoved = 0;
  PortIDField Sender{};
  PortIDField Receiver{};
  bool operator==(const BMCSet&) const = default;
};

struct AnnounceMessage {
  HeaderField Hdr{};
  TimestampField OriginTimestamp{};
  std::int16_t CurrentUtcOffset = 0;
  std::uint8_t Reserved = 0;
  std::uint8_t GrandmasterPriority1 = 0;
  ClockQualityField GrandmasterClockQuality{};
  std::uint8_t GrandmasterPriority2 = 0;
  ClockIDField GrandmasterIdentity{};
  std::uint16_t StepsRemoved = 0;
  std::uint8_t TimeSource = 0;
  VELKARIN_PTP_RECORD(AnnounceMessage, 64)

  // The sending port's clock (not the grandmaster), the grandmaster's
  // priorities and quality, the steps removed.
  BMCSet GetBMCSet() const;
};

struct SignallingMessage {
  HeaderField Hdr{};
  PortIDField TargetPortIdentity{};
  VELKARIN_PTP_RECORD(SignallingMessage, 44)
};

// TLV types of unicast negotiation.
enum TlvType : std::uint16_t {
  kRequestUnicastTransmission = 0x0004,
  kGrantUnicastTransmission = 0x0005,
  kCancelUnicastTransmission = 0x0006,
  kAcknowledgeCancelUnicastTransmission = 0x0007,
};

// In each TLV the negotiated message type sits in the upper nibble of
// MessageType.
struct RequestUnicastTransmissionTLV {
  std::uint16_t TlvType = kRequestUnicastTransmission;
  std::uint16_t TlvLength = 6;
  std::uint8_t MessageType = 0;
  std::int8_t LogMessageInterval = 0;
  std::uint32_t Duration = 0;
  VELKARIN_PTP_RECORD(RequestUnicastTransmissionTLV, 10)
};
struct GrantUnicastTransmissionTLV {
  std::uint16_t TlvType = kGrantUnicastTransmission;
  std::uint16_t TlvLength = 8;
  std::uint8_t MessageType = 0;
  std::int8_t LogMessageInterval = 0;
  std::uint32_t Duration = 0;  // 0 refuses
  std::array<std::uint8_t, 2> Suffix{};  // byte 1 bit 0: renewal invited
  VELKARIN_PTP_RECORD(GrantUnicastTransmissionTLV, 12)
};
struct CancelUnicastTransmissionTLV {
  std::uint16_t TlvType = kCancelUnicastTransmission;
  std::uint16_t TlvLength = 2;
  std::uint8_t MessageType = 0;
  std::uint8_t Suffix = 0;
  VELKARIN_PTP_RECORD(CancelUnicastTransmissionTLV, 6)
};
struct AcknowledgeCancelUnicastTransmissionTLV {
  std::uint16_t TlvType = kAcknowledgeCancelUnicastTransmission;
  std::uint16_t TlvLength = 2;
  std::uint8_t MessageType = 0;
  std::uint8_t Suffix = 0;
  VELKARIN_PTP_RECORD(AcknowledgeCancelUnicastTransmissionTLV, 6)
};

// One TLV met by the walk: its type, its length field, and its bytes from
// the type field on (4 + length bytes, all inside the message).
struct TLVView {
  std::uint16_t Type = 0;
  std::uint16_t Length = 0;
  std::span<const std::uint8_t> Bytes{};
};

// How a walk over the TLVs ended: every byte used, the visitor stopped
// it, or bytes were left that hold no whole type field, no whole length
// field, or not the whole value (Type is then the cut TLV's type).
struct TLVWalkEnd {
  enum Reason { kComplete, kStopped, kTypeCut, kLengthCut, kValueCut };
  Reason reason = kComplete;
  std::uint16_t Type = 0;
};

// Walks the TLVs of a Signalling message from offset 44, within the
// smaller of MessageLength and the datagram. A TLV whose header or value
// runs past that end ends the walk. The visitor returns false to stop.
TLVWalkEnd WalkTLVs(std::span<const std::uint8_t> datagram, std::uint16_t message_length,
                    const std::function<bool(const TLVView&)>& visit);

// "Sync", "Delay Response", "Announce" or "Other type: n".
std::string GetMessageTypeForTLV(std::uint8_t message_type);

// An operator's change to a master side's Announce; a field counts only
// when its mask bit is set.
struct AnnounceMesageUpdate {
  static constexpr std::uint32_t kFlagField = 0x01;
  static constexpr std::uint32_t kCurrentUTCOffset = 0x02;
  static constexpr std::uint32_t kClockClass = 0x04;
  static constexpr std::uint32_t kClockAccuracy = 0x08;
  static constexpr std::uint32_t kOffsetScaledLogVariance = 0x10;
  static constexpr std::uint32_t kStepsRemoved = 0x20;
  static constexpr std::uint32_t kTimeSource = 0x40;

  std::uint32_t ChangeMask = 0;
  std::uint16_t FlagField = 0;
  std::int16_t CurrentUTCOffset = 0;
  ClockQualityField ClockQuality{};
  std::uint16_t StepsRemoved = 0;
  std::uint8_t TimeSource = 0;
  bool CLIOverride = false;
  bool Traceable = false;
};

// The data-set comparison: 2 A better by topology, 1 A better, 0 no
// decision, -1 B better, -2 B better by topology. A null set is absent.
int BMCSetCmp(const BMCSet* a, const BMCSet* b);
int BMCSetCmp2(const BMCSet& a, const BMCSet& b);

// What the agent's templates share: version byte, domain, own port,
// sequence number.
struct MessageOrigin {
  std::uint8_t version = kVersion2008;
  std::uint8_t domain = 0;
  PortIDField source{};
  std::uint16_t sequence = 0;
};

// The client's Delay_Req (44 bytes) and Pdelay_Req (54 bytes): flag octets
// 0x00 (0x04 when unicast) and 0x3C, control 1, no interval.
DelayRequestMessage MakeDelayRequest(const MessageOrigin& origin, bool unicast);
PDelayRequestMessage MakePDelayRequest(const MessageOrigin& origin, bool unicast);

// A Signalling message with one TLV: flag octets 0x04 0x3C, control 5, no
// interval, MessageLength 44 plus the TLV. REQUEST is 54 bytes, GRANT 56,
// CANCEL and ACKNOWLEDGE CANCEL 50.
SignallingMessage MakeSignalling(const MessageOrigin& origin, const PortIDField& target, std::size_t tlv_size);
std::array<std::uint8_t, 54> EncodeRequest(const MessageOrigin& origin, const PortIDField& target,
                                           const RequestUnicastTransmissionTLV& tlv);
std::array<std::uint8_t, 56> EncodeGrant(const MessageOrigin& origin, const PortIDField& target,
                                         const GrantUnicastTransmissionTLV& tlv);
std::array<std::uint8_t, 50> EncodeCancel(const MessageOrigin& origin, const PortIDField& target,
                                          const CancelUnicastTransmissionTLV& tlv);
std::array<std::uint8_t, 50> EncodeAcknowledgeCancel(const MessageOrigin& origin, const PortIDField& target,
                                                     const AcknowledgeCancelUnicastTransmissionTLV& tlv);

// The target of a CANCEL of Announce: every port.
inline constexpr PortIDField kAllPorts{{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, 0xFFFF};

}  // namespace velkarin::ptp
