/*
 * Turns the proxy's JSON into records and decides whether a record may be used. Decoding and
 * validation are separate steps: a decoder checks JSON types and ranges but lets members be
 * missing, and the validators then judge sizes, key format and validity times. Both decoders parse
 * the text into an object, read its members through one Fields reader and look at that reader's
 * error once at the end. Failures come back as error values, and the validators write to the
 * logger just for records whose validity has not begun.
 */
#include "gnss/osnma/records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdint>

#include "base/go_format.h"
#include "base/go_time.h"
#include "base/hex.h"

namespace velkarin::gnss::osnma {

namespace {

using nlohmann::json;

// Names the JSON type for error texts. Null is the fallthrough; Fields skips null members, so that
// name shows up when the whole text is null: "json: cannot unmarshal null into an object".
const char* TypeName(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

base::Error WrongType(const json& v, std::string_view key, std::string_view want) {
  return base::MakeError(
      fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", TypeName(v), key, want));
}

// Reads the members of one object by key. The first error sticks.
class Fields {
 public:
  // Keeps a reference, so the parsed object must outlive the reader.
  explicit Fields(const json& object) : object_(object) {}

  void Text(std::string_view key, std::string& out) { Read(key, [&](const json& v) { return ReadText(v, key, out); }); }
  void OptionalText(std::string_view key, std::optional<std::string>& out) {
    Read(key, [&](const json& v) {
      // Reads into a local first, so that a member of the wrong type leaves the optional unset
      // instead of holding an empty string.
      std::string s;
      auto st = ReadText(v, key, s);
      if (st) out = std::move(s);
      return st;
    });
  }
  void Integer(std::string_view key, std::int64_t& out) {
    Read(key, [&](const json& v) { return ReadInteger(v, key, out); });
  }
  void OptionalInteger(std::string_view key, std::optional<std::int64_t>& out) {
    Read(key, [&](const json& v) {
      std::int64_t n = 0;
      auto st = ReadInteger(v, key, n);
      if (st) out = n;
      return st;
    });
  }
  void Time(std::string_view key, base::ZonedTime& out) {
    Read(key, [&](const json& v) -> base::Status {
      if (!v.is_string()) return WrongType(v, key, "time");
      auto t = base::ParseRFC3339(v.get_ref<const std::string&>());
      if (!t) return base::MakeError(t.error());
      // The parsed zone is kept with the time, and FormatTime later prints the time in it.
      out = t.value();
      return {};
    });
  }
  base::Status Error() const { return error_; }

 private:
  template <class F>
  void Read(std::string_view key, F read) {
    // A good status converts to true, so this returns once an earlier read has failed. Later
    // members are then left unread and the first error is the one reported.
    if (!error_) return;
    const auto it = object_.find(key);
    // A missing member is treated like null: the field keeps its default and no error is set.
    if (it == object_.end() || it->is_null()) return;
    error_ = read(*it);
  }
  static base::Status ReadText(const json& v, std::string_view key, std::string& out) {
    if (!v.is_string()) return WrongType(v, key, "string");
    out = v.get<std::string>();
    return {};
  }
  static base::Status ReadInteger(const json& v, std::string_view key, std::int64_t& out) {
    // The parser stores non-negative integers as unsigned, so this range check must come before
    // the signed read: 9223372036854775808, one above INT64_MAX, would otherwise turn negative.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return base::MakeError(fmt::format("json: number out of range for field \"{}\"", key));
    }
    // Numbers with a fraction or exponent are stored as floating point and refused here, even 1.0.
    if (!v.is_number_integer()) return WrongType(v, key, "integer");
    out = v.get<std::int64_t>();
    return {};
  }

  const json& object_;
  base::Status error_;
};

base::Result<json> ParseObject(std::string_view text) {
  // The last argument turns exceptions off; malformed text gives a discarded value, tested next.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return base::MakeError("invalid JSON");
  if (!value.is_object()) return base::MakeError(fmt::format("json: cannot unmarshal {} into an object", TypeName(value)));
  return value;
}

}  // namespace

base::Result<TrustAnchorData> DecodeTrustAnchor(std::string_view text) {
  auto object = ParseObject(text);
  if (!object) return base::MakeError(object.error());
  TrustAnchorData a;
  Fields f(*object);
  // The reads need no checks in between because the reader remembers the first failure. An empty
  // object decodes without error into defaults; it is validateTrustAnchor that turns such a record
  // down.
  f.Text("id", a.ID);
  f.Integer("version", a.Version);
  f.Text("merkle_root_data", a.MerkleRootData);
  f.Text("public_key_data", a.PublicKeyData);
  f.Text("public_key_point", a.PublicKeyPoint);
  f.OptionalInteger("pkid", a.PKID);
  f.OptionalText("pk_type", a.PKType);
  f.Time("valid_from", a.ValidFrom);
  f.Time("valid_until", a.ValidUntil);
  f.Time("created_at", a.CreatedAt);
  f.Time("updated_at", a.UpdatedAt);
  // Must follow the last read, or a failure in a later member would go unnoticed and a half-filled
  // record would be returned.
  if (!f.Error()) return base::MakeError(f.Error().error());
  return a;
}

base::Result<TrustedTimeData> DecodeTrustedTime(std::string_view text) {
  auto object = ParseObject(text);
  if (!object) return base::MakeError(object.error());
  TrustedTimeData p;
  Fields f(*object);
  f.Text("id", p.ID);
  f.Integer("version", p.Version);
  f.Integer("accuracy_seconds", p.AccuracySeconds);
  f.Time("valid_from", p.ValidFrom);
  f.Time("valid_until", p.ValidUntil);
  f.Time("created_at", p.CreatedAt);
  f.Time("updated_at", p.UpdatedAt);
  if (!f.Error()) return base::MakeError(f.Error().error());
  return p;
}

std::string FormatTime(const base::ZonedTime& t) { return base::FormatLongTime(t.time, t.zone); }

namespace {

// The zero time lies before every reading of the clock.
bool After(base::WallTime now, const base::ZonedTime& t) { return t.time.IsZero() || now > t.time; }
// Together these make a missing valid_until count as expired and a missing valid_from as already
// begun. Both comparisons are strict, so a record is still accepted at the exact instant of its
// valid_until.
bool Before(base::WallTime now, const base::ZonedTime& t) { return !t.time.IsZero() && now < t.time; }

}  // namespace

base::Status validateTrustAnchor(const TrustAnchorData& a, base::WallTime now, const core::Logger& logger) {
  const auto root = base::DecodeHex(a.MerkleRootData);
  if (!root) return base::MakeError("invalid merkle_root_data hex: " + root.error());
  // 32 bytes are 64 hex digits in the record.
  if (root->size() != 32) return base::MakeError(fmt::format("merkle_root_data must be 32 bytes, got {}", root->size()));
  if (!a.PublicKeyData.empty()) {
    const auto key = base::DecodeHex(a.PublicKeyData);
    if (!key) return base::MakeError("invalid public_key_data hex: " + key.error());
    // An uncompressed point is one prefix byte and two coordinates: 1 + 2 * 32 = 65 for P-256 and
    // 1 + 2 * 66 = 133 for P-521.
    if (key->size() != 65 && key->size() != 133) {
      return base::MakeError(
          fmt::format("public_key_data must be 65 or 133 bytes (uncompressed ECDSA), got {}", key->size()));
    }
  }
  if (!a.PublicKeyPoint.empty()) {
    const auto point = base::DecodeHex(a.PublicKeyPoint);
    if (!point) return base::MakeError("invalid public_key_point hex: " + point.error());
    const std::size_t n = point->size();
    // A compressed point has one coordinate after its prefix: 1 + 32 = 33 or 1 + 66 = 67. The
    // length test also guarantees that the first byte, read next, exists.
    if (n != 33 && n != 67) {
      return base::MakeError(fmt::format("public_key_point must be 33 or 67 bytes (compressed ECDSA), got {}", n));
    }
    if ((*point)[0] != 0x02 && (*point)[0] != 0x03) {
      return base::MakeError(
          fmt::format("compressed public_key_point must start with 0x02 or 0x03, got 0x{:02x}", (*point)[0]));
    }
    // A point of the other curve's size would reach the receiver under
    // the wrong key type, cut or zero-padded into a different key.
    if (a.PKType) {
      // The curve is searched for as a substring. A pk_type of "ECDSA P-521" with a 33-byte point
      // sets p521 and is refused, as 33 is not 67. A pk_type that names neither curve puts no
      // limit on the size.
      const bool p256 = a.PKType->find("P-256") != std::string::npos;
      const bool p521 = !p256 && a.PKType->find("P-521") != std::string::npos;
      if ((p256 && n != 33) || (p521 && n != 67)) {
        return base::MakeError(fmt::format("public_key_point of {} bytes does not match pk_type {}", n,
                                           base::QuoteGo(*a.PKType)));
      }
    }
  }
  // Expiry is an error, while a start in the future is just logged and the anchor passes.
  if (After(now, a.ValidUntil)) return base::MakeError("trust anchor expired at " + FormatTime(a.ValidUntil));
  if (Before(now, a.ValidFrom)) logger.Debug("Trust anchor not yet valid (valid from " + FormatTime(a.ValidFrom) + ")");
  return {};
}

base::Status validateTrustedTime(const TrustedTimeData& p, base::WallTime now, const core::Logger& logger) {
  // The field is a 64-bit integer, but the accepted range is that of an unsigned 16-bit one; 65535
  // passes and 65536 does not.
  if (p.AccuracySeconds < 0 || p.AccuracySeconds > 65535) {
    return base::MakeError(fmt::format("accuracy_seconds must be in range [0, 65535], got {}", p.AccuracySeconds));
  }
  if (After(now, p.ValidUntil)) return base::MakeError("trusted time expired at " + FormatTime(p.ValidUntil));
  if (Before(now, p.ValidFrom)) {
    logger.Debug("Trusted time profile not yet valid (valid from " + FormatTime(p.ValidFrom) + ")");
  }
  return {};
}

}  // namespace velkarin::gnss::osnma
