#pragma once
// An ordered, reliable byte stream in both directions: a TCP connection, a
// secured channel over one, or a multiplexed stream. The negotiation and
// framing layers of the stack are written against this, so each runs over
// any of them and over an in-memory pair in tests.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>

#include "base/result.h"

namespace velkarin::p2p {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Waits for at least one byte and reads up to buffer.size() of them; 0
  // means the other side has closed its writing half. Fails when the
  // stream is broken or closed, or when stop fires first.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop) = 0;
  // Writes all of bytes, or fails.
  virtual base::Status Write(std::span<const std::uint8_t> bytes, std::stop_token stop) = 0;
  // No more writes; the other side reads the end of the stream.
  virtual void CloseWrite() = 0;
  // Both directions; pending and later reads and writes fail.
  virtual void Close() = 0;
};

// Reads exactly buffer.size() bytes. Error "unexpected end of stream" when
// the other side closes first.
base::Status ReadExactly(ByteStream& stream, std::span<std::uint8_t> buffer, std::stop_token stop);

}  // namespace velkarin::p2p
