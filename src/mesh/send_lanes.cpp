/*
 * Keeps each peer's sends in order by having at most one of them in the pool at a time; when it
 * ends, its task starts the next one waiting.
 */
#include "mesh/send_lanes.h"

#include <utility>

namespace velkarin::mesh {

bool SendLanes::Post(const p2p::PeerId& peer, Send send) {
  std::lock_guard lock(mu_);
  if (const auto lane = lanes_.find(peer); lane != lanes_.end()) {
    if (lane->second.size() >= perPeer_) return false;
    lane->second.push_back(std::move(send));
    return true;
  }
  // The empty entry marks the peer as busy, so a Post during the send queues behind it.
  lanes_[peer];
  return StartLocked(peer, std::move(send));
}

// The caller holds mu_; the send itself runs without it.
bool SendLanes::StartLocked(const p2p::PeerId& peer, Send send) {
  const bool posted = pool_.TryPost([this, peer, send = std::move(send)] {
    send();
    RunNext(peer);
  });
  // Left open, the lane would collect sends that no task ever runs.
  if (!posted) lanes_.erase(peer);
  return posted;
}

void SendLanes::RunNext(const p2p::PeerId& peer) {
  std::lock_guard lock(mu_);
  const auto lane = lanes_.find(peer);
  if (lane == lanes_.end()) return;
  if (lane->second.empty()) {
    lanes_.erase(lane);
    return;
  }
  Send next = std::move(lane->second.front());
  lane->second.pop_front();
  // A pool that takes no more tasks drops the rest of the lane.
  StartLocked(peer, std::move(next));
}

}  // namespace velkarin::mesh
