/*
 * Encodes and decodes the PTP messages and negotiation TLVs, walks the TLVs of a Signalling
 * message, ranks masters and builds the agent's own requests. Every message codec starts with the
 * common header and goes on with the body on the same reader or writer. Outgoing messages take
 * their header from one builder, and the signalling encoders append their TLV right behind the
 * fixed part. For ranking, an Announce is reduced to a data set; BMCSetCmp compares two of these
 * and leaves sets with the same clock to BMCSetCmp2.
 */
#include "ptp/common/messages.h"

#include <algorithm>
#include <compare>

namespace velkarin::ptp {

namespace {

// Handles the header and timestamp that open the timed messages. Types with further fields carry
// on from the offset it leaves, so it has to run first.
template <class M>
void ReadTimed(M& m, WireReader& r) {
  m.Hdr.Read(r);
  m.Timestamp.Read(r);
}
template <class M>
void WriteTimed(const M& m, WireWriter& w) {
  m.Hdr.Write(w);
  m.Timestamp.Write(w);
}

// Turns an ordering into the result codes of the caller, since the code for a given outcome
// differs between the branches of BMCSetCmp2.
int Sign(std::strong_ordering order, int less, int greater) {
  if (order < 0) return less;
  if (order > 0) return greater;
  return 0;
}

HeaderField ClientHeader(const MessageOrigin& origin, std::uint8_t type, std::size_t length, std::uint8_t flags0,
                         std::uint8_t control) {
  HeaderField h;
  h.MessageType = type;
  h.Ver = origin.version;
  // This is the length of the whole message, any TLV included, not just of the record that holds
  // the header.
  h.MessageLength = static_cast<std::uint16_t>(length);
  h.DomainNumber = origin.domain;
  h.FlagField = {flags0, kClientFlags1};
  h.SourcePortIdentity = origin.source;
  h.SequenceId = origin.sequence;
  h.Control = control;
  h.LogMessageInterval = kNoInterval;
  return h;
}

template <std::size_t N, class TLV>
std::array<std::uint8_t, N> EncodeSignalling(const MessageOrigin& origin, const PortIDField& target, const TLV& tlv) {
  // Ties the size the caller spells out to the record sizes at compile time, such as 44 + 10 = 54
  // for a request. The two parts then fill the array exactly.
  static_assert(N == SignallingMessage::kSize + TLV::kSize);
  std::array<std::uint8_t, N> out{};
  MakeSignalling(origin, target, TLV::kSize).EncodeInto(out);
  tlv.EncodeInto(std::span(out).subspan(SignallingMessage::kSize));
  return out;
}

}  // namespace

void SyncMessage::Read(WireReader& r) { ReadTimed(*this, r); }
void SyncMessage::Write(WireWriter& w) const { WriteTimed(*this, w); }
void DelayRequestMessage::Read(WireReader& r) { ReadTimed(*this, r); }
void DelayRequestMessage::Write(WireWriter& w) const { WriteTimed(*this, w); }
void FollowUpMessage::Read(WireReader& r) { ReadTimed(*this, r); }
void FollowUpMessage::Write(WireWriter& w) const { WriteTimed(*this, w); }

void PDelayRequestMessage::Read(WireReader& r) {
  ReadTimed(*this, r);
  Reserved = r.Bytes<10>();
}
void PDelayRequestMessage::Write(WireWriter& w) const {
  WriteTimed(*this, w);
  w.Bytes(Reserved);
}

// The three responses share one layout but are separate types, so a macro gives each its own
// members. A layout change here reaches all three.
#define VELKARIN_PTP_RESPONSE_CODEC(Type)   \
  void Type::Read(WireReader& r) {          \
    ReadTimed(*this, r);                    \
    RequestingPortIdentity.Read(r);         \
  }                                         \
  void Type::Write(WireWriter& w) const {   \
    WriteTimed(*this, w);                   \
    RequestingPortIdentity.Write(w);        \
  }
VELKARIN_PTP_RESPONSE_CODEC(DelayResponseMessage)
VELKARIN_PTP_RESPONSE_CODEC(PDelayResponseMessage)
VELKARIN_PTP_RESPONSE_CODEC(PDelayResponseFollowUpMessage)
#undef VELKARIN_PTP_RESPONSE_CODEC

void AnnounceMessage::Read(WireReader& r) {
  Hdr.Read(r);
  OriginTimestamp.Read(r);
  // The offset is signed, so the 16 bits are read unsigned and reinterpreted: 0xFFFF becomes -1.
  CurrentUtcOffset = static_cast<std::int16_t>(r.U16());
  Reserved = r.U8();
  GrandmasterPriority1 = r.U8();
  GrandmasterClockQuality.Read(r);
  GrandmasterPriority2 = r.U8();
  GrandmasterIdentity.Read(r);
  StepsRemoved = r.U16();
  TimeSource = r.U8();
}
void AnnounceMessage::Write(WireWriter& w) const {
  Hdr.Write(w);
  OriginTimestamp.Write(w);
  w.U16(static_cast<std::uint16_t>(CurrentUtcOffset));
  w.U8(Reserved);
  w.U8(GrandmasterPriority1);
  GrandmasterClockQuality.Write(w);
  w.U8(GrandmasterPriority2);
  GrandmasterIdentity.Write(w);
  w.U16(StepsRemoved);
  w.U8(TimeSource);
}

// Sender, Receiver and LocalPriority keep their zero defaults. The tie-breaks in BMCSetCmp2 use
// both ports, so they must be filled in before sets of the same clock are compared.
BMCSet AnnounceMessage::GetBMCSet() const {
  BMCSet set;
  set.ClockId = Hdr.SourcePortIdentity.ClockIdentity.Id;
  set.Priority1 = GrandmasterPriority1;
  set.Priority2 = GrandmasterPriority2;
  set.Quality = GrandmasterClockQuality;
  set.StepsRemoved = StepsRemoved;
  return set;
}

void SignallingMessage::Read(WireReader& r) {
  Hdr.Read(r);
  TargetPortIdentity.Read(r);
}
void SignallingMessage::Write(WireWriter& w) const {
  Hdr.Write(w);
  TargetPortIdentity.Write(w);
}

void RequestUnicastTransmissionTLV::Read(WireReader& r) {
  TlvType = r.U16();
  TlvLength = r.U16();
  MessageType = r.U8();
  LogMessageInterval = r.I8();
  Duration = r.U32();
}
void RequestUnicastTransmissionTLV::Write(WireWriter& w) const {
  w.U16(TlvType);
  w.U16(TlvLength);
  w.U8(MessageType);
  w.I8(LogMessageInterval);
  w.U32(Duration);
}

void GrantUnicastTransmissionTLV::Read(WireReader& r) {
  TlvType = r.U16();
  TlvLength = r.U16();
  MessageType = r.U8();
  LogMessageInterval = r.I8();
  Duration = r.U32();
  Suffix = r.Bytes<2>();
}
void GrantUnicastTransmissionTLV::Write(WireWriter& w) const {
  w.U16(TlvType);
  w.U16(TlvLength);
  w.U8(MessageType);
  w.I8(LogMessageInterval);
  w.U32(Duration);
  w.Bytes(Suffix);
}

#define VELKARIN_PTP_CANCEL_CODEC(Type)   \
  void Type::Read(WireReader& r) {        \
    TlvType = r.U16();                    \
    TlvLength = r.U16();                  \
    MessageType = r.U8();                 \
    Suffix = r.U8();                      \
  }                                       \
  void Type::Write(WireWriter& w) const { \
    w.U16(TlvType);                       \
    w.U16(TlvLength);                     \
    w.U8(MessageType);                    \
    w.U8(Suffix);                         \
  }
VELKARIN_PTP_CANCEL_CODEC(CancelUnicastTransmissionTLV)
VELKARIN_PTP_CANCEL_CODEC(AcknowledgeCancelUnicastTransmissionTLV)
#undef VELKARIN_PTP_CANCEL_CODEC

TLVWalkEnd WalkTLVs(std::span<const std::uint8_t> datagram, std::uint16_t message_length,
                    const std::function<bool(const TLVView&)>& visit) {
  // Taking the smaller end keeps the walk out of padding behind the message, and inside the
  // datagram when MessageLength claims more than arrived.
  const std::size_t end = std::min<std::size_t>(message_length, datagram.size());
  std::size_t offset = SignallingMessage::kSize;
  // Type and length take four bytes. Each round advances by at least that much, so a TLV of length
  // 0 cannot stall the loop.
  while (offset + 4 <= end) {
    WireReader r(datagram.subspan(offset, 4));
    TLVView tlv;
    tlv.Type = r.U16();
    tlv.Length = r.U16();
    const std::size_t size = 4 + static_cast<std::size_t>(tlv.Length);
    // Must come before the subspan, which is undefined past the end. With a TLV at 44 and the end
    // at 54, length 6 makes 10 bytes and just fits; length 7 ends the walk as kValueCut.
    if (offset + size > end) return {TLVWalkEnd::kValueCut, tlv.Type};
    tlv.Bytes = datagram.subspan(offset, size);
    if (!visit(tlv)) return {TLVWalkEnd::kStopped, tlv.Type};
    offset += size;
  }
  // Also the outcome for a message of 44 bytes or fewer: the loop never runs and the walk counts
  // as complete with nothing visited.
  if (offset >= end) return {};
  // One to three bytes remain. One cannot hold the type; two or three hold the type but not the
  // whole length. Type is reported as 0 in either case.
  return {end - offset < 2 ? TLVWalkEnd::kTypeCut : TLVWalkEnd::kLengthCut, 0};
}

// Expects the bare type number. A TLV keeps it in the upper nibble, so 0xB0 has to be shifted down
// to 11 to give "Announce"; unshifted it reads "Other type: 176".
std::string GetMessageTypeForTLV(std::uint8_t message_type) {
  switch (message_type) {
    case kSync:
      return "Sync";
    case kDelayResp:
      return "Delay Response";
    case kAnnounce:
      return "Announce";
    default:
      return "Other type: " + std::to_string(message_type);
  }
}

int BMCSetCmp2(const BMCSet& a, const BMCSet& b) {
  // 32-bit sums: steps + 1 must not wrap at 16 bits.
  const std::uint32_t sa = a.StepsRemoved;
  const std::uint32_t sb = b.StepsRemoved;
  // A lead of two or more steps settles it without a look at the ports: 1 step against 3 returns
  // 1.
  if (sa + 1 < sb) return 1;
  if (sb + 1 < sa) return -1;
  // A is exactly one step farther, so it cannot win. The result is -1 if A's receiver sorts below
  // its sender, -2 if above, and 0 if they are the same port. The next line mirrors this for B.
  if (sa == sb + 1) return Sign(a.Receiver <=> a.Sender, -1, -2);
  if (sb == sa + 1) return Sign(b.Receiver <=> b.Sender, 1, 2);
  // With equal steps the lower sender wins, by clock identity and then port number. If the senders
  // match, the lower receiving port number wins, and 0 is left when that matches too.
  if (auto c = a.Sender <=> b.Sender; c != 0) return Sign(c, 2, -2);
  return Sign(a.Receiver.PortNumber <=> b.Receiver.PortNumber, 2, -2);
}

int BMCSetCmp(const BMCSet* a, const BMCSet* b) {
  // Covers two null sets as well as a set compared with itself, so at most one pointer is null in
  // the checks that follow.
  if (a == b) return 0;
  if (b == nullptr) return 1;
  if (a == nullptr) return -1;
  // For the same clock the priorities and quality are skipped, and steps and ports alone decide.
  if (a->ClockId == b->ClockId) return BMCSetCmp2(*a, *b);
  // Array order is precedence, and the lower value wins at the first difference. With equal
  // Priority1, class 6 beats class 7 whatever Priority2 says. The shared 32-bit type lets 8-bit
  // and 16-bit fields sit in one array.
  const std::array<std::uint32_t, 5> ka = {a->Priority1, a->Quality.ClockClass, a->Quality.ClockAccuracy,
                                           a->Quality.OffsetScaledLogVariance, a->Priority2};
  const std::array<std::uint32_t, 5> kb = {b->Priority1, b->Quality.ClockClass, b->Quality.ClockAccuracy,
                                           b->Quality.OffsetScaledLogVariance, b->Priority2};
  for (std::size_t i = 0; i < ka.size(); ++i) {
    if (ka[i] != kb[i]) return ka[i] < kb[i] ? 1 : -1;
  }
  // The identities differ by now, as equal ones left through BMCSetCmp2, so this last step always
  // finds a winner.
  return a->ClockId < b->ClockId ? 1 : -1;
}

DelayRequestMessage MakeDelayRequest(const MessageOrigin& origin, bool unicast) {
  DelayRequestMessage m;
  m.Hdr = ClientHeader(origin, kDelayReq, DelayRequestMessage::kSize, unicast ? kFlagUnicast : 0, 1);
  return m;
}

PDelayRequestMessage MakePDelayRequest(const MessageOrigin& origin, bool unicast) {
  PDelayRequestMessage m;
  m.Hdr = ClientHeader(origin, kPDelayReq, PDelayRequestMessage::kSize, unicast ? kFlagUnicast : 0, 1);
  return m;
}

SignallingMessage MakeSignalling(const MessageOrigin& origin, const PortIDField& target, std::size_t tlv_size) {
  SignallingMessage m;
  // Encoding this record writes only the 44 fixed bytes while its length field already counts the
  // TLV, so the caller has to append exactly tlv_size bytes.
  m.Hdr = ClientHeader(origin, kSignalling, SignallingMessage::kSize + tlv_size, kFlagUnicast, 5);
  m.TargetPortIdentity = target;
  return m;
}

std::array<std::uint8_t, 54> EncodeRequest(const MessageOrigin& origin, const PortIDField& target,
                                           const RequestUnicastTransmissionTLV& tlv) {
  return EncodeSignalling<54>(origin, target, tlv);
}
std::array<std::uint8_t, 56> EncodeGrant(const MessageOrigin& origin, const PortIDField& target,
                                         const GrantUnicastTransmissionTLV& tlv) {
  return EncodeSignalling<56>(origin, target, tlv);
}
std::array<std::uint8_t, 50> EncodeCancel(const MessageOrigin& origin, const PortIDField& target,
                                          const CancelUnicastTransmissionTLV& tlv) {
  return EncodeSignalling<50>(origin, target, tlv);
}
// Has the same size and layout as a CANCEL; the type in the TLV, 7 by default instead of 6, tells
// them apart.
std::array<std::uint8_t, 50> EncodeAcknowledgeCancel(const MessageOrigin& origin, const PortIDField& target,
                                                     const AcknowledgeCancelUnicastTransmissionTLV& tlv) {
  return EncodeSignalling<50>(origin, target, tlv);
}

}  // namespace velkarin::ptp
