#include "p2p/codec/varint.h"

namespace velkarin::p2p {

void AppendUvarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

UvarintDecoder::State UvarintDecoder::Feed(std::uint8_t byte) {
  if (state_ != State::kNeedMore) return state_;
  value_ |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * length_);
  ++length_;
  const bool more = (byte & 0x80) != 0;
  if (!more) {
    // A last group of zero after the first byte means a shorter encoding
    // of the same value exists.
    state_ = (byte == 0 && length_ > 1) ? State::kFailed : State::kDone;
  } else if (length_ == kMaxUvarintBytes) {
    state_ = State::kFailed;
  }
  return state_;
}

base::Result<UvarintRead> ReadUvarint(std::span<const std::uint8_t> bytes) {
  UvarintDecoder decoder;
  for (const std::uint8_t byte : bytes) {
    switch (decoder.Feed(byte)) {
      case UvarintDecoder::State::kNeedMore:
        continue;
      case UvarintDecoder::State::kDone:
        return UvarintRead{decoder.value(), decoder.length()};
      case UvarintDecoder::State::kFailed:
        return base::MakeError(decoder.length() == kMaxUvarintBytes && (byte & 0x80)
                                   ? "varint too long"
                                   : "varint not minimally encoded");
    }
  }
  return base::MakeError("varint truncated");
}

}  // namespace velkarin::p2p
