/*
 * Builds the payloads the bridge wraps into UBX frames. The three assistance builders check their
 * input and return an error before writing a byte, then append the fields in wire order, with
 * multi-byte numbers little-endian. Field positions follow purely from the order of the appends,
 * so moving or dropping one shifts all that come after it.
 */
#include "gnss/osnma/messages.h"

#include <fmt/format.h>

#include "base/go_time.h"
#include "base/rfc3339.h"
#include "gnss/ubx/conf/conf.h"

namespace velkarin::gnss::osnma {

namespace {

// Writes the low 16 bits, low byte first: 2024 is 0x07E8 and goes out as E8 07. PutU32 relies on
// the upper half being ignored.
void PutU16(ubx::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutU32(ubx::Bytes& out, std::uint32_t v) {
  PutU16(out, v);
  PutU16(out, v >> 16);
}

}  // namespace

// The result is 24 bytes long. The year check also rejects a clock that was never set and still
// stands at 1970.
base::Result<ubx::Bytes> MGAINITimeUTCPayload(base::WallTime utc, int leap_seconds, std::int64_t accuracy_seconds) {
  const base::CivilTime c = base::ToCivilUTC(utc);
  if (c.year < 2000 || c.year > 2099) {
    return base::MakeError("time out of range: " + base::FormatLongTime(utc, base::UtcZone()));
  }
  ubx::Bytes p{0x10, 0x00, 0x00, static_cast<std::uint8_t>(static_cast<std::int8_t>(leap_seconds))};
  PutU16(p, static_cast<std::uint32_t>(c.year));
  p.push_back(static_cast<std::uint8_t>(c.month));
  p.push_back(static_cast<std::uint8_t>(c.day));
  p.push_back(static_cast<std::uint8_t>(c.hour));
  p.push_back(static_cast<std::uint8_t>(c.minute));
  p.push_back(static_cast<std::uint8_t>(c.second));
  p.push_back(0x01);  // reserved, sent as 1
  PutU32(p, static_cast<std::uint32_t>(c.nanosecond));
  PutU16(p, static_cast<std::uint32_t>(accuracy_seconds));
  PutU16(p, 0);
  PutU32(p, 0);
  return p;
}

base::Result<ubx::Bytes> MGAGalOSNMAMerkleRootPayload(std::span<const std::uint8_t> root, int applicability) {
  if (root.size() != 32) return base::MakeError(fmt::format("merkle root must be 32 bytes, got {}", root.size()));
  if (applicability != 0 && applicability != 1) {
    return base::MakeError(
        fmt::format("applicability must be 0 (current) or 1 (future), got {}", applicability));
  }
  // Four header bytes and the 32-byte root make 36 bytes.
  ubx::Bytes p{0x08, 0x00, static_cast<std::uint8_t>(applicability), 0x00};
  p.insert(p.end(), root.begin(), root.end());
  return p;
}

base::Result<ubx::Bytes> MGAGalOSNMAPublicKeyPayload(std::span<const std::uint8_t> point, std::int64_t pkid,
                                                     int key_type) {
  if (point.size() != 33 && point.size() != 67) {
    return base::MakeError(fmt::format("compressed public key point must be 33 or 67 bytes, got {}", point.size()));
  }
  // The first byte of a compressed point gives the parity of y, so only 0x02 and 0x03 can occur.
  // Reading point[0] is fine because the length was checked above.
  if (point[0] != 0x02 && point[0] != 0x03) {
    return base::MakeError(fmt::format("compressed point must start with 0x02 or 0x03, got 0x{:02x}", point[0]));
  }
  if (pkid < 0 || pkid > 15) return base::MakeError(fmt::format("PKID must be 0-15 (4 bits), got {}", pkid));
  if (key_type != 1 && key_type != 3) {
    return base::MakeError(fmt::format("pubKeyType must be 1 (P-256) or 3 (P-521), got {}", key_type));
  }
  // Key type in the high four bits, PKID in the low four: type 3 with PKID 5 gives 0x35. The range
  // checks above keep the two from overlapping.
  ubx::Bytes p{0x07, 0x00, static_cast<std::uint8_t>(key_type << 4 | pkid), 0x00};
  p.insert(p.end(), point.begin(), point.end());
  // Brings both key sizes to one length: 4 + 33 bytes get 35 zeros, 4 + 67 bytes get one.
  p.resize(72, 0x00);
  return p;
}

// The text wins over the length. Without a usable text, 67 bytes give 3 and any other length gives
// 1, so callers check the length themselves.
int derivePubKeyType(const std::optional<std::string>& pk_type, std::size_t point_length) {
  if (pk_type && pk_type->find("P-256") != std::string::npos) return 1;
  if (pk_type && pk_type->find("P-521") != std::string::npos) return 3;
  return point_length == 67 ? 3 : 1;
}

// Eight bytes: two single-byte fields, a 16-bit zero and the key to read.
ubx::Bytes CfgValGetGalUseOsnmaPayload() {
  ubx::Bytes p{0x00, 0x00};
  PutU16(p, 0);
  PutU32(p, ubx::conf::kCfgGalUseOsnma);
  return p;
}

}  // namespace velkarin::gnss::osnma
