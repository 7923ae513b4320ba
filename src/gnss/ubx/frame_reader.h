#pragma once
// Cuts UBX frames out of a byte stream: bytes before the sync pair (NMEA
// text, noise) are skipped, and a frame whose checksum does not match is
// dropped and the search resumes one byte after its first sync byte, so a
// false sync inside garbage never hides the real frame behind it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "gnss/ubx/frame.h"

namespace velkarin::gnss::ubx {

class FrameReader {
 public:
  // Longer length fields are taken for a false sync: no message this
  // system reads comes near it, and waiting for 64 KiB behind a false
  // sync would hold up every real frame after it.
  static constexpr std::size_t kMaxPayload = 8192;

  // Adds received bytes.
  void Feed(std::span<const std::uint8_t> bytes);
  // The next complete frame with a good checksum, if the bytes so far hold one.
  std::optional<UBXGenericMessage> Next();
  // Frames dropped for a bad checksum so far.
  std::size_t Dropped() const { return dropped_; }

 private:
  Bytes buffer_;
  std::size_t start_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace velkarin::gnss::ubx
