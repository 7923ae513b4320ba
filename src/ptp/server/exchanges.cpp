// What the master side sends on its own account and how it answers delay
// requests. Every message is a copy of a stock message encoded into the
// buffer of its kind.
#include <fmt/format.h>

#include "ptp/server/server.h"

namespace velkarin::ptp {
namespace {


base::WallTime Plus(base::WallTime t, std::int64_t ns) { return base::WallTime::FromUnixNanos(t.UnixNanos() + ns); }

}  // namespace

void Server::send(PTPSocket* socket, MessageSpecific& specific, std::size_t size, const platform::UdpAddress& to,
                  bool stamp) {
  send(socket, std::span<const std::uint8_t>(specific.writeBuffer.data(), size), to, stamp);
}

void Server::send(PTPSocket* socket, std::span<const std::uint8_t> bytes, const platform::UdpAddress& to,
                  bool stamp) {
  if (globalSync_ != nullptr) {
    txQueue_.Enqueue(socket, bytes, to, internals_.iface, stamp);
  } else if (socket != nullptr && stamp) {
    socket->WriteMarkedMessage(bytes, to, stampRoute_);
  } else if (socket != nullptr) {
    socket->WriteMessage(bytes, to);
  }
}

void Server::feedOwnAnnounce(const AnnounceMessage& announce, std::span<const std::uint8_t> bytes) {
  ForeignClocks* records = internals_.foreignclocksContext;
  if (records == nullptr) return;
  Message own;
  own.Data.DataBuffer.Data.assign(bytes.begin(), bytes.end());
  own.Data.DataBuffer.BytesRead = bytes.size();
  own.Data.CMsgData.AppTimestamp = now();
  own.Data.Port = kGeneralPort;
  own.Header = announce.Hdr;
  records->ParseAnnounceMessage(records->Key().iface, own);
}

// The tick's sends work from its own copies (TickState) and buffer, so the
// receiver's answers, which use the port's templates and buffers under its
// lock, never wait for them.
void Server::sendSyncMessage() {
  SyncMessage sync = tick_.sync;
  sync.Hdr.SequenceId = internals_.sync.sequenceNumber;
  if (!tick_.onestep) sync.Hdr.FlagField[0] |= kFlagTwoStep;
  sync.Timestamp = TimestampField::FromTime(Plus(now(), internals_.asymmetryCompensation));
  sync.EncodeInto(tick_.buffer);
  send(sockets_.Event, std::span<const std::uint8_t>(tick_.buffer.data(), SyncMessage::kSize),
       internals_.destinations.Event, true);
  ++internals_.sync.sequenceNumber;
  internals_.stats->IncrementSyncMessageOut();
}

void Server::sendUnicastSyncMessage(const platform::UdpAddress& to, std::uint16_t sequence) {
  SyncMessage sync = tick_.sync;
  sync.Hdr.FlagField[0] |= kFlagUnicast;
  if (!tick_.onestep) sync.Hdr.FlagField[0] |= kFlagTwoStep;
  sync.Hdr.LogMessageInterval = kNoInterval;
  sync.Hdr.SequenceId = sequence;
  const platform::UdpAddress dest{to.ip, internals_.destinations.Event.port, to.zone};
  if (globalSync_ != nullptr) {
    sync.Timestamp = TimestampField::FromTime(now());
    sync.EncodeInto(tick_.buffer);
    send(sockets_.Event, std::span<const std::uint8_t>(tick_.buffer.data(), SyncMessage::kSize), dest, true);
  } else {
    const auto buffer = syncBatch_.Next();
    sync.Timestamp = TimestampField::FromTime(now());
    sync.EncodeInto(buffer);
    syncBatch_.Add(SyncMessage::kSize, dest, true);
  }
  internals_.stats->IncrementSyncMessageOut();
}

void Server::sendAnnounceMessage() {
  AnnounceMessage announce = tick_.announce;
  announce.Hdr.SequenceId = internals_.announce.sequenceNumber;
  announce.EncodeInto(tick_.buffer);
  const std::span<const std::uint8_t> bytes(tick_.buffer.data(), AnnounceMessage::kSize);
  send(sockets_.General, bytes, internals_.destinations.General);
  // The sockets do not loop their multicasts back, so the port's own
  // Announce reaches its foreign-master records from here.
  if (internals_.destinations.General.ip.IsMulticast()) feedOwnAnnounce(announce, bytes);
  ++internals_.announce.sequenceNumber;
  internals_.stats->IncrementAnnounceMessageOut();
}

void Server::sendUnicastAnnounceMessage(const platform::UdpAddress& to, std::uint16_t sequence) {
  AnnounceMessage announce = tick_.announce;
  announce.Hdr.FlagField[0] |= kFlagUnicast;
  announce.Hdr.SequenceId = sequence;
  if (globalSync_ != nullptr) {
    announce.EncodeInto(tick_.buffer);
    send(sockets_.General, std::span<const std::uint8_t>(tick_.buffer.data(), AnnounceMessage::kSize), to);
  } else {
    announce.EncodeInto(announceBatch_.Next());
    announceBatch_.Add(AnnounceMessage::kSize, to);
  }
  internals_.stats->IncrementAnnounceMessageOut();
}

void Server::flushBatches() {
  syncBatch_.Flush();
  announceBatch_.Flush();
}

void Server::receiveSyncMessage(const Message& message, SendBatch* followups) {
  if (message.Data.MsgQueue != 1) return;
  if (message.Header.FlagField[0] & kFlagSPTP) {
    receiveSPTPSyncMessage(message);
    return;
  }
  std::lock_guard lock(internals_.lock);
  if (internals_.onestep) {
    // The first returned stamp shows the host stamps transmissions: from
    // now on Syncs are two-step, that one had its time in it already.
    internals_.onestep = false;
    return;
  }
  sendFollowUpMessage(message, followups);
}

void Server::sendFollowUpMessage(const Message& message, SendBatch* followups) {
  SyncMessage sent;
  if (!sent.Decode(message.Data.DataBuffer.Data)) {
    core::LimitedWarn(logger_, "In sendFollowUpMessage - read failed");
    return;
  }
  FollowUpMessage followup = internals_.stockMessages.followup;
  followup.Hdr.SequenceId = sent.Hdr.SequenceId;
  followup.Timestamp = TimestampField::FromTime(Plus(ReceiveTime(message.Data), internals_.asymmetryCompensation));
  platform::UdpAddress to = internals_.destinations.General;
  if (sent.Hdr.FlagField[0] & kFlagUnicast) {
    followup.Hdr.FlagField[0] |= kFlagUnicast;
    followup.Hdr.LogMessageInterval = kNoInterval;
    const auto& header = message.Data.IPv4Header ? message.Data.IPv4Header : message.Data.IPv6Header;
    if (!header) return;
    to = {header->Dst, internals_.destinations.General.port, clockConfig_.interface};
  }
  if (followups != nullptr) {
    followup.EncodeInto(followups->Next());
    followups->Add(FollowUpMessage::kSize, to);
  } else {
    followup.EncodeInto(internals_.followup.writeBuffer);
    send(sockets_.General, internals_.followup, FollowUpMessage::kSize, to);
  }
  internals_.stats->IncrementFollowUpMessageOut();
}

void Server::receiveDelayRequestMessage(const Message& message) {
  if (message.Data.MsgQueue != 0) return;
  if (message.Header.FlagField[0] & kFlagSPTP) {
    receiveSPTPDelayRequestMessage(message);
    return;
  }
  // A granted unicast client is served in any state: a unicast-only master
  // never hears its own Announce and so never becomes best master.
  const bool granted = (message.Header.FlagField[0] & kFlagUnicast) != 0 && unicastManager_ != nullptr &&
                       !clockConfig_.hybrid_e2e;
  if (!granted && internals_.state.Get() != State::kBMC) return;
  std::lock_guard lock(internals_.lock);
  sendDelayResponse(message);
  internals_.stats->IncrementDelayReqMessageIn();
}

void Server::receivePeerDelayRequestMessage(const Message& message) {
  if (message.Data.MsgQueue != 0) return;
  if (internals_.state.Get() != State::kBMC) return;
  std::lock_guard lock(internals_.lock);
  sendDelayResponse(message);
  internals_.stats->IncrementDelayReqMessageIn();
}

void Server::sendDelayResponse(const Message& message) {
  DelayRequestMessage request;
  const auto& data = message.Data.DataBuffer.Data;
  if (!request.Decode(data)) {
    core::LimitedWarn(logger_, "In sendDelayResponse - read failed");
    return;
  }
  const bool unicast = (request.Hdr.FlagField[0] & kFlagUnicast) != 0;
  if (unicast) {
    if (!message.Data.SourceIPAddr) return;
    if (!clockConfig_.hybrid_e2e) {
      if (unicastManager_ == nullptr) return;
      const auto remove_at = unicastManager_->RemoveTimeOf(request.Hdr.SourcePortIdentity, kDelayResp);
      if (!remove_at) return;
      if (env_.time->Monotonic() > *remove_at) {
        tasks_.Post([this, port = request.Hdr.SourcePortIdentity] {
          unicastManager_->RemoveSubscription(port, kDelayResp);
        });
        return;
      }
    }
  }
  const base::WallTime received = ReceiveTime(message.Data);
  DelayResponseMessage response = internals_.stockMessages.delayResponse;
  if (unicast) {
    response.Hdr.FlagField[0] |= kFlagUnicast;
    response.Hdr.LogMessageInterval = kNoInterval;
  }
  response.Hdr.SequenceId = request.Hdr.SequenceId;
  response.Hdr.Correction = request.Hdr.Correction;
  response.Timestamp = TimestampField::FromTime(received);
  response.RequestingPortIdentity = request.Hdr.SourcePortIdentity;
  const bool peer_delay = !data.empty() && data[0] == kPDelayReq;
  if (peer_delay) {
    response.Hdr.MessageType = kPDelayResp;
    if (!internals_.onestep) {
      response.Hdr.FlagField[0] |= kFlagTwoStep;
    } else {
      // A one-step answer carries its turnaround in the correction, so the
      // peer's delay does not include the time spent here.
      // A turnaround outside 0..1 s means the receive stamp is missing or
      // the clock stepped; it is left out rather than corrupting the field.
      const std::int64_t turnaround = now().UnixNanos() - received.UnixNanos();
      if (turnaround >= 0 && turnaround < 1'000'000'000) {
        response.Hdr.Correction = static_cast<std::int64_t>(static_cast<std::uint64_t>(response.Hdr.Correction) +
                                                            (static_cast<std::uint64_t>(turnaround) << 16));
      }
    }
  }
  response.EncodeInto(internals_.delay.writeBuffer);
  if (unicast) {
    send(sockets_.General, internals_.delay, DelayResponseMessage::kSize,
         {message.Data.SourceIPAddr->ip, internals_.destinations.General.port, clockConfig_.interface});
  } else if (peer_delay) {
    send(sockets_.Event, internals_.delay, DelayResponseMessage::kSize, internals_.peerDelayDestinations.Event,
         true);
  } else {
    send(sockets_.General, internals_.delay, DelayResponseMessage::kSize, internals_.destinations.General);
  }
  internals_.stats->IncrementDelayRespMessageOut();
}

void Server::receivePeerDelayResponseMessage(const Message& message) {
  if (message.Data.MsgQueue != 1) return;
  PDelayResponseFollowUpMessage followup;
  if (!followup.Decode(message.Data.DataBuffer.Data)) {
    core::LimitedWarn(logger_, "In receivePeerDelayResponseMessage - read failed");
    return;
  }
  // A one-step answer carried its turnaround already.
  if ((followup.Hdr.FlagField[0] & kFlagTwoStep) == 0) return;
  std::lock_guard lock(internals_.lock);
  followup.Timestamp = TimestampField::FromTime(ReceiveTime(message.Data));
  followup.Hdr.MessageType = kPDelayRespFollowUp;
  followup.EncodeInto(internals_.delay.writeBuffer);
  if ((followup.Hdr.FlagField[0] & kFlagUnicast) == 0) {
    send(sockets_.General, internals_.delay, PDelayResponseFollowUpMessage::kSize,
         internals_.peerDelayDestinations.General);
  }
  internals_.stats->IncrementDelayRespMessageOut();
}

void Server::processTxQueue() {
  std::lock_guard serialised(globalSync_->Lock);
  for (std::size_t i = 0; i < kTxQueueDrainLimit; ++i) {
    auto item = txQueue_.Dequeue();
    if (!item) break;
    if (globalSync_->TXDelay > base::Duration::zero()) env_.time->SleepFor(globalSync_->TXDelay, stop_.Token());
    if (item->ptpSocket == nullptr) continue;
    if (item->stamp) {
      item->ptpSocket->WriteMarkedMessage(item->buffer, item->dest, stampRoute_);
    } else {
      item->ptpSocket->WriteMessage(item->buffer, item->dest);
    }
  }
}

}  // namespace velkarin::ptp
