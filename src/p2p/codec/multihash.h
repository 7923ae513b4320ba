#pragma once
// Multihashes (a code, a length, the digest) of the two kinds peer IDs and
// content keys use, and CIDv1 of raw content.
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace velkarin::p2p {

inline constexpr std::uint64_t kMultihashIdentity = 0x00;
inline constexpr std::uint64_t kMultihashSha256 = 0x12;
inline constexpr std::uint64_t kCidRaw = 0x55;

struct Multihash {
  std::uint64_t code = kMultihashIdentity;
  std::vector<std::uint8_t> digest;

  std::vector<std::uint8_t> Encode() const;
  bool operator==(const Multihash&) const = default;
};

Multihash IdentityMultihash(std::span<const std::uint8_t> content);
Multihash Sha256Multihash(std::span<const std::uint8_t> content);

// The multihash that fills bytes exactly: identity, or sha2-256 with a
// 32-byte digest; other codes are refused.
base::Result<Multihash> DecodeMultihash(std::span<const std::uint8_t> bytes);

// CIDv1 of raw content: version 1, the raw codec, then the multihash.
std::vector<std::uint8_t> EncodeRawCid(const Multihash& hash);
base::Result<Multihash> DecodeRawCid(std::span<const std::uint8_t> bytes);

}  // namespace velkarin::p2p
