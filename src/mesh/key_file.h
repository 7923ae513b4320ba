#pragma once
// The node key: this agent's lasting identity in the mesh, kept in a file
// so that a restart keeps the same peer ID.
#include <string>

#include "base/result.h"
#include "core/logging/logger.h"
#include "p2p/crypto/keys.h"

namespace velkarin::mesh {

// The key in the file at path, when it holds a secp256k1 or Ed25519 key in
// the libp2p private-key encoding. Otherwise a new secp256k1 key: written
// to the path when the file is absent or holds no such key (through a
// temporary file beside it, mode 0600, renamed over it once flushed), used
// for this run only when the file exists but cannot be read. An empty
// path gives a new key at every call and writes nothing. An error only
// when no key can be generated.
base::Result<p2p::PrivateKey> GetPrivateKey(const std::string& path, const core::Logger& logger);

}  // namespace velkarin::mesh
