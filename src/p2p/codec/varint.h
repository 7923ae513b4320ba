#pragma once
// Unsigned varints as the peer-to-peer wire formats use them: seven bits a
// byte, least significant group first, at most nine bytes (63 bits), and
// only the shortest encoding of a value is accepted.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace velkarin::p2p {

inline constexpr std::size_t kMaxUvarintBytes = 9;
inline constexpr std::uint64_t kMaxUvarint = (std::uint64_t{1} << 63) - 1;

// Appends value, which must not exceed kMaxUvarint.
void AppendUvarint(std::vector<std::uint8_t>& out, std::uint64_t value);

// Takes a varint one byte at a time, for readers of a stream that must not
// read past the varint.
class UvarintDecoder {
 public:
  enum class State { kNeedMore, kDone, kFailed };
  State Feed(std::uint8_t byte);
  std::uint64_t value() const { return value_; }
  std::size_t length() const { return length_; }

 private:
  std::uint64_t value_ = 0;
  std::size_t length_ = 0;
  State state_ = State::kNeedMore;
};

struct UvarintRead {
  std::uint64_t value;
  std::size_t length;  // bytes taken
};

// The varint at the start of bytes. Errors: "varint truncated",
// "varint too long", "varint not minimally encoded".
base::Result<UvarintRead> ReadUvarint(std::span<const std::uint8_t> bytes);

}  // namespace velkarin::p2p
