// The simplified unicast exchange: a Delay_Req marked 0x20 is answered with
// a Sync carrying its receive time and an Announce carrying that Sync's
// send time. No grant, state or statistics are involved.
#include "ptp/server/server.h"

namespace velkarin::ptp {
namespace {
constexpr std::uint8_t kSPTPClockClass = 58;
}  // namespace

void Server::receiveSPTPDelayRequestMessage(const Message& message) {
  if (!clockConfig_.serve_sptp || !message.Data.SourceIPAddr) return;
  std::lock_guard lock(internals_.lock);
  const auto& from = *message.Data.SourceIPAddr;
  const base::WallTime sent_at = sendSPTPSyncMessage(from, ReceiveTime(message.Data), message.Header.SequenceId);
  // This host returns no transmit stamps, so the Announce follows at once
  // with the reading taken just before the Sync went out; without it the
  // client could never complete an exchange.
  sendSPTPAnnounceMessage({from.ip, internals_.destinations.General.port, from.zone}, sent_at,
                          message.Header.SequenceId);
}

base::WallTime Server::sendSPTPSyncMessage(const platform::UdpAddress& from, base::WallTime received,
                                           std::uint16_t sequence) {
  SyncMessage sync = internals_.stockMessages.sync;
  sync.Hdr.FlagField[0] |= kFlagSPTP | kFlagUnicast | kFlagTwoStep;
  sync.Hdr.LogMessageInterval = kNoInterval;
  sync.Hdr.SequenceId = sequence;
  sync.Timestamp = TimestampField::FromTime(received);
  sync.EncodeInto(internals_.sync.writeBuffer);
  const base::WallTime sent_at = now();
  send(sockets_.Event, internals_.sync, SyncMessage::kSize, {from.ip, internals_.destinations.Event.port, from.zone});
  return sent_at;
}

void Server::receiveSPTPSyncMessage(const Message& message) {
  if (!clockConfig_.serve_sptp) return;
  SyncMessage sync;
  if (!sync.Decode(message.Data.DataBuffer.Data)) return;
  const auto& header = message.Data.IPv4Header ? message.Data.IPv4Header : message.Data.IPv6Header;
  if (!header) return;
  std::lock_guard lock(internals_.lock);
  sendSPTPAnnounceMessage({header->Dst, internals_.destinations.General.port, clockConfig_.interface},
                          ReceiveTime(message.Data), sync.Hdr.SequenceId);
}

void Server::sendSPTPAnnounceMessage(const platform::UdpAddress& to, base::WallTime sent_at, std::uint16_t sequence) {
  AnnounceMessage announce = internals_.stockMessages.announce;
  announce.Hdr.FlagField[0] |= kFlagSPTP | kFlagUnicast;
  announce.Hdr.SequenceId = sequence;
  announce.OriginTimestamp = TimestampField::FromTime(sent_at);
  announce.GrandmasterClockQuality.ClockClass = kSPTPClockClass;
  announce.EncodeInto(internals_.announce.writeBuffer);
  send(sockets_.General, internals_.announce, AnnounceMessage::kSize, to);
}

}  // namespace velkarin::ptp
