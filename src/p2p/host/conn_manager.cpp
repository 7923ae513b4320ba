/*
 * Tracks open connections with their opening times and closes the excess. Trims start from each
 * new connection, from the periodic thread or from a direct call, and share the record under one
 * mutex; the picking happens under it, the closing after it is released.
 */
#include "p2p/host/conn_manager.h"

#include <algorithm>

namespace velkarin::p2p {

ConnectionManager::ConnectionManager(base::TimeBase& time, ConnManagerOptions options, Close close)
    : time_(time),
      options_(options),
      close_(std::move(close)),
      thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

ConnectionManager::~ConnectionManager() { Stop(); }

void ConnectionManager::Stop() {
  thread_.request_stop();
  // A close callback may run on this very thread, and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ConnectionManager::Run(std::stop_token stop) {
  while (time_.SleepFor(options_.interval, stop)) Trim();
}

void ConnectionManager::Opened(ConnectionId id, const PeerId& peer) {
  {
    std::lock_guard lock(mu_);
    open_.insert_or_assign(id, Record{peer, time_.Monotonic()});
  }
  Trim();
}

void ConnectionManager::Closed(ConnectionId id) {
  std::lock_guard lock(mu_);
  open_.erase(id);
}

void ConnectionManager::Trim() {
  std::vector<ConnectionId> excess;
  {
    std::lock_guard lock(mu_);
    excess = PickLocked(time_.Monotonic());
  }
  for (const ConnectionId id : excess) close_(id);
}

// Those picked leave the record at once, so a trim running beside this one
// does not pick them again.
std::vector<ConnectionId> ConnectionManager::PickLocked(base::Duration now) {
  if (open_.size() <= options_.high) return {};
  std::vector<std::pair<base::Duration, ConnectionId>> candidates;
  for (const auto& [id, record] : open_) {
    if (now - record.opened < options_.grace || protection_.IsProtected(record.peer)) continue;
    candidates.emplace_back(record.opened, id);
  }
  // Latest opening first; equal instants fall to the higher id.
  std::sort(candidates.begin(), candidates.end(), std::greater<>());
  // With the defaults, 25 open connections give 13 wanted and leave 12, while 24 never get here;
  // if only 5 are candidates, 5 go and 20 stay.
  const std::size_t wanted = open_.size() - options_.low;
  std::vector<ConnectionId> picked;
  for (std::size_t i = 0; i < candidates.size() && i < wanted; ++i) {
    picked.push_back(candidates[i].second);
    open_.erase(candidates[i].second);
  }
  return picked;
}

}  // namespace velkarin::p2p
