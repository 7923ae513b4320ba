#pragma once
// The identify protocol: on every connection each side asks the other who
// it is (kIdentifyProtocol: the asked side writes one message and ends the
// stream), and a side whose protocols change pushes the same message to
// its peers unasked (kIdentifyPushProtocol: the pusher writes and ends).
// Each message is a varint length and then the protobuf; a long answer may
// come as several such messages, read as one.
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/host/host.h"

namespace velkarin::p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kIdentifyProtocolVersion = "ipfs/0.1.0";
// The most a peer's identify stream may carry, framing included.
inline constexpr std::size_t kMaxIdentifyMessage = 8 * 1024;

struct IdentifyInfo {
  std::string protocol_version;
  std::string agent_version;
  std::optional<PublicKey> public_key;
  std::vector<Multiaddr> listen_addresses;
  std::optional<Multiaddr> observed_address;
  std::vector<std::string> protocols;
};

// "velkarin/" and the agent's version.
std::string IdentifyAgentVersion();

// One framed message. Error "identify message too large" beyond
// kMaxIdentifyMessage.
base::Result<Bytes> EncodeIdentify(const IdentifyInfo& info);
// Every framed message of bytes, later fields adding to earlier ones.
// Addresses that do not parse are dropped one by one; a message that does
// not parse, a public key that is no key, or a frame cut short is an error.
base::Result<IdentifyInfo> DecodeIdentify(ByteView bytes);

// Writes the message and ends the stream's writing.
base::Status SendIdentify(ByteStream& stream, const IdentifyInfo& info, std::stop_token stop);
// Reads the stream to its end, at most kMaxIdentifyMessage bytes.
base::Result<IdentifyInfo> ReceiveIdentify(Stream& stream, std::stop_token stop);

enum class IdentifyKind { kAnswer, kPush };

// Files what peer said of itself: its key, its listen addresses with ttl
// (those naming another peer are dropped) and its protocols. A push without
// protocols leaves the known ones, since a push may carry only what
// changed. Error, and nothing filed, when the key is not the one the
// peer's ID names.
base::Status ApplyIdentify(PeerStore& store, const PeerId& peer, const IdentifyInfo& info, AddressTtl ttl,
                           IdentifyKind kind);

}  // namespace velkarin::p2p
