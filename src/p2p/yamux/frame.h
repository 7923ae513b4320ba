#pragma once
// The frames of the stream multiplexer: a 12-byte header (version, type,
// flags, stream ID, length, big-endian), followed by the payload on data
// frames only. The length is the payload's size on a data frame, the
// window's growth on a window update, an opaque value on a ping and the
// error code on a go-away.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "p2p/crypto/keys.h"

namespace velkarin::p2p {

inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";
inline constexpr std::size_t kYamuxHeaderSize = 12;
inline constexpr std::uint8_t kYamuxVersion = 0;
// Every stream starts with this receive window in each direction.
inline constexpr std::uint32_t kYamuxInitialWindow = 256 * 1024;

enum class YamuxType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

// Flag bits. SYN opens a stream (or asks for a ping's answer), ACK accepts
// it (or answers the ping), FIN ends the sender's half, RST aborts it.
inline constexpr std::uint16_t kYamuxSyn = 0x1;
inline constexpr std::uint16_t kYamuxAck = 0x2;
inline constexpr std::uint16_t kYamuxFin = 0x4;
inline constexpr std::uint16_t kYamuxRst = 0x8;

// The length of a go-away frame.
enum class YamuxGoAwayCode : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct YamuxHeader {
  YamuxType type = YamuxType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  bool Has(std::uint16_t flag) const { return (flags & flag) != 0; }
  bool operator==(const YamuxHeader&) const = default;
};

// The header's 12 bytes as they are, whatever the fields hold.
std::array<std::uint8_t, kYamuxHeaderSize> EncodeYamuxHeader(const YamuxHeader& header);

// The header at the start of bytes. Errors: "yamux header truncated",
// "unsupported yamux version N", "unknown yamux frame type N". Flag bits
// beyond the four known ones are kept; the session ignores them.
base::Result<YamuxHeader> DecodeYamuxHeader(ByteView bytes);

}  // namespace velkarin::p2p
