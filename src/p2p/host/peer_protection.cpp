/*
 * Keeps a set of tags per peer under one mutex. A peer has an entry exactly while it has a tag, so
 * IsProtected only looks for the key.
 */
#include "p2p/host/peer_protection.h"

namespace velkarin::p2p {

void PeerProtection::Protect(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(mu_);
  tags_[peer].insert(tag);
}

bool PeerProtection::Unprotect(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(mu_);
  const auto it = tags_.find(peer);
  if (it == tags_.end()) return false;
  it->second.erase(tag);
  if (!it->second.empty()) return true;
  // An empty set left behind would still count as protection.
  tags_.erase(it);
  return false;
}

bool PeerProtection::IsProtected(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return tags_.contains(peer);
}

}  // namespace velkarin::p2p
