#pragma once
// What the proxy returns: trust anchors and trusted-time profiles, decoded
// from one JSON object each, and the rules that validate them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/rfc3339.h"
#include "base/result.h"
#include "core/logging/logger.h"

namespace velkarin::gnss::osnma {

struct TrustAnchorData {
  std::string ID;
  std::int64_t Version = 0;
  std::string MerkleRootData;
  std::string PublicKeyData;
  std::string PublicKeyPoint;
  std::optional<std::int64_t> PKID;
  std::optional<std::string> PKType;
  base::ZonedTime ValidFrom{base::WallTime()};  // absent: the zero time
  base::ZonedTime ValidUntil{base::WallTime()};
  base::ZonedTime CreatedAt{base::WallTime()};
  base::ZonedTime UpdatedAt{base::WallTime()};
};

struct TrustedTimeData {
  std::string ID;
  std::int64_t Version = 0;
  std::int64_t AccuracySeconds = 0;
  base::ZonedTime ValidFrom{base::WallTime()};
  base::ZonedTime ValidUntil{base::WallTime()};
  base::ZonedTime CreatedAt{base::WallTime()};
  base::ZonedTime UpdatedAt{base::WallTime()};
};

// One JSON object; unknown keys are ignored, null leaves a field as it is,
// a member of the wrong type is an error.
base::Result<TrustAnchorData> DecodeTrustAnchor(std::string_view json);
base::Result<TrustedTimeData> DecodeTrustedTime(std::string_view json);

// `now` is the agent's clock; a not-yet-valid record is accepted with a
// Debug line on the logger.
base::Status validateTrustAnchor(const TrustAnchorData& anchor, base::WallTime now, const core::Logger& logger);
base::Status validateTrustedTime(const TrustedTimeData& profile, base::WallTime now, const core::Logger& logger);

// The default text form of a time: "2025-01-01 00:00:00 +0000 UTC".
std::string FormatTime(const base::ZonedTime& t);

}  // namespace velkarin::gnss::osnma
