// The port's client-side exchanges: each handler decides whether a datagram
// counts, picks its timestamps and files them, with their corrections,
// into the Offsets store of the current master.
#include <fmt/format.h>

#include <limits>

#include "ptp/client/client.h"
#include "ptp/client/offsets.h"
#include "ptp/client/source_error.h"

namespace velkarin::ptp {

namespace {

constexpr std::string_view kTooShort = "message too short";

// The datagram's hardware stamp when it has one, else the precise time
// read right after the read.
base::WallTime ReceiveTime(const Message& m) {
  return m.Data.CMsgData.ExtTSSource != -1 ? m.Data.CMsgData.ExtTimestamp : m.Data.CMsgData.AppTimestamp;
}

bool FromErrorQueue(const Message& m) { return m.Data.MsgQueue == 1; }
bool Unicast(const HeaderField& h) { return (h.FlagField[0] & kFlagUnicast) != 0; }
bool TwoStep(const HeaderField& h) { return (h.FlagField[0] & kFlagTwoStep) != 0; }

// The correction field in nanoseconds (its low 16 bits are fractions).
base::Duration CorrectionNanos(std::int64_t correction) { return base::Duration(correction / 65536); }

// a * 65536 without overflow: a correction field's scale.
std::int64_t ScaledSaturated(std::int64_t a) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 65536;
  if (a > kLimit) return std::numeric_limits<std::int64_t>::max();
  if (a < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return a * 65536;
}

std::string LowerHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

}  // namespace

// ---- Sync and Follow_Up --------------------------------------------------

void Client::receiveSyncMessage(const Message& m) {
  const HeaderField& h = m.Header;
  if (IsOwn(h)) return;
  if (simulator_.receiveSimulatorSyncMessage(h)) return;
  const CmsgData& cmsg = m.Data.CMsgData;
  if (iface_ != 0 && cmsg.ScmTsIfIndex == 0 && cmsg.IfIndex != 0 && cmsg.IfIndex != iface_) return;
  stats_.IncrementSyncMessageIn();
  if (serverOnly_.load() || !firstBmcResetDone_.load()) return;

  std::shared_ptr<Offsets> offsets;
  std::shared_ptr<Validation> validation;
  std::shared_ptr<const core::Identity> identity = identity_->Current();
  base::Duration utcCorrection{};
  {
    std::lock_guard lock(mu_);
    if (h.SourcePortIdentity != remotePortId_) return;
    offsets = offsets_;
    validation = validation_;
    utcCorrection = ptpNotifiedCurrentUTCOffset_ - phcOffset_;
  }
  if (!validation || !offsets) return;
  if (!validation->ShouldProcessSync(Unicast(h) ? grantedSync_.load() : h.LogMessageInterval)) return;

  SyncMessage sync;
  if (!sync.Decode(m.Data.DataBuffer.Data)) {
    core::LimitedWarn(logger_, "unable to decode incoming sync message: {}", kTooShort);
    return;
  }
  const base::WallTime t2 = ReceiveTime(m);
  const std::uint16_t sequence = h.SequenceId;
  if (!validation->isSequenceNumberAndMajortimeValidForSyncMessage(sequence, t2)) return;

  partialCounter_ = validation->IsFullTransaction() ? 0 : partialCounter_ + 1;
  const bool full = validation->ShouldSendDelayRequest().first;

  const std::string& ifname = cmsg.Ifname.empty() ? cmsg.ScmTsIfname : cmsg.Ifname;
  const SourceTexts& texts = CachedSourceTexts(m, ifname);
  offsets->prepareTS(SyncContext{sequence, partialCounter_, ifname, cmsg.ExtTSSource, texts.LogSource, texts.URI,
                                 full, std::move(identity), utcCorrection, sourceGroup_});
  offsets->addTimestamp(sequence, kT2, t2);

  if (full) sendDelayRequest(offsets, sequence, cmsg.ExtTSSource == -1);

  offsets->addAsymmetryCompensation(sequence, kT2, ScaledSaturated(asymmetryCompensation_));
  offsets->addAsymmetryCompensation(sequence, kT2, h.Correction);

  if (TwoStep(h)) {
    if (lastFollowUp_ && lastFollowUp_->Hdr.SequenceId == sequence) processSavedFollowUpMessage(*offsets);
  } else {
    offsets->addTimestamp(sequence, kT1, sync.Timestamp.Time());
  }
}

void Client::receiveFollowUpMessage(const Message& m) {
  const HeaderField& h = m.Header;
  if (IsOwn(h) || serverOnly_.load() || FromErrorQueue(m)) return;
  if (!FromRemote(h)) {
    stats_.IncrementIrrelevantMulticastMessageIn();
    return;
  }
  if (simulator_.receiveSimulatorFollowUpMessage(h)) return;
  stats_.IncrementFollowUpMessageIn();
  FollowUpMessage followUp;
  if (!followUp.Decode(m.Data.DataBuffer.Data)) {
    core::LimitedWarn(logger_, "unable to decode incoming follow-up message: {}", kTooShort);
    return;
  }
  auto offsets = CurrentOffsets();
  if (!offsets) return;
  if (offsets->isT2ForSeqNumberSet(h.SequenceId)) {
    fileFollowUp(*offsets, followUp);
    return;
  }
  // Early: its Sync has not arrived yet. A newer early one replaces it.
  lastFollowUp_ = followUp;
  lastFollowUpExtTSSource_ = m.Data.CMsgData.ExtTSSource;
}

void Client::fileFollowUp(Offsets& offsets, const FollowUpMessage& followUp) {
  const std::uint16_t sequence = followUp.Hdr.SequenceId;
  offsets.addAsymmetryCompensation(sequence, kT1, followUp.Hdr.Correction);
  offsets.addTimestamp(sequence, kT1, followUp.Timestamp.Time());
}

void Client::processSavedFollowUpMessage(Offsets& offsets) {
  const FollowUpMessage saved = *lastFollowUp_;
  lastFollowUp_.reset();
  fileFollowUp(offsets, saved);
}

// ---- Delay_Req -----------------------------------------------------------

void Client::sendDelayRequest(const std::shared_ptr<Offsets>& offsets, std::uint16_t sync_sequence,
                              bool app_timestamp) {
  const bool unicast = delayRequestsAreUnicast_.load();
  const std::uint16_t sequence = delayRequestSequence_.load();
  MessageOrigin origin{version_, domain_,
                       localPortId_, sequence};
  PendingRequest request;
  const TimestampField now = TimestampField::FromTime(Now());
  if (usingPeerDelayStrategy_) {
    auto message = MakePDelayRequest(origin, unicast);
    message.Timestamp = now;
    message.EncodeInto(request.bytes);
    request.size = PDelayRequestMessage::kSize;
  } else {
    auto message = MakeDelayRequest(origin, unicast);
    message.Timestamp = now;
    message.EncodeInto(request.bytes);
    request.size = DelayRequestMessage::kSize;
  }
  request.sequence = sequence;
  request.fileT3 = app_timestamp;
  request.temper = temperDelayRequests_.load();
  request.due = env_.time->Monotonic() + waitTime_;
  // The request files into its Sync's store even when a new master's
  // store has taken its place by the time it is sent.
  request.offsets = offsets;
  bool queued = false;
  {
    std::lock_guard lock(send_mu_);
    if (pendingCount_ < kPendingRequests) {
      // Bound before the send task can see it, so its T3 finds the slot.
      offsets->bindSequenceNumbers(sequence, sync_sequence);
      pending_[(pendingHead_ + pendingCount_) % kPendingRequests] = std::move(request);
      ++pendingCount_;
      queued = true;
    }
  }
  if (!queued) {
    ++delayRequestsDropped_;
    core::LimitedWarn(logger_, "Unable to send delay request: {} requests are waiting to be sent", kPendingRequests);
    return;
  }
  send_cv_.notify_one();
  delayRequestSequence_ = static_cast<std::uint16_t>(sequence + 1);
  stats_.IncrementDelayReqMessageOut();
}

void Client::RunDelayRequestSender(std::stop_token done) {
  while (true) {
    PendingRequest request;
    {
      std::unique_lock lock(send_mu_);
      if (!send_cv_.wait(lock, done, [this] { return pendingCount_ > 0; })) return;
      request = std::move(pending_[pendingHead_]);
      pendingHead_ = (pendingHead_ + 1) % kPendingRequests;
      --pendingCount_;
    }
    if (request.temper && !env_.time->SleepUntil(request.due, done)) return;
    SendOne(request);
  }
}

void Client::SendOne(PendingRequest& request) {
  // Where it goes is settled first, so that T3 is read as late as
  // possible: just before the datagram leaves. The kernel's send time
  // replaces that reading when the socket reports it: the send itself takes
  // longer than the path on a virtual link, and a reading taken before it
  // makes the path delay look short by as much. T3 is filed after the send;
  // the store completes the exchange in whichever order T3 and the answer
  // come.
  platform::UdpAddress to;
  bool send = sockets_.Event != nullptr;  // an instance made without sockets sends nothing
  if (usingPeerDelayStrategy_) {
    to = p2pMulticastDestinations_.Event;
  } else if (ptpMode_.load() == kModeMulticast) {
    to = e2eMulticastDestinations_.Event;
    // A layer-2 Delay_Req has no transport here: nothing is sent.
    send = send && !config_.ExternalClockConfig.use_layer2;
  } else {
    std::lock_guard lock(mu_);
    to = unicastDestinations_.Event;
  }
  const base::WallTime before = Now();
  const std::span<const std::uint8_t> bytes(request.bytes.data(), request.size);
  std::optional<base::WallTime> sent_at;
  if (send && request.fileT3) {
    sent_at = sockets_.Event->WriteStampedMessage(bytes, to);
  } else if (send) {
    sockets_.Event->WriteMessage(bytes, to);
  }
  if (request.fileT3 && request.offsets) {
    request.offsets->addTimestamp(request.sequence, usingPeerDelayStrategy_ ? kT1P2P : kT3,
                                  sent_at.value_or(before));
  }
  request.offsets.reset();
  ++delayRequestsSent_;
}

void Client::receiveDelayRequestMessage(const Message& m) {
  const HeaderField& h = m.Header;
  if (serverOnly_.load()) return;
  if (FromErrorQueue(m) && h.SourcePortIdentity != localPortId_ && simulator_.receiveSimulatorTxTimestamp(h)) return;
  if (!FromErrorQueue(m)) {
    if (h.SourcePortIdentity != localPortId_) stats_.IncrementIrrelevantMulticastMessageIn();
    return;
  }
  DelayRequestMessage request;
  if (!request.Decode(m.Data.DataBuffer.Data)) {
    core::LimitedWarn(logger_, "In receiveDelayRequestMessage - read failed");
    return;
  }
  auto offsets = CurrentOffsets();
  if (!offsets) return;
  offsets->addTimestamp(h.SequenceId, h.GetType() == kPDelayReq ? kT1P2P : kT3, ReceiveTime(m));
}

void Client::receivePeerDelayRequestMessage(const Message& m) {
  if (!usingPeerDelayStrategy_) return;
  if (FromErrorQueue(m)) receiveDelayRequestMessage(m);
}

// ---- Delay_Resp ----------------------------------------------------------

void Client::receiveDelayResponseMessage(const Message& m) {
  const HeaderField& h = m.Header;
  if (IsOwn(h) || serverOnly_.load()) return;
  if (!FromRemote(h)) {
    stats_.IncrementIrrelevantMulticastMessageIn();
    return;
  }
  DelayResponseMessage response;
  if (!response.Decode(m.Data.DataBuffer.Data)) {
    core::LimitedWarn(logger_, "unable to decode incoming delay response message: {}", kTooShort);
    return;
  }
  if (response.RequestingPortIdentity != localPortId_) {
    // A running simulator owns every answer to another requester: its
    // clients' are counted there, the rest dropped.
    if (simulator_.Running()) {
      simulator_.receiveSimulatorDelayResponse(response.RequestingPortIdentity);
    } else {
      stats_.IncrementIrrelevantMulticastMessageIn();
    }
    return;
  }
  stats_.IncrementDelayRespMessageIn();
  auto validation = CurrentValidation();
  auto offsets = CurrentOffsets();
  if (!validation || !offsets) return;
  std::int8_t interval = h.LogMessageInterval;
  if (Unicast(h)) {
    if (!config_.ExternalClockConfig.hybrid_e2e) {
      interval = grantedDelay_.load();
    } else if (interval == kNoInterval) {
      interval = static_cast<std::int8_t>(config_.ExternalClockConfig.delayrequest_interval);
    }
  }
  validation->CommitDelayReqInterval(interval);
  offsets->addAsymmetryCompensation(h.SequenceId, kT4, h.Correction);
  offsets->addTimestamp(h.SequenceId, kT4, response.Timestamp.Time());
}

// ---- peer delay ----------------------------------------------------------

void Client::receivePeerDelayResponseMessage(const Message& m) {
  const HeaderField& h = m.Header;
  if (IsOwn(h) || serverOnly_.load()) return;
  PDelayResponseMessage response;
  if (!FromRemote(h)) {
    stats_.IncrementIrrelevantMulticastMessageIn();
    return;
  }
  if (!response.Decode(m.Data.DataBuffer.Data)) {
    core::LimitedWarn(logger_, "unable to decode incoming delay response message: {}", kTooShort);
    return;
  }
  if (response.RequestingPortIdentity != localPortId_) {
    stats_.IncrementIrrelevantMulticastMessageIn();
    return;
  }
  auto validation = CurrentValidation();
  auto offsets = CurrentOffsets();
  if (!validation || !offsets) return;
  const std::uint16_t sequence = h.SequenceId;
  offsets->addTimestamp(sequence, kT4, ReceiveTime(m));
  stats_.IncrementDelayRespMessageIn();
  validation->CommitDelayReqInterval(Unicast(h) ? grantedDelay_.load() : h.LogMessageInterval);
  if (TwoStep(h)) {
    offsets->addAsymmetryCompensation(sequence, kT4, h.Correction);
    offsets->addTimestamp(sequence, kT2P2P, response.Timestamp.Time());
    if (lastPeerDelayFollowUp_ && lastPeerDelayFollowUp_->Hdr.SequenceId == sequence) {
      processSavedPeerDelayFollowUpMessage(*offsets);
    }
    return;
  }
  // One-step: the correction is the responder's turnaround.
  const base::WallTime now = Now();
  offsets->addTimestamp(sequence, kT2P2P, now);
  offsets->addTimestamp(sequence, kT3,
                        base::WallTime::FromUnixNanos(now.UnixNanos() + CorrectionNanos(h.Correction).count()));
}

void Client::receivePeerDelayResponseFollowUpMessage(const Message& m) {
  const HeaderField& h = m.Header;
  if (IsOwn(h) || serverOnly_.load() || FromErrorQueue(m)) return;
  if (!FromRemote(h)) {
    stats_.IncrementIrrelevantMulticastMessageIn();
    return;
  }
  PDelayResponseFollowUpMessage followUp;
  if (!followUp.Decode(m.Data.DataBuffer.Data)) {
    core::LimitedWarn(logger_, "unable to decode incoming peer delay follow-up message: {}", kTooShort);
    return;
  }
  auto offsets = CurrentOffsets();
  if (!offsets) return;
  if (offsets->isT4ForSeqNumberSet(h.SequenceId)) {
    offsets->addTimestamp(h.SequenceId, kT3, followUp.Timestamp.Time());
    return;
  }
  lastPeerDelayFollowUp_ = followUp;
  lastPeerDelayFollowUpExtTSSource_ = m.Data.CMsgData.ExtTSSource;
}

void Client::processSavedPeerDelayFollowUpMessage(Offsets& offsets) {
  const PDelayResponseFollowUpMessage saved = *lastPeerDelayFollowUp_;
  lastPeerDelayFollowUp_.reset();
  offsets.addTimestamp(saved.Hdr.SequenceId, kT3, saved.Timestamp.Time());
}

// ---- Announce ------------------------------------------------------------

void Client::receiveAnnounceMessage(const Message& m) {
  if (!FromRemote(m.Header)) return;
  stats_.IncrementAnnounceMessageIn();
  AnnounceMessage announce;
  if (!announce.Decode(m.Data.DataBuffer.Data)) {
    core::LimitedWarn(logger_, "Unable to decode announce message");
    return;
  }
  updateInternalsIfRequired(announce);
}

void Client::updateInternalsIfRequired(const AnnounceMessage& announce) {
  // The announced offset corrects the Syncs only while the master keeps
  // the PTP timescale; a master on an arbitrary timescale sends UTC.
  const bool ptpTimescale = (announce.Hdr.FlagField[1] & kFlagPTPTimescale) != 0;
  const base::Duration offset = ptpTimescale ? base::kSecond * announce.CurrentUtcOffset : base::Duration{};
  {
    std::lock_guard lock(mu_);
    if (offset == ptpNotifiedCurrentUTCOffset_) return;
    ptpNotifiedCurrentUTCOffset_ = offset;
  }
  if (ptpTimescale && env_.servo.notify_tai) env_.servo.notify_tai(offset, kTAISourcePTP, formatUpstreamClockSource());
}

std::string Client::formatUpstreamClockSource() const {
  std::lock_guard lock(mu_);
  return ptp::formatUpstreamClockSource(domain_, remoteIP_, remotePortId_, static_cast<int>(iface_), *env_.interfaces);
}

void Client::receiveSignallingMessage(const Message& m) { ReceiveSignallingMessage(*this, *subscriptions_, m); }

// ---- source texts --------------------------------------------------------

SourceTexts Client::GetLogSourceAndURI(const Message& m, std::string_view ifname) const {
  const HeaderField& h = m.Header;
  std::string address;
  if (config_.ExternalClockConfig.use_layer2) {
    for (std::size_t i = 0; i < m.Data.SourceMacAddr.size(); ++i) {
      if (i != 0) address += ':';
      address += fmt::format("{:02x}", m.Data.SourceMacAddr[i]);
    }
  } else {
    const auto ip = m.GetSrcNetIP();
    address = ip ? ip->String() : std::string("<nil>");
  }
  const char* transmission = Unicast(h) ? "Unicast" : ptpMode_.load() == kModeHybrid ? "Hybrid" : "Multicast";
  const std::string clock = LowerHex(h.SourcePortIdentity.ClockIdentity.Id);
  SourceTexts texts;
  texts.URI = fmt::format("{}:{}:{}", address, h.DomainNumber, clock);
  if (!ifname.empty()) {
    texts.LogSource = fmt::format("{}:{} (Clock id: {} - Port id: {} - Transmission type: {} - Source interface: {})",
                                  address, h.DomainNumber, clock, h.SourcePortIdentity.PortNumber, transmission,
                                  ifname);
  } else {
    texts.LogSource = fmt::format("{} (Clock id: {} - Port id: {} - Transmission type: {})", address, clock,
                                  h.SourcePortIdentity.PortNumber, transmission);
  }
  return texts;
}

const SourceTexts& Client::CachedSourceTexts(const Message& m, std::string_view ifname) {
  const auto ip = m.GetSrcNetIP();
  const int transmission = Unicast(m.Header) ? 2 : ptpMode_.load() == kModeHybrid ? 3 : 1;
  const bool same = textsKey_ && textsKey_->address == (ip ? *ip : platform::IPAddress{}) &&
                    textsKey_->domain == m.Header.DomainNumber &&
                    textsKey_->source == m.Header.SourcePortIdentity && textsKey_->transmission == transmission &&
                    textsKey_->ifname == ifname && !config_.ExternalClockConfig.use_layer2;
  if (!same) {
    texts_ = GetLogSourceAndURI(m, ifname);
    textsKey_ = SourceTextsKey{ip ? *ip : platform::IPAddress{}, m.Header.DomainNumber, m.Header.SourcePortIdentity,
                               transmission, std::string(ifname)};
  }
  return texts_;
}

}  // namespace velkarin::ptp
