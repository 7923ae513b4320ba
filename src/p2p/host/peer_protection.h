#pragma once
// The peers a host keeps whatever the connection manager's bounds say,
// each under one or more tags: a peer stays protected while any of its
// tags remains. Safe to use from any task.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "p2p/crypto/peer_id.h"

namespace velkarin::p2p {

class PeerProtection {
 public:
  void Protect(const PeerId& peer, const std::string& tag);
  // Whether the peer is still protected by another tag.
  bool Unprotect(const PeerId& peer, const std::string& tag);
  bool IsProtected(const PeerId& peer) const;

 private:
  mutable std::mutex mu_;
  std::map<PeerId, std::set<std::string>> tags_;
};

}  // namespace velkarin::p2p
