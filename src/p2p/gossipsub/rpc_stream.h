#pragma once
// RPCs on a publish/subscribe stream: each is a varint of its length and
// then that many bytes of protobuf, at most 1 MiB. Once a frame has begun,
// the rest of it must come within a deadline; between frames a stream may
// stay idle for as long as the peer likes.
#include <cstddef>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/host.h"

namespace velkarin::p2p::gossipsub {

inline constexpr std::string_view kMeshsubV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kMeshsubV10 = "/meshsub/1.0.0";

inline constexpr std::size_t kMaxRpcBytes = std::size_t{1} << 20;
inline constexpr std::string_view kEndOfStream = "end of stream";

// The next RPC's bytes, its first byte awaited until idle_deadline.
// Errors: "end of stream" when the peer ended its writing between frames,
// "rpc too large", "malformed rpc length", or the stream's own.
base::Result<Bytes> ReadRpc(Stream& stream, std::stop_token stop, StreamDeadline idle_deadline = kNoStreamDeadline);

// Writes the frame within a deadline.
base::Status WriteRpc(Stream& stream, ByteView rpc, std::stop_token stop);

}  // namespace velkarin::p2p::gossipsub
