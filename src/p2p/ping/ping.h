#pragma once
// The ping protocol: the dialler writes 32 random bytes and the listener
// writes them back, as many times as the dialler likes on one stream.
#include <cstddef>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "base/time_base.h"
#include "p2p/stream/byte_stream.h"

namespace velkarin::p2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingBytes = 32;

// Echoes every 32 bytes until the peer ends the stream (success) or the
// stream fails (its error). A peer ending mid-ping is an error too.
base::Status ServePing(ByteStream& stream, std::stop_token stop);

// One ping: the time from writing the bytes to reading them back, on the
// time base's monotonic clock. Error "ping answer differs" when other
// bytes come back.
base::Result<base::Duration> PingOnce(ByteStream& stream, base::TimeBase& time, std::stop_token stop);

}  // namespace velkarin::p2p
