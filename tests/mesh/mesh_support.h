#pragma once
// What the mesh tests share.
#include <string>
#include <utility>
#include <vector>

#include "mesh/ptpsetup.pb.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"

namespace velkarin::mesh::testing {

// The ID of a peer no other test names.
inline p2p::PeerId NewPeer() {
  return p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate(p2p::KeyType::kEd25519)->public_key());
}

// An advertised quality: a root distance and (type, parameters) pairs.
inline tessarin::UpstreamQuality Quality(float distance,
                                         const std::vector<std::pair<std::string, std::string>>& capabilities = {}) {
  tessarin::UpstreamQuality quality;
  quality.set_rootdistance(distance);
  for (const auto& [type, parameters] : capabilities) {
    auto* c = quality.add_capabilities();
    c->set_capabilitytype(type);
    c->set_parameters(parameters);
  }
  return quality;
}

}  // namespace velkarin::mesh::testing
