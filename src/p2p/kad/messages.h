#pragma once
// The DHT protocol's wire: each message is a varint length and then the
// protobuf, at most 4 MiB. Peers in answers carry their ID and binary
// multiaddresses; loopback addresses are never sent and never taken in,
// since they name the sender's host and not the peer's.
#include <chrono>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "p2p/host/host.h"
#include "p2p/kad/kad_message.pb.h"

namespace velkarin::p2p::kad {

inline const std::string kKadProtocol = "/ipfs/kad/1.0.0";
inline constexpr std::size_t kMaxMessageBytes = std::size_t{4} << 20;
// The longest a request, an answer or the wait for the next request on a
// stream may take.
inline constexpr std::chrono::seconds kStreamTimeout{10};

using Message = pb::Message;
using MessageType = pb::Message::MessageType;
using PeerList = google::protobuf::RepeatedPtrField<pb::Message::Peer>;

// Protobuf keeps bytes fields in strings.
inline ByteView AsBytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string AsString(ByteView bytes) { return {bytes.begin(), bytes.end()}; }

base::Status WriteMessage(ByteStream& stream, const Message& message, std::stop_token stop);

// The next message; nothing when the stream ends before one begins.
// Errors: "message too large", "malformed message length", "malformed
// message", or the stream's own.
base::Result<std::optional<Message>> ReadMessage(ByteStream& stream, std::stop_token stop);

bool IsLoopback(const Multiaddr& address);
std::vector<Multiaddr> WithoutLoopback(std::span<const Multiaddr> addresses);

// Adds to into those of more it lacks.
void MergeAddresses(std::vector<Multiaddr>& into, std::span<const Multiaddr> more);

// Appends peer with its addresses other than loopback ones; a peer left
// with no address is not appended, as no one could reach it by the answer.
void AppendPeer(PeerList& out, const PeerInfo& peer);

// A peer of an answer, its loopback and unreadable addresses dropped.
// Error when the ID is no peer ID.
base::Result<PeerInfo> PeerFromMessage(const pb::Message::Peer& peer);

// The key provider records are kept under: the multihash, which peers send
// bare, or the one inside a CIDv1 of raw content.
base::Result<Bytes> ProviderKey(const std::string& wire_key);

}  // namespace velkarin::p2p::kad
