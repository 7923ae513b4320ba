#pragma once
// base58btc text (the Bitcoin alphabet), as peer IDs are written: each
// leading zero byte is one leading '1'.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkarin::p2p {

std::string EncodeBase58(std::span<const std::uint8_t> bytes);

// Error: "invalid base58 character" for any character outside the alphabet.
base::Result<std::vector<std::uint8_t>> DecodeBase58(std::string_view text);

}  // namespace velkarin::p2p
