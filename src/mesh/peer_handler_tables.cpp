// The peer handler's feed tables and records: filing and unfiling, the
// dead timers, and starting and stopping a feed's PTP role.
#include <utility>

#include <fmt/format.h>

#include "mesh/peer_handler.h"

namespace velkarin::mesh {

// Held by the timer callbacks, which may run while the handler ends.
struct PeerHandler::Liveness {
  // A timer callback holds this while it checks alive and posts. The destructor takes it to clear
  // alive, so it waits for a callback in progress, and later ones do not touch the handler.
  std::mutex mu;
  bool alive = true;
};

// The order matters: the two tasks end first because they post to the pool, then the timer
// callbacks are shut out, and the pool stops once neither can add work. Feeds still filed are not
// cancelled here; CancelAllPeers does that.
PeerHandler::~PeerHandler() {
  stop_.RequestStop();
  if (events_.joinable()) events_.join();
  if (keepalives_.joinable()) keepalives_.join();
  {
    std::lock_guard lock(liveness_->mu);
    liveness_->alive = false;
  }
  pool_.Stop();
  std::lock_guard lock(deadTimersLock_);
  // Timers left over belong to records that Delete has not reached.
  for (const auto& entry : deadTimers_) timers_.Cancel(entry.second);
}

// The answer can be out of date as soon as the lock is released. Callers use it to turn a message
// down early; addServer and addClient check again under the lock that files the record.
bool PeerHandler::IsServer(const p2p::PeerId& peer) {
  std::lock_guard tables(state_.tablesLock);
  return state_.serverPeers.count(peer) > 0;
}

bool PeerHandler::IsClient(const p2p::PeerId& peer) {
  std::lock_guard tables(state_.tablesLock);
  return state_.clientPeers.count(peer) > 0;
}

std::size_t PeerHandler::NumberOfServers() {
  std::lock_guard tables(state_.tablesLock);
  return state_.serverPeers.size();
}

std::size_t PeerHandler::NumberOfClients() {
  std::lock_guard tables(state_.tablesLock);
  return state_.clientPeers.size();
}

base::Result<PeerRecord> PeerHandler::getPeerType(const p2p::PeerId& peer) {
  std::lock_guard tables(state_.tablesLock);
  // The server table comes first, so a peer filed in both is reported as a server until that
  // record is gone.
  if (auto record = FindLocked(state_.serverPeers, peer)) return PeerRecord{PeerRecord::kServer, std::move(record)};
  if (auto record = FindLocked(state_.clientPeers, peer)) return PeerRecord{PeerRecord::kClient, std::move(record)};
  return base::MakeError(fmt::format("Peer {} is neither server or client", peer.ToText()));
}

base::Status PeerHandler::addServer(const std::shared_ptr<ConnectedPeer>& record) {
  std::lock_guard tables(state_.tablesLock);
  // Check and insertion share one hold of the lock, so two grants cannot both file a record for
  // the same peer.
  if (state_.serverPeers.count(record->peerID) > 0) return base::MakeError("Server peer already exist");
  record->started = true;
  state_.serverPeers[record->peerID] = record;
  node_.GetHost().Protect(record->peerID, kFeedProtectionTag);
  // After the insertion, so that the new server counts in the values.
  scores_.CalculateServerPeerMinMaxAverageRootDistanceValues();
  return {};
}

// The caller has already stored the new quality in the record; this recomputes the values derived
// from it. The check is by peer ID, not by record as in the removals.
base::Status PeerHandler::updateServer(const std::shared_ptr<ConnectedPeer>& record) {
  std::lock_guard tables(state_.tablesLock);
  if (state_.serverPeers.count(record->peerID) == 0) return base::MakeError("Not an exisiting server");
  scores_.CalculateServerPeerMinMaxAverageRootDistanceValues();
  return {};
}

// The connection stays protected: Delete lifts that once the peer has no record in either table.
base::Status PeerHandler::removeServer(const std::shared_ptr<ConnectedPeer>& record) {
  std::lock_guard tables(state_.tablesLock);
  if (!IsFiledLocked(state_.serverPeers, record)) return base::MakeError("Server peer doesn't exist. Can't remove");
  state_.serverPeers.erase(record->peerID);
  scores_.CalculateServerPeerMinMaxAverageRootDistanceValues();
  return {};
}

// The tables lock is given up twice on the way, for removeClient, which takes it itself, and for
// the seat, whose lock is taken alone. The peer is therefore looked up a second time before it is
// filed.
base::Status PeerHandler::addClient(const std::shared_ptr<ConnectedPeer>& record) {
  // An agent that comes back under a new peer ID with the same PTP clock
  // loses the record of its earlier self.
  std::vector<std::shared_ptr<ConnectedPeer>> earlier;
  {
    std::lock_guard tables(state_.tablesLock);
    if (state_.clientPeers.count(record->peerID) > 0) return base::MakeError("Client peer already exist");
    // Collected first, because removeClient erases from the table this loop walks.
    for (const auto& entry : state_.clientPeers) {
      if (entry.second->remotePortID.ClockIdentity == record->remotePortID.ClockIdentity) {
        earlier.push_back(entry.second);
      }
    }
  }
  // This also frees the earlier record's seat, which the new one may need. Its dead timer is no
  // longer restarted by keepalives and ends in Delete, which stops its PTP role.
  for (const auto& old : earlier) (void)removeClient(old);
  if (!state_.ReserveSeat(record)) return base::MakeError("Unable to reserve seat in reservation");
  {
    std::lock_guard tables(state_.tablesLock);
    // Another call may have filed the same peer while no lock was held; then the seat just
    // reserved is given back below.
    if (state_.clientPeers.count(record->peerID) == 0) {
      record->started = true;
      state_.clientPeers[record->peerID] = record;
      node_.GetHost().Protect(record->peerID, kFeedProtectionTag);
      return {};
    }
  }
  state_.ReleaseSeat(record);
  return base::MakeError("Client peer already exist");
}

// An error does not always mean that the record is still filed: when releasing the seat fails, it
// has already left the table.
base::Status PeerHandler::removeClient(const std::shared_ptr<ConnectedPeer>& record) {
  {
    std::lock_guard tables(state_.tablesLock);
    if (!IsFiledLocked(state_.clientPeers, record)) return base::MakeError("Client peer doesn't exist. Can't remove");
    state_.clientPeers.erase(record->peerID);
  }
  // The seat lock is taken alone.
  if (record->reservationAllocation != nullptr && !state_.ReleaseSeat(record)) {
    return base::MakeError("Unable to release seat");
  }
  return {};
}

// A type other than kClient is treated as a server.
bool PeerHandler::Unfile(const PeerRecord& found) {
  const auto removed = found.type == PeerRecord::kClient ? removeClient(found.record) : removeServer(found.record);
  return removed.ok();
}

std::shared_ptr<ConnectedPeer> PeerHandler::NewConnectedPeer(const p2p::PeerId& peer, const platform::IPAddress& addr,
                                                             std::vector<std::uint32_t> domains,
                                                             const ptp::PortIDField& remote_port,
                                                             std::uint16_t local_port) {
  auto record = std::make_shared<ConnectedPeer>(peer);
  record->addr = addr;
  record->domain = std::move(domains);
  record->remotePortID = remote_port;
  record->localPortNumber = local_port;
  // The callback owns the record, so the record outlives its place in the tables while the timer
  // is pending, and the raw pointer used as key below stays valid.
  const auto timer = timers_.Schedule(kFeedDeadTime, [this, liveness = liveness_, record] {
    std::lock_guard lock(liveness->mu);
    // Posted rather than run here: Delete stops the PTP role, which can wait, and the liveness
    // mutex is held at this point.
    if (liveness->alive) PostTask([this, record] { Delete(record); });
  });
  std::lock_guard lock(deadTimersLock_);
  deadTimers_[record.get()] = timer;
  return record;
}

void PeerHandler::ResetTimer(const std::shared_ptr<ConnectedPeer>& record) {
  std::lock_guard guard(record->lock);
  base::TimerHandle timer;
  {
    std::lock_guard lock(deadTimersLock_);
    if (const auto it = deadTimers_.find(record.get()); it != deadTimers_.end()) timer = it->second;
  }
  // The counter moves only if the restart succeeded; after three keepalives in time it has grown
  // by 15.
  if (timers_.Reset(timer, kFeedDeadTime)) record->counter += 5;
}

void PeerHandler::CancelDeadTimer(const ConnectedPeer& record) {
  std::lock_guard lock(deadTimersLock_);
  const auto it = deadTimers_.find(&record);
  if (it == deadTimers_.end()) return;
  timers_.Cancel(it->second);
  // With the entry gone, a second call returns early, which is part of what makes Delete
  // repeatable.
  deadTimers_.erase(it);
}

// Reached from a cancel, from the dead timer and from a failed filing, possibly more than once for
// a record. The timer goes first so that it does not post another Delete.
void PeerHandler::Delete(const std::shared_ptr<ConnectedPeer>& record) {
  CancelDeadTimer(*record);
  ptp::TessarinSessionConfig config;
  {
    // The port numbers of a filed record are written under this lock. The two identifiers are all
    // that is filled in for the stop.
    std::lock_guard tables(state_.tablesLock);
    config.RemotePortID = record->remotePortID;
    config.LocalPortNumber = record->localPortNumber;
  }
  StopPTPClient(record, config);
  // Lookup and unprotecting share one hold of the lock. Otherwise a new record could be filed and
  // protected in between and lose its protection here.
  std::lock_guard tables(state_.tablesLock);
  // A newer record of the peer keeps its connection protected.
  if (!FindLocked(state_.serverPeers, record->peerID) && !FindLocked(state_.clientPeers, record->peerID)) {
    node_.GetHost().Unprotect(record->peerID, kFeedProtectionTag);
  }
}

void PeerHandler::StopPTPClient(const std::shared_ptr<ConnectedPeer>& record,
                                const ptp::TessarinSessionConfig& config) {
  // Unfiled first: a start that ends after this sees the record gone and
  // stops its own instance.
  if (!removeClient(record).ok()) (void)removeServer(record);
  std::shared_ptr<FeedPort> port;
  {
    std::lock_guard guard(record->lock);
    // Taking the port out under the lock lets just one of two overlapping calls stop the engine;
    // the other finds null.
    port = std::exchange(record->ptpClient, nullptr);
  }
  if (port) engine_->StopTessarinTimeSource(config);
}

void PeerHandler::StartPTPClient(const std::shared_ptr<ConnectedPeer>& record, ptp::TessarinSessionConfig config) {
  bool monitor_only = false;
  {
    std::lock_guard tables(state_.tablesLock);
    std::lock_guard guard(record->lock);
    const bool client_role = config.TessarinType == static_cast<int>(FeedRole::kClient);
    // The record is already among the servers when it is counted. With a limit of 3, the third
    // server gives 3 > 3 and stays active, the fourth gives 4 > 3 and is only monitored. Feeds we
    // serve are not limited here.
    if (client_role &&
        static_cast<std::int64_t>(state_.serverPeers.size()) > state_.config.concurrentSourcesLimit) {
      record->monitorOnly = true;
      config.MonitorOnly = true;
    }
    // May also have been set earlier, by a client's keepalive response, so the monitor intervals
    // can apply in either role.
    monitor_only = record->monitorOnly;
  }
  if (monitor_only) {
    config.SyncInterval = settings_.monitorSyncInterval;
    config.DelayReqInterval = settings_.monitorDelayReqInterval;
  }
  const auto role = static_cast<FeedRole>(config.TessarinType);
  auto origin = std::make_shared<TessarinOrigin>(role, record->addr.String(), config.RemoteID, state_.config.iface,
                                                 node_.GetHost().Id().ToText());
  // No lock is held while the engine starts, so the record may be unfiled meanwhile;
  // FileStartedFeed settles that case.
  auto port = engine_->StartTessarinTimeSource(std::move(origin), config);
  if (port.ok()) return FileStartedFeed(record, config, std::move(*port));
  // No seat is held by a feed that cannot run.
  logger_.Error(fmt::format("Unable to start the feed with {}: {}", config.RemoteID, port.error()));
  // Stays empty if the feed was cancelled during the start; then there is nobody left to tell.
  // Otherwise CancelFeed frees the place and informs the peer.
  std::optional<PeerRecord> filed;
  {
    std::lock_guard tables(state_.tablesLock);
    if (IsFiledLocked(state_.serverPeers, record)) filed = PeerRecord{PeerRecord::kServer, record};
    if (IsFiledLocked(state_.clientPeers, record)) filed = PeerRecord{PeerRecord::kClient, record};
  }
  if (filed) CancelFeed(*filed);
}

void PeerHandler::FileStartedFeed(const std::shared_ptr<ConnectedPeer>& record,
                                  const ptp::TessarinSessionConfig& config, std::shared_ptr<FeedPort> port) {
  bool filed = false;
  {
    std::lock_guard tables(state_.tablesLock);
    // StopPTPClient unfiles under this lock before it takes the port. So either the port is stored
    // in time for that stop to find it, or the record is seen as gone and the instance is stopped
    // below.
    filed = IsFiledLocked(state_.serverPeers, record) || IsFiledLocked(state_.clientPeers, record);
    if (filed) {
      std::lock_guard guard(record->lock);
      record->ptpClient = std::move(port);
    }
  }
  // Cancelled or expired while it started: not left running unseen.
  if (!filed) engine_->StopTessarinTimeSource(config);
}

std::optional<std::uint16_t> PeerHandler::NumberGrantedFeed(const std::shared_ptr<ConnectedPeer>& record) {
  std::lock_guard tables(state_.tablesLock);
  // Checked by record, so a number is not drawn for a feed that ended between admission and grant.
  if (!IsFiledLocked(state_.clientPeers, record)) return std::nullopt;
  record->localPortNumber = state_.NextDynamicPortIDLocked();
  return record->localPortNumber;
}

ptp::TessarinSessionConfig PeerHandler::SessionConfig(FeedRole role, const ConnectedPeer& record) const {
  ptp::TessarinSessionConfig c;
  c.TessarinType = static_cast<int>(role);
  // The first domain stands for the feed; a record without domains uses 0.
  c.Domain = record.domain.empty() ? 0 : static_cast<std::uint8_t>(record.domain.front());
  c.RemotePortID = record.remotePortID;
  c.LocalPortNumber = record.localPortNumber;
  const auto local = SixteenByteForm(OurSender().srcaddr);
  c.LocalAddr = platform::IPAddress::FromBytes(local);
  c.RemoteAddr = record.addr;
  c.RemoteName = record.friendlyName;
  c.Iface = state_.config.iface;
  // The active intervals are the starting point; StartPTPClient replaces them for a feed that is
  // only monitored.
  c.SyncInterval = settings_.activeSyncInterval;
  c.DelayReqInterval = settings_.activeDelayReqInterval;
  c.RemoteID = record.peerID.ToText();
  return c;
}

void PeerHandler::PostTask(base::TaskPool::Task task) {
  // Does not wait for room, since the event task and the timer callbacks post through here. A
  // dropped task is not tried again.
  if (!pool_.TryPost(std::move(task))) logger_.Error("Peer handler tasks are queued to the limit; one was dropped");
}

// The shared pointer keeps the record alive after the lock is released, but not filed: code that
// depends on its being filed must check again under the lock.
std::shared_ptr<ConnectedPeer> PeerHandler::Find(PeerTable State::*table, const p2p::PeerId& peer) {
  std::lock_guard tables(state_.tablesLock);
  return FindLocked(state_.*table, peer);
}

// The caller holds the tables lock.
std::shared_ptr<ConnectedPeer> PeerHandler::FindLocked(const PeerTable& table, const p2p::PeerId& peer) const {
  const auto it = table.find(peer);
  return it == table.end() ? nullptr : it->second;
}

bool PeerHandler::IsFiledLocked(const PeerTable& table, const std::shared_ptr<ConnectedPeer>& record) const {
  const auto it = table.find(record->peerID);
  // Compares the record, not just the peer: if the peer came back and has a newer record, the old
  // one counts as unfiled, and its late Delete leaves the new feed alone.
  return it != table.end() && it->second == record;
}

}  // namespace velkarin::mesh
