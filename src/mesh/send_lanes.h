#pragma once
// Sends to peers, one lane per peer: a lane's sends run one at a time and
// in order on a shared pool, and lanes run side by side, so a peer that
// stalls its streams holds one pool thread and delays only its own sends.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "base/task_pool.h"
#include "p2p/crypto/peer_id.h"

namespace velkarin::mesh {

class SendLanes {
 public:
  using Send = std::function<void()>;

  // At most `per_peer` sends wait behind the running one of a peer.
  SendLanes(base::TaskPool& pool, std::size_t per_peer) : pool_(pool), perPeer_(per_peer) {}

  // Runs send after the earlier sends to peer. False when it is dropped:
  // the peer's lane is full or the pool takes no more tasks.
  bool Post(const p2p::PeerId& peer, Send send);

 private:
  // Runs the lane's next send, or closes the lane when none waits.
  void RunNext(const p2p::PeerId& peer);
  bool StartLocked(const p2p::PeerId& peer, Send send);

  base::TaskPool& pool_;
  const std::size_t perPeer_;
  std::mutex mu_;
  // The open lanes (a send of theirs is running) and what waits in each.
  std::map<p2p::PeerId, std::deque<Send>> lanes_;
};

}  // namespace velkarin::mesh
