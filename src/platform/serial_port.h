#pragma once
// Serial ports: raw 8N1 lines at a fixed rate. Components take a SerialPort
// so tests can hand them an in-memory port; OpenSerialPort gives a real
// one (termios).
//
// Several tasks may write to one port: each Write puts the whole frame out
// under the port's lock, so frames never interleave. One task reads; a
// Read waits for bytes and ends early when its stop token fires.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkarin::platform {

// The error of a read on a port whose other end hung up.
inline constexpr std::string_view kSerialEOF = "EOF";

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Writes every byte, or fails.
  virtual base::Status Write(std::span<const std::uint8_t> bytes) = 0;
  // Waits for bytes and reads up to buffer.size() of them. Returns how many
  // were read: at least one, or zero only when `stop` fired first. A
  // hang-up is the error kSerialEOF.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop) = 0;
};

// Opens the device at `baud` (a standard rate from 50 to 4000000) raw, 8
// data bits, no parity, 1 stop bit, no flow control. Errors name the path.
base::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& path, std::int64_t baud);

}  // namespace velkarin::platform
