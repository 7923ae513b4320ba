#pragma once
// Authorship of published messages. A message names its author in `from`
// (peer ID bytes) and carries the author's signature over
// "libp2p-pubsub:" followed by the message's protobuf without its
// signature and key. The key travels in `key` only when the peer ID cannot
// hold it. A message is known by its ID: `from` followed by `seqno`.
#include <cstdint>
#include <string>

#include "base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/gossipsub/rpc.pb.h"

namespace velkarin::p2p::gossipsub {

inline constexpr std::size_t kSeqnoBytes = 8;

// The seqno field of a message: 8 bytes, big-endian.
std::string SeqnoBytes(std::uint64_t seqno);

// `from` followed by `seqno`.
Bytes MessageIdOf(const pb::Message& message);

// Sets the signature (and the key when the signer's peer ID does not
// inline it); from, seqno, data and topic must be set before.
base::Status SignMessage(pb::Message& message, const PrivateKey& key);

// The author, when the message has a topic, an 8-byte seqno, a `from` that
// is a peer ID, and a signature that the key of that peer ID verifies (the
// key from `key`, which must match `from`, or else inlined in `from`).
base::Result<PeerId> VerifyMessage(const pb::Message& message);

}  // namespace velkarin::p2p::gossipsub
