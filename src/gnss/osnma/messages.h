#pragma once
// The assistance and poll messages the trust bridge sends: MGA-INI-TIME_UTC,
// the two MGA-GAL OSNMA messages (Merkle root, public key), CFG-VALGET of
// the OSNMA switch and the empty-payload polls.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "gnss/ubx/frame.h"

namespace velkarin::gnss::osnma {

inline constexpr std::uint8_t kIdMgaIniTimeUtc = 0x40;
inline constexpr std::uint8_t kIdMgaGal = 0x02;

// Payloads; the frames are built (and logged) by the bridge.
base::Result<ubx::Bytes> MGAINITimeUTCPayload(base::WallTime utc, int leap_seconds, std::int64_t accuracy_seconds);
base::Result<ubx::Bytes> MGAGalOSNMAMerkleRootPayload(std::span<const std::uint8_t> root, int applicability);
base::Result<ubx::Bytes> MGAGalOSNMAPublicKeyPayload(std::span<const std::uint8_t> point, std::int64_t pkid,
                                                     int key_type);
// 1 (P-256) or 3 (P-521) from the key type text, else from the length.
int derivePubKeyType(const std::optional<std::string>& pk_type, std::size_t point_length);

// The CFG-VALGET request of CFG-GAL-USE_OSNMA (RAM layer).
ubx::Bytes CfgValGetGalUseOsnmaPayload();

// The empty-payload poll requests.
struct Poll {
  std::uint8_t cls;
  std::uint8_t id;
};
inline constexpr Poll kNavTimeTrustedPoll{0x01, 0x64};
inline constexpr Poll kSecOsnmaPoll{0x27, 0x0A};
inline constexpr Poll kSecSigPoll{0x27, 0x09};
inline constexpr Poll kNavPvtPoll{0x01, 0x07};
inline constexpr Poll kNavTimeUtcPoll{0x01, 0x21};
inline constexpr Poll kNavSigPoll{0x01, 0x43};
inline constexpr Poll kNavSatPoll{0x01, 0x35};

}  // namespace velkarin::gnss::osnma
