/*
 * Buffers received bytes and takes complete frames out of them. Feed only appends, and Next does
 * all the parsing from start_, the first byte not yet consumed. One Feed may complete several
 * frames, so Next should be called until it gives nothing.
 */
#include "gnss/ubx/frame_reader.h"

#include <algorithm>

namespace velkarin::gnss::ubx {

void FrameReader::Feed(std::span<const std::uint8_t> bytes) {
  // Compact once the consumed front dominates, so the buffer stays bounded
  // by the longest frame in flight.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<UBXGenericMessage> FrameReader::Next() {
  for (;;) {
    while (start_ < buffer_.size() && buffer_[start_] != kSync1) ++start_;
    const std::size_t avail = buffer_.size() - start_;
    if (avail < 2) return std::nullopt;
    const std::uint8_t* f = buffer_.data() + start_;
    // Moves on by one byte only, so in B5 B5 62 the second B5 can still start a frame.
    if (f[1] != kSync2) {
      ++start_;
      continue;
    }
    if (avail < kHeaderSize) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(f[4] | f[5] << 8);
    if (length > kMaxPayload) {
      ++start_;
      continue;
    }
    // start_ stays on the sync byte, so the next call tries the same frame again with more data.
    if (avail < length + kFrameOverhead) return std::nullopt;
    // The 4 covers class, id and the two length bytes; the payload follows.
    const Checksum sum = ComputeChecksum(std::span(f + 2, length + 4));
    if (sum.ck_a != f[kHeaderSize + length] || sum.ck_b != f[kHeaderSize + length + 1]) {
      ++dropped_;
      ++start_;
      continue;
    }
    UBXGenericMessage message;
    message.Header.Class = f[2];
    message.Header.ID = f[3];
    message.Header.Length = static_cast<std::uint16_t>(length);
    message.Payload.assign(f + kHeaderSize, f + kHeaderSize + length);
    start_ += length + kFrameOverhead;
    return message;
  }
}

}  // namespace velkarin::gnss::ubx
