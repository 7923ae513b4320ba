#include "p2p/yamux/frame.h"

#include <string>

namespace velkarin::p2p {
namespace {

void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint32_t Get32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | at[i];
  return value;
}

}  // namespace

std::array<std::uint8_t, kYamuxHeaderSize> EncodeYamuxHeader(const YamuxHeader& header) {
  std::array<std::uint8_t, kYamuxHeaderSize> out{};
  out[0] = kYamuxVersion;
  out[1] = static_cast<std::uint8_t>(header.type);
  Put16(&out[2], header.flags);
  Put32(&out[4], header.stream_id);
  Put32(&out[8], header.length);
  return out;
}

base::Result<YamuxHeader> DecodeYamuxHeader(ByteView bytes) {
  if (bytes.size() < kYamuxHeaderSize) return base::MakeError("yamux header truncated");
  if (bytes[0] != kYamuxVersion) return base::MakeError("unsupported yamux version " + std::to_string(bytes[0]));
  if (bytes[1] > static_cast<std::uint8_t>(YamuxType::kGoAway)) {
    return base::MakeError("unknown yamux frame type " + std::to_string(bytes[1]));
  }
  YamuxHeader header;
  header.type = static_cast<YamuxType>(bytes[1]);
  header.flags = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  header.stream_id = Get32(&bytes[4]);
  header.length = Get32(&bytes[8]);
  return header;
}

}  // namespace velkarin::p2p
