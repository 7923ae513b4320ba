#pragma once
// What the mesh tests share.
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"

namespace velkarin::mesh::testing {

// The ID of a peer no other test names.
inline p2p::PeerId NewPeer() {
  return p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate(p2p::KeyType::kEd25519)->public_key());
}

}  // namespace velkarin::mesh::testing
