#pragma once
// Protocol negotiation on a fresh stream: both sides send the negotiation
// protocol's own name, then the dialler proposes protocols one by one and
// the listener echoes the first it has a handler for, answering "na" to
// the others. Each message is a varint length, then the text and "\n", at
// most 1024 bytes in all.
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "p2p/stream/byte_stream.h"

namespace velkarin::p2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
inline constexpr std::size_t kMaxMultistreamMessage = 1024;

// The dialler's side: proposes each of protocols in turn and gives the one
// the listener accepted. Errors: "protocols not supported" when the
// listener refused them all, or the stream's or the framing's error.
base::Result<std::string> SelectProtocol(ByteStream& stream, std::span<const std::string> protocols,
                                         std::stop_token stop);

// The listener's side: gives the first proposal found in supported, after
// echoing it. Proposals keep coming until one is taken or the stream ends.
base::Result<std::string> NegotiateProtocol(ByteStream& stream, std::span<const std::string> supported,
                                            std::stop_token stop);

// One message each way, for the layers that speak the same framing.
base::Status WriteMultistreamMessage(ByteStream& stream, std::string_view text, std::stop_token stop);
base::Result<std::string> ReadMultistreamMessage(ByteStream& stream, std::stop_token stop);

}  // namespace velkarin::p2p
