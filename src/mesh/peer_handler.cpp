// The peer handler's tasks and messages: the event task's handling of each
// command, the keepalive task, and the messages this node sends.
#include "mesh/peer_handler.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/ticker.h"
#include "core/config/holders.h"
#include "framework/agent_meta.h"
#include "mesh/setup_protocol.h"
#include "ptp/controller/controller.h"

namespace velkarin::mesh {

// The failure lines of one kind of message: "failed to sign <sign>" and
// "Unable to send <send> to <peer>".
struct PeerHandler::MessageNames {
  // Both are string literals at the callers: PostSend copies the two pointers into a queued task,
  // so the text must outlive that task. SendRequestFeed passes {"pb data", "request"}, which logs
  // as "failed to sign pb data" or "Unable to send request to <peer>".
  const char* sign;
  const char* send;
};

namespace {

// Sends waiting behind a running one to the same peer.
constexpr std::size_t kSendsPerPeer = 16;
// Shared by the send lanes, the engine starts and stops, and the cancels. A post beyond the queue
// limit is refused rather than waited for.
constexpr std::size_t kPoolThreads = 16;
constexpr std::size_t kPoolQueue = 1024;

// The sender's address: its first srcip. One that is unspecified (a
// sender without mesh interface puts 0.0.0.0) is the address the message
// came from, else the feed's PTP traffic would go to this host.
std::optional<platform::IPAddress> SenderAddress(const PeerMessage& m) {
  auto address = FirstSourceAddress(m.message);
  // A message without a first address ends here too, with an empty result: the remote address
  // stands in for an unspecified srcip, not for a missing one.
  if (!address || !address->IsUnspecified()) return address;
  if (m.remote_ip && !m.remote_ip->Empty() && !m.remote_ip->IsUnspecified()) return m.remote_ip;
  return std::nullopt;
}

// The sender's order decides, not ours: a message listing 5, 9, 7 against configured domains 7 and
// 9 gives 9.
std::optional<std::uint32_t> FirstMeshDomain(const tessarin::PTPSetupPeerMessage& m, const TessarinConfig& config) {
  for (const auto d : m.domain()) {
    if (config.domainsHT.count(d) > 0) return d;
  }
  return std::nullopt;
}

// The wire field is wider than a PTP port number, so it is cut to 16 bits as it was when the grant
// or ack stored it; both sides of the comparison then went through the same cut.
bool SamePort(std::uint32_t wire_port, std::uint16_t port) { return static_cast<std::uint16_t>(wire_port) == port; }

}  // namespace

// The scores, time and timers pointers are dereferenced here and must not be null; scores has no
// default, so the caller has to set it. No task runs before Start.
PeerHandler::PeerHandler(Node& node, State& state, PeerQueue& queue, std::stop_token done, PeerHandlerParts parts)
    : node_(node),
      state_(state),
      queue_(queue),
      engine_(std::move(parts.engine)),
      scores_(*parts.scores),
      settings_(std::move(parts.settings)),
      time_(*parts.time),
      timers_(*parts.timers),
      stop_{done},
      liveness_(std::make_shared<Liveness>()),
      pool_(kPoolThreads, kPoolQueue),
      lanes_(pool_, kSendsPerPeer) {}

void PeerHandler::Start() {
  if (events_.joinable()) return;  // started already
  {
    // The recalculation is called with the tables lock held, here as after a change of the server
    // table.
    std::lock_guard tables(state_.tablesLock);
    scores_.CalculateServerPeerMinMaxAverageRootDistanceValues();
  }
  events_ = std::jthread([this] { RunEvents(stop_.Token()); });
  keepalives_ = std::jthread([this] { RunKeepalives(stop_.Token()); });
}

// Messages are handled one after another, so two handlers never overlap. They still run beside
// pool tasks, the keepalive task and callers of the public methods, which is why the tables and
// records need their locks.
void PeerHandler::RunEvents(std::stop_token stop) {
  while (auto m = queue_.Receive(stop)) Dispatch(*m);
}

void PeerHandler::Dispatch(const PeerMessage& m) {
  const auto cmd = m.message.cmd();
  // Other commands are dropped before the node ID is parsed, so they leave no log line. This
  // filter is also what lets the default case below stand for RESPONSE_KEEPALIVE: a new command
  // has to be added in both places.
  const bool handled = cmd == REQUEST_FEED || cmd == GRANT_FEED || cmd == ACK_GRANT_FEED || cmd == CANCEL_FEED ||
                       cmd == REQUEST_KEEPALIVE || cmd == RESPONSE_KEEPALIVE;
  if (!handled) return;
  const auto peer = p2p::PeerId::FromText(m.message.messagedata().nodeid());
  if (!peer.ok()) {
    logger_.Error(peer.error());
    return;
  }
  switch (cmd) {
    case REQUEST_FEED: return onRequestFeed(*peer, m);
    case GRANT_FEED: return onGrantFeed(*peer, m);
    case ACK_GRANT_FEED: return onAckGrantFeed(*peer, m);
    case CANCEL_FEED: return onCancelFeed(*peer);
    case REQUEST_KEEPALIVE: return onRequestKeepalive(*peer, m);
    default: return onResponseKeepalive(*peer, m);
  }
}

void PeerHandler::onRequestFeed(const p2p::PeerId& peer, const PeerMessage& m) {
  const auto record = AdmitRequest(peer, m);
  // The record is already filed when it gets its number, and it may have been unfiled in between;
  // then there is no port and the peer gets a rejection.
  const auto port = record ? NumberGrantedFeed(record) : std::nullopt;
  // The answer carries the request's own ID, which the requester looks up in TakeRequest.
  auto header = node_.NewMessageData(m.message.messagedata().id(), false);
  auto answer = port ? GrantFeedMessage(std::move(header), OurSender(), record->domain.front(), *port,
                                        scores_.OurQualityToAdvertise())
                     : RejectFeedMessage(std::move(header));
  // A grant that cannot be sent does not take the record back here. With no keepalive answer to
  // restart it, the dead timer ends the feed and frees the seat.
  PostSend(peer, kSetupResponseProtocol, std::move(answer), {"response", "reject response"});
}

std::shared_ptr<ConnectedPeer> PeerHandler::AdmitRequest(const p2p::PeerId& peer, const PeerMessage& m) {
  // An early refusal, not a reservation: with 3 seats and 3 clients the difference is 0 and the
  // request is turned down. The seat itself is taken by addClient, which can still fail.
  if (state_.config.serverSeatsToOffer - static_cast<std::int64_t>(NumberOfClients()) <= 0) return nullptr;
  if (IsServer(peer) || IsClient(peer)) return nullptr;
  const auto domain = FirstMeshDomain(m.message, state_.config);
  const auto address = SenderAddress(m);
  if (!domain || !address) return nullptr;
  // Both port numbers start at 0. Ours is set by NumberGrantedFeed once the record is filed, the
  // peer's by its ack of the grant.
  auto record = NewConnectedPeer(peer, *address, {*domain}, {ClockIdFromWire(m.message.clockid()), 0}, 0);
  record->preferenceScore = m.message.preferencescore();
  record->friendlyName = m.message.friendlyname();
  if (!addClient(record).ok()) {
    // The record's dead timer has been running since it was made, so dropping the pointer is not
    // enough; Delete cancels the timer.
    Delete(record);
    return nullptr;
  }
  return record;
}

void PeerHandler::onGrantFeed(const p2p::PeerId& peer, const PeerMessage& m) {
  if (IsServer(peer)) return;
  const auto address = SenderAddress(m);
  // Checked before TakeRequest, so an incomplete grant does not use up the request and a complete
  // one with the same ID can still follow.
  if (!address || m.message.domain().empty() || !m.message.has_upstreamquality()) return;
  const auto& id = m.message.messagedata().id();
  // From here the ID is spent: a second copy of this grant finds no request and is ignored.
  if (!TakeRequest(peer, id)) return;
  std::uint16_t port = 0;
  {
    std::lock_guard tables(state_.tablesLock);
    // Drawing the number needs the tables lock, which is released again because addServer takes it
    // itself.
    port = state_.NextDynamicPortIDLocked();
  }
  const ptp::PortIDField remote{ClockIdFromWire(m.message.clockid()), static_cast<std::uint16_t>(m.message.portid())};
  auto record = NewConnectedPeer(peer, *address, {m.message.domain().begin(), m.message.domain().end()}, remote, port);
  {
    std::lock_guard guard(record->lock);
    record->upstreamQuality = m.message.upstreamquality();
  }
  record->friendlyName = m.message.friendlyname();
  if (const auto added = addServer(record); !added.ok()) {
    logger_.Error(added.error());
    Delete(record);
  }
  // The lane keeps a slow peer from holding up the event task. SendGrantAck looks the record up
  // again when it runs, so a feed cancelled meanwhile is not acknowledged.
  if (!lanes_.Post(peer, [this, id, peer] { SendGrantAck(id, peer); })) {
    logger_.Error("Unable to send ack to " + peer.ToText());
  }
}

void PeerHandler::onAckGrantFeed(const p2p::PeerId& peer, const PeerMessage& m) {
  std::shared_ptr<ConnectedPeer> record;
  ptp::TessarinSessionConfig config;
  {
    std::lock_guard tables(state_.tablesLock);
    record = FindLocked(state_.clientPeers, peer);
    if (!record) return;
    // Until this ack the peer's port number is 0, and its keepalive responses fail the port check
    // unless they carry 0. It is set under the tables lock because Delete reads it there from a
    // pool task.
    record->remotePortID.PortNumber = static_cast<std::uint16_t>(m.message.portid());
    config = SessionConfig(FeedRole::kServer, *record);
  }
  // The session config was copied under the lock, so the task works on the values of this ack.
  PostTask([this, record, config] { StartPTPClient(record, config); });
}

void PeerHandler::onCancelFeed(const p2p::PeerId& peer) {
  const auto found = PeerTypeOrWarn(peer, "Can't cancel feed. Peer does not exist: ");
  if (!found) return;
  // Unfiled on the event task itself, so a client's seat is free before the next message is
  // handled. Stopping the PTP role can take longer and is left to Delete on the pool.
  Unfile(*found);
  if (!lanes_.Post(peer, [this, peer] { SendAckCancelFeed(peer); })) {
    logger_.Error("Unable to send cancelAck to " + peer.ToText());
  }
  PostTask([this, record = found->record] { Delete(record); });
}

void PeerHandler::onRequestKeepalive(const p2p::PeerId& peer, const PeerMessage& m) {
  const auto record = Find(&State::serverPeers, peer);
  if (!record) {
    logger_.Warn("Received keepalive from non-server peer: " + peer.ToText());
    return;
  }
  // The upstream sends its own local port number, which this node stored from the grant. A
  // keepalive that belongs to an earlier feed of the same peer thus does not extend the present
  // one.
  if (!SamePort(m.message.portid(), record->remotePortID.PortNumber)) {
    logger_.Warn("Received keepalive from server peer does not have expected remote portid: " + peer.ToText());
    return;
  }
  ResetTimer(record);
  // The flag carries the result out of the record's lock: updateServer takes the tables lock,
  // which must not be acquired while a record's lock is held.
  bool changed = false;
  if (m.message.has_upstreamquality()) {
    std::lock_guard guard(record->lock);
    changed = !Equals(record->upstreamQuality, &m.message.upstreamquality());
    if (changed) record->upstreamQuality = m.message.upstreamquality();
  }
  if (changed) {
    if (const auto updated = updateServer(record); !updated.ok()) logger_.Warn(updated.error());
  }
  // Quality, reputation and the active flag are read when the lane runs the task, so a response
  // that had to wait still reports current values.
  const bool posted = lanes_.Post(peer, [this, peer, record] {
    bool active = false;
    {
      std::lock_guard guard(record->lock);
      // StartPTPClient may set monitorOnly from another pool thread, hence the lock.
      active = !record->monitorOnly;
    }
    auto response = ResponseKeepaliveMessage(node_.NewMessageData("", false), record->localPortNumber,
                                             scores_.OurQualityToAdvertise(), active,
                                             scores_.getReputationScoreForServer(peer));
    SignAndSend(peer, kSetupResponseProtocol, std::move(response), {"keepaliveResponse", "keepaliveResponse"});
  });
  if (!posted) logger_.Error("Unable to send keepaliveResponse to " + peer.ToText());
}

void PeerHandler::onResponseKeepalive(const p2p::PeerId& peer, const PeerMessage& m) {
  const auto record = Find(&State::clientPeers, peer);
  if (!record) {
    logger_.Warn("Received keepalive response from unknown peer: " + peer.ToText());
    return;
  }
  if (!SamePort(m.message.portid(), record->remotePortID.PortNumber)) {
    logger_.Warn(fmt::format("Received keepalive from client peer does not have expected remote portid: {}. {} vs {}",
                             peer.ToText(), record->remotePortID.PortNumber, m.message.portid()));
    return;
  }
  // ResetTimer locks the record itself, so it has to finish before the guard below is taken.
  ResetTimer(record);
  std::lock_guard guard(record->lock);
  if (m.message.has_upstreamquality() && !Equals(record->upstreamQuality, &m.message.upstreamquality())) {
    record->upstreamQuality = m.message.upstreamquality();
  }
  // The downstream says whether it uses the feed: active = false makes this record monitor-only.
  // StartPTPClient reads the flag when it chooses the intervals.
  record->monitorOnly = !m.message.active();
  record->reputationScore = m.message.reputationscore();
}

void PeerHandler::RunKeepalives(std::stop_token stop) {
  // The interval is a third of the 15 s dead time, so a single lost round does not end a feed.
  base::Ticker ticker(time_, kKeepaliveInterval);
  while (ticker.Next(stop)) SendKeepaliveRequests();
}

// The serving side drives the keepalives: requests go to the clients, and their responses restart
// the dead timers here. The peers and ports are copied first so that the tables lock is not held
// while messages are built and posted.
void PeerHandler::SendKeepaliveRequests() {
  std::vector<std::pair<p2p::PeerId, std::uint16_t>> clients;
  {
    std::lock_guard tables(state_.tablesLock);
    for (const auto& [peer, record] : state_.clientPeers) clients.emplace_back(peer, record->localPortNumber);
  }
  // Read once, so all clients of a round are told the same quality.
  const auto quality = scores_.OurQualityToAdvertise();
  for (const auto& [peer, port] : clients) {
    PostSend(peer, kSetupRequestProtocol, RequestKeepaliveMessage(node_.NewMessageData("", false), port, quality),
             {"keepaliveRequest", "keepaliveRequest"});
  }
}

// Signs and sends on the calling thread, so it can wait on the network. True says nothing about a
// grant, which arrives later as a message of its own.
bool PeerHandler::SendRequestFeed(const p2p::PeerId& peer) {
  const std::string id = framework::NewUuid();
  // Filed before the send: the grant may come before the send returns.
  RememberRequest(peer, id);
  auto request = RequestFeedMessage(node_.NewMessageData(id, false), OurSender(), state_.config.domains,
                                    state_.config.preferenceScore);
  if (SignAndSend(peer, kSetupRequestProtocol, std::move(request), {"pb data", "request"}) == SendOutcome::kSent) {
    return true;
  }
  // Neither an unsigned nor an unsent request can be answered, so its ID is withdrawn at once
  // instead of lingering for the window.
  ForgetRequest(peer, id);
  return false;
}

void PeerHandler::SendCancelFeed(const p2p::PeerId& peer) {
  if (const auto found = PeerTypeOrWarn(peer, "Can't send cancel feed: ")) CancelFeed(*found);
}

std::optional<PeerRecord> PeerHandler::PeerTypeOrWarn(const p2p::PeerId& peer, std::string_view warning) {
  auto found = getPeerType(peer);
  if (found.ok()) return std::move(*found);
  logger_.Warn(std::string(warning) + found.error());
  return std::nullopt;
}

void PeerHandler::CancelFeed(const PeerRecord& found) {
  const auto& peer = found.record->peerID;
  // Before the send, so that a stalled peer does not keep its place in the table or its seat. The
  // return value is not needed: Delete copes with a record that is already unfiled.
  Unfile(found);
  const auto outcome =
      SignAndSend(peer, kSetupRequestProtocol, CancelFeedMessage(node_.NewMessageData("", false)), {"cancel", "cancel"});
  // Unsigned, nothing was sent and the dead timer ends the feed.
  if (outcome == SendOutcome::kNotSigned) return;
  // Runs after a failed send as well: this side ends the feed whether or not the peer heard of it.
  PostTask([this, record = found.record] { Delete(record); });
}

void PeerHandler::SendAckCancelFeed(const p2p::PeerId& peer) {
  SignAndSend(peer, kSetupResponseProtocol, AckCancelFeedMessage(node_.NewMessageData("", false)),
              {"cancelAck", "cancelAck"});
}

void PeerHandler::SendGrantAck(const std::string& grant_id, const p2p::PeerId& peer) {
  const auto record = Find(&State::serverPeers, peer);
  if (!record) return;
  auto ack = AckGrantFeedMessage(node_.NewMessageData(grant_id, false), OurSender(), record->domain,
                                 record->localPortNumber);
  // The PTP client starts only after the ack went out, since the ack is what gives the peer our
  // port number and makes it start its own role.
  if (SignAndSend(peer, kSetupAckProtocol, std::move(ack), {"ack", "ack"}) != SendOutcome::kSent) return;
  auto config = SessionConfig(FeedRole::kClient, *record);
  PostTask([this, record, config] { StartPTPClient(record, config); });
}

void PeerHandler::CancelAllPeers() {
  std::vector<p2p::PeerId> peers;
  {
    std::lock_guard tables(state_.tablesLock);
    // Keys are copied because the cancels change both tables while they run. A peer filed in both
    // is listed twice, once for each record.
    for (const auto* table : {&state_.serverPeers, &state_.clientPeers}) {
      for (const auto& entry : *table) peers.push_back(entry.first);
    }
  }
  if (peers.empty()) return;
  // Shared with the cancels, which may end after this call has given up.
  auto finished = std::make_shared<base::Channel<bool>>(peers.size());
  std::size_t running = 0;
  for (const auto& peer : peers) {
    // Counts the accepted posts alone: if the pool takes 3 of 5 cancels, the loop below waits for
    // 3 answers.
    running += pool_.TryPost([this, peer, finished] {
      SendCancelFeed(peer);
      // The channel has room for one answer per peer, so this finds space even when nobody
      // receives any more. It marks the cancel as done, not the PTP stop, which CancelFeed posts
      // as a separate task.
      finished->TrySend(true);
    });
  }
  // One deadline for all the waits together; a limit per wait would multiply with the number of
  // peers.
  const auto deadline = base::AddSaturated(time_.Monotonic(), kCancelAllLimit);
  for (; running > 0 && finished->ReceiveUntil(time_, deadline, {}); --running) {
  }
}

void PeerHandler::RememberRequest(const p2p::PeerId& peer, const std::string& id) {
  const auto now = time_.Monotonic();
  std::lock_guard lock(requestsLock_);
  // Expired requests of all peers are cleared with each new one, otherwise peers that never answer
  // would make the map grow without end.
  for (auto it = requests_.begin(); it != requests_.end();) {
    std::erase_if(it->second, [&](const auto& sent) { return now - sent.second > kGrantWindow; });
    it = it->second.empty() ? requests_.erase(it) : std::next(it);
  }
  requests_[peer].emplace_back(id, now);
}

void PeerHandler::ForgetRequest(const p2p::PeerId& peer, const std::string& id) { TakeRequest(peer, id); }

// A request sent at 100 s is answered by a grant at 160 s, as 60 s is still within the window, but
// not by one at 161 s.
bool PeerHandler::TakeRequest(const p2p::PeerId& peer, const std::string& id) {
  const auto now = time_.Monotonic();
  std::lock_guard lock(requestsLock_);
  const auto sent = requests_.find(peer);
  if (sent == requests_.end()) return false;
  auto& ids = sent->second;
  const auto it = std::find_if(ids.begin(), ids.end(), [&](const auto& s) { return s.first == id; });
  const bool answered = it != ids.end() && now - it->second <= kGrantWindow;
  // Erased even when it is too late, and after the age was read, since erasing invalidates the
  // iterator.
  if (it != ids.end()) ids.erase(it);
  if (ids.empty()) requests_.erase(sent);
  return answered;
}

Sender PeerHandler::OurSender() const {
  const auto address = platform::IPAddress::Parse(state_.config.srcaddr);
  return Sender{address.value_or(platform::IPAddress::V4(0, 0, 0, 0)), engine_->GetClockID(), settings_.friendlyName};
}

PeerHandler::SendOutcome PeerHandler::SignAndSend(const p2p::PeerId& peer, const std::string& protocol,
                                                  tessarin::PTPSetupPeerMessage message, const MessageNames& names) {
  const auto signature = node_.signProtoMessage(message);
  if (!signature.ok()) {
    logger_.Error(fmt::format("failed to sign {}", names.sign));
    return SendOutcome::kNotSigned;
  }
  // The signature was made before this field was set, so nothing else in the message may change
  // between signing and sending.
  message.mutable_messagedata()->set_sign(*signature);
  if (!node_.sendProtoMessage(peer, protocol, message)) {
    logger_.Error(fmt::format("Unable to send {} to {}", names.send, peer.ToText()));
    return SendOutcome::kNotSent;
  }
  return SendOutcome::kSent;
}

void PeerHandler::PostSend(const p2p::PeerId& peer, const std::string& protocol,
                           tessarin::PTPSetupPeerMessage message, const MessageNames& names) {
  // The protocol is captured by reference and must be a string that outlives the queued task,
  // never a temporary. Peer and names are copied; the lambda is mutable so that the message can be
  // moved out.
  auto send = [this, peer, &protocol, names, message = std::move(message)]() mutable {
    SignAndSend(peer, protocol, std::move(message), names);
  };
  if (!lanes_.Post(peer, std::move(send))) {
    logger_.Error(fmt::format("Unable to send {} to {}", names.send, peer.ToText()));
  }
}

FeedSettings MakeFeedSettings(const core::TessarinConfig& config, std::string friendly_name) {
  // Filled by position: the four intervals have the same type, so a swapped pair would compile
  // unnoticed.
  return FeedSettings{config.active_sync_interval, config.active_delayrequest_interval,
                      config.monitor_sync_interval, config.monitor_delayrequest_interval, std::move(friendly_name)};
}

std::unique_ptr<PeerHandler> NewPeerHandler(Node& node, State& state, PeerQueue& queue, std::stop_token done,
                                            PeerHandlerParts parts) {
  return std::make_unique<PeerHandler>(node, state, queue, std::move(done), std::move(parts));
}

// Returns null without a PTP controller, so callers have to check. The handler keeps references to
// node, state, scores and queue, which must outlive it.
std::shared_ptr<PeerHandler> StartProcessPeerHandler(Node& node, State& state, ScoreStore& scores, PeerQueue& queue,
                                                     std::stop_token done) {
  auto* controller = ptp::ControllerInstance();
  if (controller == nullptr) {
    core::Logger("Tessarin/PeerHandler").Error("Unable to start the peer handler without the PTP controller");
    return nullptr;
  }
  PeerHandlerParts parts;
  parts.engine = std::make_shared<ControllerFeedEngine>(*controller);
  parts.scores = &scores;
  parts.settings = MakeFeedSettings(core::AppConfig().clock_sync.tessarin, core::GetAgentRecord().name);
  std::shared_ptr<PeerHandler> handler = NewPeerHandler(node, state, queue, std::move(done), std::move(parts));
  handler->Start();
  return handler;
}

}  // namespace velkarin::mesh
