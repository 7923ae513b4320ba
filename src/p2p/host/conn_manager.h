#pragma once
// Keeps the number of connections in bounds: once more than `high` are
// open, connections are closed until `low` remain, never one to a
// protected peer nor one younger than the grace period (a new connection
// gets the time to show what it is for). Of the others the youngest go
// first: a connection that has lasted has proven itself.
//
// It looks on every new connection and every `interval` of its time base,
// on a thread of its own; the close callback runs outside its lock, on
// whichever task found the excess, and the host reports the end with
// Closed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "base/time_base.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/host/peer_protection.h"

namespace velkarin::p2p {

struct ConnManagerOptions {
  std::size_t low = 12;
  std::size_t high = 24;
  base::Duration grace = 60 * base::kSecond;
  base::Duration interval = 10 * base::kSecond;
};

using ConnectionId = std::uint64_t;

class ConnectionManager {
 public:
  using Close = std::function<void(ConnectionId)>;

  ConnectionManager(base::TimeBase& time, ConnManagerOptions options, Close close);
  // Stop().
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // A connection is up (now, on the time base); trims at once.
  void Opened(ConnectionId id, const PeerId& peer);
  void Closed(ConnectionId id);

  void Protect(const PeerId& peer, const std::string& tag) { protection_.Protect(peer, tag); }
  // Whether the peer is still protected by another tag.
  bool Unprotect(const PeerId& peer, const std::string& tag) { return protection_.Unprotect(peer, tag); }
  bool IsProtected(const PeerId& peer) const { return protection_.IsProtected(peer); }

  // Closes what exceeds the bounds now.
  void Trim();
  // Ends the periodic look and joins its thread; idempotent.
  void Stop();

 private:
  struct Record {
    PeerId peer;
    base::Duration opened;
  };
  std::vector<ConnectionId> PickLocked(base::Duration now);
  void Run(std::stop_token stop);

  base::TimeBase& time_;
  const ConnManagerOptions options_;
  const Close close_;
  mutable std::mutex mu_;
  std::map<ConnectionId, Record> open_;
  PeerProtection protection_;
  std::jthread thread_;  // last: starts once the rest is set
};

}  // namespace velkarin::p2p
