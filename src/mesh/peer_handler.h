#pragma once
// The peer handler: runs the set-up protocol of feeds with other nodes.
// It answers requests from the seats this node offers, files the feeds in
// the two tables of the mesh state (upstreams this node is a PTP client
// of, downstreams it serves), starts and stops their PTP roles, keeps
// them alive with keepalives every 5 s and ends a feed whose peer has
// been silent for 15 s.
//
// One event task takes the authenticated set-up messages one at a time;
// a keepalive task sends the keepalive requests. Everything that waits on
// the network, or on the PTP engine, runs on the handler's pool instead,
// and sends to one peer run in order on a lane of their own, so a peer
// that stalls its streams delays nothing but its own messages.
//
// Locks, in this order: the tables lock, a record's lock, the score
// store's lock; the seat lock and the handler's own bookkeeping locks are
// taken alone. No mesh lock is held while a feed starts or stops.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/stop_any.h"
#include "base/task_pool.h"
#include "base/time.h"
#include "base/time_base.h"
#include "base/timer_service.h"
#include "core/config/config.h"
#include "core/logging/logger.h"
#include "mesh/connected_peer.h"
#include "mesh/feed_engine.h"
#include "mesh/node.h"
#include "mesh/peer_message.h"
#include "mesh/scores.h"
#include "mesh/send_lanes.h"
#include "mesh/setup_messages.h"
#include "mesh/state.h"
#include "mesh/tessarin_origin.h"
#include "p2p/crypto/peer_id.h"
#include "platform/udp_socket.h"
#include "ptp/common/fields.h"
#include "ptp/controller/tessarin_hooks.h"

namespace velkarin::mesh {

// A feed whose keepalives stop ends this long after the last one.
inline constexpr base::Duration kFeedDeadTime = 15 * base::kSecond;
inline constexpr base::Duration kKeepaliveInterval = 5 * base::kSecond;
// A grant answers a request this node sent the peer at most this long ago.
inline constexpr base::Duration kGrantWindow = 60 * base::kSecond;
// How long the cancels of every feed may take at shutdown, together.
inline constexpr base::Duration kCancelAllLimit = 2 * base::kSecond;
// The connection-manager tag that keeps the connection of a live feed.
inline constexpr char kFeedProtectionTag[] = "ptp";

// The feed settings the handler reads besides the mesh state's snapshot.
struct FeedSettings {
  std::int8_t activeSyncInterval = 0;
  std::int8_t activeDelayReqInterval = 0;
  std::int8_t monitorSyncInterval = 0;
  std::int8_t monitorDelayReqInterval = 0;
  // This agent's name, sent to peers.
  std::string friendlyName;
};

FeedSettings MakeFeedSettings(const core::TessarinConfig& config, std::string friendly_name);

// What the handler works with besides the node, the state and its queue.
struct PeerHandlerParts {
  std::shared_ptr<FeedEngine> engine;
  ScoreStore* scores = nullptr;
  FeedSettings settings;
  base::TimeBase* time = &base::RealTimeBase();
  base::TimerService* timers = &base::SharedTimerService();
};

// Which table a peer's record is in, and the record.
struct PeerRecord {
  static constexpr int kServer = 1;
  static constexpr int kClient = 2;
  int type = 0;
  std::shared_ptr<ConnectedPeer> record;
};

class PeerHandler {
 public:
  PeerHandler(Node& node, State& state, PeerQueue& queue, std::stop_token done, PeerHandlerParts parts);
  // Ends the tasks and waits for the pool's running tasks.
  ~PeerHandler();
  PeerHandler(const PeerHandler&) = delete;
  PeerHandler& operator=(const PeerHandler&) = delete;

  // Recomputes the scores, then starts the event and keepalive tasks;
  // once only.
  void Start();

  // Asks peer for a feed; true when the request was sent. A grant is
  // taken only in answer to a request sent to that peer within
  // kGrantWindow, and only once.
  bool SendRequestFeed(const p2p::PeerId& peer);
  // Ends the feed with peer: unfiles it, tells the peer and deletes it.
  void SendCancelFeed(const p2p::PeerId& peer);
  void SendAckCancelFeed(const p2p::PeerId& peer);
  // Acknowledges the grant of the peer's server record and starts its PTP
  // client.
  void SendGrantAck(const std::string& grant_id, const p2p::PeerId& peer);
  // Cancels every feed, side by side, waiting kCancelAllLimit at most.
  void CancelAllPeers();

  // Table operations; each takes the tables lock.
  bool IsServer(const p2p::PeerId& peer);
  bool IsClient(const p2p::PeerId& peer);
  std::size_t NumberOfServers();
  std::size_t NumberOfClients();
  base::Result<PeerRecord> getPeerType(const p2p::PeerId& peer);
  base::Status addServer(const std::shared_ptr<ConnectedPeer>& record);
  base::Status updateServer(const std::shared_ptr<ConnectedPeer>& record);
  // The removals take out that very record; a newer record of the same
  // peer stays.
  base::Status removeServer(const std::shared_ptr<ConnectedPeer>& record);
  base::Status addClient(const std::shared_ptr<ConnectedPeer>& record);
  base::Status removeClient(const std::shared_ptr<ConnectedPeer>& record);

  // Starts the record's PTP role. A start that fails cancels the feed; an
  // instance started for a record unfiled meanwhile is stopped again.
  void StartPTPClient(const std::shared_ptr<ConnectedPeer>& record, ptp::TessarinSessionConfig config);
  // Unfiles the record and stops its PTP role, if it has one.
  void StopPTPClient(const std::shared_ptr<ConnectedPeer>& record, const ptp::TessarinSessionConfig& config);

  // A record with its dead timer running.
  std::shared_ptr<ConnectedPeer> NewConnectedPeer(const p2p::PeerId& peer, const platform::IPAddress& addr,
                                                  std::vector<std::uint32_t> domains,
                                                  const ptp::PortIDField& remote_port, std::uint16_t local_port);
  // Restarts a pending dead timer and counts the keepalive.
  void ResetTimer(const std::shared_ptr<ConnectedPeer>& record);
  // Stops the record's feed and, once the peer has no record filed, its
  // connection's protection. Safe to run more than once.
  void Delete(const std::shared_ptr<ConnectedPeer>& record);

 private:
  struct Liveness;
  struct MessageNames;
  enum class SendOutcome { kSent, kNotSigned, kNotSent };

  void RunEvents(std::stop_token stop);
  void RunKeepalives(std::stop_token stop);
  void Dispatch(const PeerMessage& m);
  void onRequestFeed(const p2p::PeerId& peer, const PeerMessage& m);
  void onGrantFeed(const p2p::PeerId& peer, const PeerMessage& m);
  void onAckGrantFeed(const p2p::PeerId& peer, const PeerMessage& m);
  void onCancelFeed(const p2p::PeerId& peer);
  void onRequestKeepalive(const p2p::PeerId& peer, const PeerMessage& m);
  void onResponseKeepalive(const p2p::PeerId& peer, const PeerMessage& m);
  void SendKeepaliveRequests();

  // A client record for the request, filed with a seat; null for a
  // rejection.
  std::shared_ptr<ConnectedPeer> AdmitRequest(const p2p::PeerId& peer, const PeerMessage& m);
  // The record's new port number when it is still filed as a client.
  std::optional<std::uint16_t> NumberGrantedFeed(const std::shared_ptr<ConnectedPeer>& record);
  void CancelFeed(const PeerRecord& found);
  // getPeerType, or none after the warning followed by the error text.
  std::optional<PeerRecord> PeerTypeOrWarn(const p2p::PeerId& peer, std::string_view warning);
  // Unfiles the record from its table; false when it was not filed.
  bool Unfile(const PeerRecord& found);
  void RememberRequest(const p2p::PeerId& peer, const std::string& id);
  void ForgetRequest(const p2p::PeerId& peer, const std::string& id);
  // Whether id names a request to peer still within its window; it is
  // used up by the answer.
  bool TakeRequest(const p2p::PeerId& peer, const std::string& id);

  ptp::TessarinSessionConfig SessionConfig(FeedRole role, const ConnectedPeer& record) const;
  // The instance started for a record no longer filed is stopped here.
  void FileStartedFeed(const std::shared_ptr<ConnectedPeer>& record, const ptp::TessarinSessionConfig& config,
                       std::shared_ptr<FeedPort> port);
  Sender OurSender() const;
  SendOutcome SignAndSend(const p2p::PeerId& peer, const std::string& protocol,
                          tessarin::PTPSetupPeerMessage message, const MessageNames& names);
  // The same, on the peer's send lane.
  void PostSend(const p2p::PeerId& peer, const std::string& protocol, tessarin::PTPSetupPeerMessage message,
                const MessageNames& names);
  void PostTask(base::TaskPool::Task task);

  // The peer's record in one of the tables, or null.
  std::shared_ptr<ConnectedPeer> Find(PeerTable State::*table, const p2p::PeerId& peer);
  std::shared_ptr<ConnectedPeer> FindLocked(const PeerTable& table, const p2p::PeerId& peer) const;
  bool IsFiledLocked(const PeerTable& table, const std::shared_ptr<ConnectedPeer>& record) const;
  void CancelDeadTimer(const ConnectedPeer& record);

  Node& node_;
  State& state_;
  PeerQueue& queue_;
  const std::shared_ptr<FeedEngine> engine_;
  ScoreStore& scores_;
  const FeedSettings settings_;
  base::TimeBase& time_;
  base::TimerService& timers_;
  core::Logger logger_{"Tessarin/PeerHandler"};
  base::StopAny stop_;

  // The requests sent and not yet answered: peer -> (id, when sent).
  std::mutex requestsLock_;
  std::map<p2p::PeerId, std::vector<std::pair<std::string, base::Duration>>> requests_;

  std::mutex deadTimersLock_;
  std::map<const ConnectedPeer*, base::TimerHandle> deadTimers_;

  // Timer callbacks post to the pool only while the handler lives.
  std::shared_ptr<Liveness> liveness_;
  base::TaskPool pool_;
  SendLanes lanes_;
  std::jthread events_;
  std::jthread keepalives_;
};

std::unique_ptr<PeerHandler> NewPeerHandler(Node& node, State& state, PeerQueue& queue, std::stop_token done,
                                            PeerHandlerParts parts);

// The process's peer handler, started: the PTP controller's mesh hooks,
// the score store given, the configured intervals and the agent's name.
std::shared_ptr<PeerHandler> StartProcessPeerHandler(Node& node, State& state, ScoreStore& scores, PeerQueue& queue,
                                                     std::stop_token done);

}  // namespace velkarin::mesh
