#pragma once
// The byte stream to a receiver: a serial line in production, a
// pseudo-terminal or an in-memory pair in tests.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>

#include "base/result.h"

namespace velkarin::gnss::device {

class ReceiverPort {
 public:
  virtual ~ReceiverPort() = default;
  // Writes the whole frame as one unit; frames of several tasks never
  // interleave.
  virtual base::Status Write(std::span<const std::uint8_t> bytes) = 0;
  // Waits for bytes; 0 when stop fired or the line closed.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop) = 0;
};

}  // namespace velkarin::gnss::device
