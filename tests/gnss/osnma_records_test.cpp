/*
 * Pins down the rules for proxy records and receiver messages without a network or a receiver.
 * JSON text is decoded into anchor and trusted-time records, which validation then judges against
 * a fixed time; the message builders turn such values into exact payload bytes or a range error.
 * Decoding checks form and type, while validation checks sizes, ranges and expiry, so a record can
 * decode well and still be refused. The last tests cover the configuration defaults and how a
 * bridge decides on updates before it holds any record. Error texts are compared in full, so a
 * change of wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "gnss/osnma/config.h"
#include "gnss/osnma/messages.h"
#include "gnss/osnma/records.h"
#include "gnss/osnma/trust_bridge.h"
#include "support/log_capture.h"

namespace velkarin::gnss::osnma {
namespace {

using testing::LogCapture;

const base::WallTime kNow = base::WallTime::FromUnixNanos(1'750'000'000'000'000'000);  // 2025-06-15
// Two hex digits make a byte: 64 digits are the 32-byte root, and the points below have 2 + 64
// digits (33 bytes) and 2 + 132 digits (67 bytes), prefix byte included.
const std::string kRoot(64, 'a');
const std::string kPoint33 = "02" + std::string(64, 'b');
const std::string kPoint67 = "03" + std::string(132, 'c');
const core::Logger kLog("OSNMA/TrustBridge");

// Dereferences the parse result unchecked, so pass only well-formed RFC 3339 text.
base::ZonedTime At(const char* text) { return *base::ParseRFC3339(text); }

// Passes validation as it stands, so each test changes just what it is about. The key data, key
// type and start of validity stay unset, which shows that they are optional.
TrustAnchorData GoodAnchor() {
  TrustAnchorData a;
  a.Version = 3;
  a.MerkleRootData = kRoot;
  a.PublicKeyPoint = kPoint33;
  a.PKID = 7;
  a.ValidUntil = At("2030-01-01T00:00:00Z");
  return a;
}

TEST(TrustAnchorValidation, TableOfRules) {
  struct Case {
    const char* name;
    void (*change)(TrustAnchorData&);
    std::string error;  // empty: valid
  };
  // Each row changes a valid anchor to hit one rule. Lengths in the messages are decoded bytes, so
  // 62 hex digits report 31. The key type is compared with the point length only for the known
  // curve names; "brainpool" passes. An unset expiry is the zero time of year 1 and counts as
  // expired, and the expiry message keeps the offset of the record, here +02:00.
  const Case cases[] = {
      {"good", [](TrustAnchorData&) {}, ""},
      {"odd root", [](TrustAnchorData& a) { a.MerkleRootData = std::string(63, 'a'); },
       "invalid merkle_root_data hex: encoding/hex: odd length hex string"},
      {"31-byte root", [](TrustAnchorData& a) { a.MerkleRootData = std::string(62, 'A'); },
       "merkle_root_data must be 32 bytes, got 31"},
      {"bad key data", [](TrustAnchorData& a) { a.PublicKeyData = "0x"; },
       "invalid public_key_data hex: encoding/hex: invalid byte: U+0078 'x'"},
      {"64-byte key data", [](TrustAnchorData& a) { a.PublicKeyData = std::string(128, '0'); },
       "public_key_data must be 65 or 133 bytes (uncompressed ECDSA), got 64"},
      {"133-byte key data", [](TrustAnchorData& a) { a.PublicKeyData = std::string(266, '0'); }, ""},
      {"32-byte point", [](TrustAnchorData& a) { a.PublicKeyPoint = "02" + std::string(62, 'b'); },
       "public_key_point must be 33 or 67 bytes (compressed ECDSA), got 32"},
      {"04 point", [](TrustAnchorData& a) { a.PublicKeyPoint = "04" + std::string(64, 'b'); },
       "compressed public_key_point must start with 0x02 or 0x03, got 0x04"},
      {"P-256 with 67 bytes", [](TrustAnchorData& a) { a.PublicKeyPoint = kPoint67, a.PKType = "ECDSA P-256"; },
       "public_key_point of 67 bytes does not match pk_type \"ECDSA P-256\""},
      {"P-521 with 33 bytes", [](TrustAnchorData& a) { a.PKType = "ECDSA P-521"; },
       "public_key_point of 33 bytes does not match pk_type \"ECDSA P-521\""},
      {"P-521 with 67 bytes", [](TrustAnchorData& a) { a.PublicKeyPoint = kPoint67, a.PKType = "P-521"; }, ""},
      {"other type text", [](TrustAnchorData& a) { a.PKType = "brainpool"; }, ""},
      {"no valid_until", [](TrustAnchorData& a) { a.ValidUntil = {}; },
       "trust anchor expired at 0001-01-01 00:00:00 +0000 UTC"},
      {"expired", [](TrustAnchorData& a) { a.ValidUntil = At("2025-06-01T12:00:00.5+02:00"); },
       "trust anchor expired at 2025-06-01 12:00:00.5 +0200 +0200"},
  };
  for (const auto& c : cases) {
    // A fresh anchor for each row keeps one change from leaking into the next.
    TrustAnchorData a = GoodAnchor();
    c.change(a);
    const auto st = validateTrustAnchor(a, kNow, kLog);
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error) << c.name;
  }
}

TEST(TrustAnchorValidation, NotYetValidIsOnlyADebugLine) {
  LogCapture logs;
  TrustAnchorData a = GoodAnchor();
  a.ValidFrom = At("2026-01-01T00:00:00Z");
  EXPECT_TRUE(validateTrustAnchor(a, kNow, kLog).ok());
  // Comparing the whole list also proves that no other debug line was written.
  EXPECT_EQ(logs.At(core::LogLevel::kDebug),
            std::vector<std::string>{"Trust anchor not yet valid (valid from 2026-01-01 00:00:00 +0000 UTC)"});
}

TEST(TrustedTimeValidation, AccuracyRangeAndExpiry) {
  LogCapture logs;
  // Takes both ends of the range and the nearest value outside each: 0 and 65535 pass, -1 and
  // 65536 fail.
  for (std::int64_t accuracy : {-1, 0, 65535, 65536}) {
    TrustedTimeData p;
    p.AccuracySeconds = accuracy;
    p.ValidUntil = At("2030-01-01T00:00:00Z");
    const auto st = validateTrustedTime(p, kNow, kLog);
    if (accuracy == 0 || accuracy == 65535) {
      EXPECT_TRUE(st.ok()) << accuracy;
    } else {
      EXPECT_EQ(st.error(), "accuracy_seconds must be in range [0, 65535], got " + std::to_string(accuracy));
    }
  }
  // A default record gets past the accuracy check and fails on its unset expiry, so a missing
  // valid_until is never read as unlimited.
  TrustedTimeData p;
  EXPECT_EQ(validateTrustedTime(p, kNow, kLog).error(), "trusted time expired at 0001-01-01 00:00:00 +0000 UTC");
  p.ValidUntil = At("2030-01-01T00:00:00Z");
  p.ValidFrom = At("2029-01-01T00:00:00Z");
  EXPECT_TRUE(validateTrustedTime(p, kNow, kLog).ok());
  EXPECT_TRUE(logs.Has("Trusted time profile not yet valid (valid from 2029-01-01 00:00:00 +0000 UTC)"));
}

TEST(ProxyRecords, DecodeByKeyWithOptionalAndUnknownMembers) {
  // Covers the lenient side of decoding: a null pkid becomes an empty optional, a null created_at
  // leaves the zero time, and the unknown member "extra" is ignored.
  auto a = DecodeTrustAnchor(R"({"id":"a1","version":3,"merkle_root_data":"ab","public_key_point":"02",
      "pkid":null,"pk_type":"P-256","valid_from":"2025-01-01T00:00:00Z","valid_until":"2030-01-01T00:00:00+01:00",
      "created_at":null,"extra":{"x":[1,2]}})");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->ID, "a1");
  EXPECT_EQ(a->Version, 3);
  EXPECT_FALSE(a->PKID.has_value());
  EXPECT_EQ(a->PKType, std::optional<std::string>("P-256"));
  EXPECT_EQ(FormatTime(a->ValidUntil), "2030-01-01 00:00:00 +0100 +0100");
  EXPECT_TRUE(a->CreatedAt.time.IsZero());

  auto b = DecodeTrustAnchor(R"({"version":1,"pkid":0})");
  ASSERT_TRUE(b.ok());
  // Zero is a real key id and must stay distinct from an absent one, hence the optional.
  EXPECT_EQ(b->PKID, std::optional<std::int64_t>(0));
  EXPECT_TRUE(b->ValidUntil.time.IsZero());

  // Wrong types, a fraction, an unparsable date, a top-level array and plain text are all refused.
  // The last number is 2^64 - 1, beyond a signed 64-bit integer, and must fail rather than wrap to
  // -1.
  for (const char* bad : {R"({"version":"3"})", R"({"version":3.5})", R"({"pkid":true})",
                          R"({"merkle_root_data":7})", R"({"valid_until":"tomorrow"})", R"({"valid_from":1})",
                          R"([1])", "not json", R"({"version":18446744073709551615})"}) {
    EXPECT_FALSE(DecodeTrustAnchor(bad).ok()) << bad;
  }
  EXPECT_EQ(DecodeTrustAnchor(R"({"version":"3"})").error(),
            "json: cannot unmarshal string into field \"version\" of type integer");

  auto t = DecodeTrustedTime(R"({"id":"t","version":2,"accuracy_seconds":-1})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->AccuracySeconds, -1);  // a range error of validation, not of decoding
  EXPECT_FALSE(DecodeTrustedTime(R"({"accuracy_seconds":"1"})").ok());
}

TEST(OsnmaMessages, BuilderRangeErrors) {
  const ubx::Bytes root(32, 0xAA);
  EXPECT_EQ(MGAGalOSNMAMerkleRootPayload(ubx::Bytes(31), 0).error(), "merkle root must be 32 bytes, got 31");
  EXPECT_EQ(MGAGalOSNMAMerkleRootPayload(root, 2).error(), "applicability must be 0 (current) or 1 (future), got 2");
  ubx::Bytes point(33, 0x11);
  point[0] = 0x02;
  // All 32 bytes are 2, so the prefix is valid and only the length can be at fault.
  EXPECT_EQ(MGAGalOSNMAPublicKeyPayload(ubx::Bytes(32, 2), 1, 1).error(),
            "compressed public key point must be 33 or 67 bytes, got 32");
  ubx::Bytes p04 = point;
  p04[0] = 0x04;
  EXPECT_EQ(MGAGalOSNMAPublicKeyPayload(p04, 1, 1).error(), "compressed point must start with 0x02 or 0x03, got 0x04");
  // 16 is the first value that needs a fifth bit; letting it through would spill into the key
  // type, which shares the same byte.
  EXPECT_EQ(MGAGalOSNMAPublicKeyPayload(point, 16, 1).error(), "PKID must be 0-15 (4 bits), got 16");
  EXPECT_EQ(MGAGalOSNMAPublicKeyPayload(point, -1, 1).error(), "PKID must be 0-15 (4 bits), got -1");
  EXPECT_EQ(MGAGalOSNMAPublicKeyPayload(point, 1, 2).error(), "pubKeyType must be 1 (P-256) or 3 (P-521), got 2");
  // One second before 1999 begins is too early, and the time used below, 2100-01-01 00:00:00 UTC,
  // is too late.
  EXPECT_EQ(MGAINITimeUTCPayload(base::WallTime::FromUnixNanos(915'148'799'000'000'000), 18, 2).error(),
            "time out of range: 1998-12-31 23:59:59 +0000 UTC");
  EXPECT_FALSE(MGAINITimeUTCPayload(base::WallTime::FromUnixNanos(4'102'444'800'000'000'000), 18, 2).ok());
}

TEST(OsnmaMessages, PayloadLayouts) {
  // The time is 2025-03-04 05:06:07 UTC plus 123,456,789 ns. Multi-byte fields go low byte first:
  // year 2025 = 0x07E9 gives E9 07, the nanoseconds 0x075BCD15 give 15 CD 5B 07, and accuracy 300
  // = 0x012C gives 2C 01. The argument 18 lands in byte 3.
  const auto time = MGAINITimeUTCPayload(base::WallTime::FromUnixNanos(1'741'064'767'123'456'789), 18, 300);
  EXPECT_EQ(*time, (ubx::Bytes{0x10, 0, 0, 18, 0xE9, 0x07, 3, 4, 5, 6, 7, 1, 0x15, 0xCD, 0x5B, 0x07, 0x2C, 0x01, 0, 0,
                               0, 0, 0, 0}));
  const auto root = MGAGalOSNMAMerkleRootPayload(ubx::Bytes(32, 0xAA), 1);
  // Four header bytes and the 32-byte root make 36; byte 2 carries the applicability argument.
  ASSERT_EQ(root->size(), 36u);
  EXPECT_EQ((*root)[0], 0x08);
  EXPECT_EQ((*root)[2], 1);
  ubx::Bytes point(67, 0x11);
  point[0] = 0x03;
  const auto key = MGAGalOSNMAPublicKeyPayload(point, 9, 3);
  // Four header bytes, the 67-byte point and one zero byte at the end make 72. Byte 2 packs the
  // key type into the high four bits and the key id into the low four, so type 3 with id 9 gives
  // 0x39.
  ASSERT_EQ(key->size(), 72u);
  EXPECT_EQ((*key)[0], 0x07);
  EXPECT_EQ((*key)[2], 0x39);
  EXPECT_EQ((*key)[4], 0x03);
  EXPECT_EQ((*key)[71], 0x00);
  // The last four bytes are the configuration key 0x10350005, low byte first.
  EXPECT_EQ(CfgValGetGalUseOsnmaPayload(), (ubx::Bytes{0, 0, 0, 0, 0x05, 0x00, 0x35, 0x10}));
}

// A recognized type text wins over the point length: P-521 with 33 bytes still gives 3, and P-256
// with 67 bytes gives 1. Without a text, or with an unknown one, the length decides, 67 bytes
// giving 3 and 33 giving 1.
TEST(OsnmaMessages, DerivePubKeyType) {
  EXPECT_EQ(derivePubKeyType(std::string("ECDSA P-521"), 33), 3);
  EXPECT_EQ(derivePubKeyType(std::string("P-256"), 67), 1);
  EXPECT_EQ(derivePubKeyType(std::nullopt, 67), 3);
  EXPECT_EQ(derivePubKeyType(std::nullopt, 33), 1);
  EXPECT_EQ(derivePubKeyType(std::string("other"), 67), 3);
}

TEST(OsnmaConfig, DefaultsAndWhatTheApplicationSets) {
  core::Config app;
  // An application configuration left untouched must yield a complete set of defaults, with OSNMA
  // switched off.
  const Config d = extractOSNMAConfig(app);
  EXPECT_EQ(d.ProxyURL, "http://localhost:8080");
  EXPECT_EQ(d.RetryAttempts, 3);
  EXPECT_EQ(d.PollInterval, 24 * base::kHour);
  EXPECT_EQ(d.TrustedTimeInjectInterval, 6 * base::kHour);
  EXPECT_EQ(d.TimeTrustedPollInterval, base::kSecond);
  EXPECT_EQ(d.HTTPTimeout, 30 * base::kSecond);
  EXPECT_EQ(d.RetryDelay, 5 * base::kMinute);
  EXPECT_FALSE(d.Enabled);
  app.clock_sync.trust_bridge.proxy_url = "https://proxy.example:9443/base";
  app.clock_sync.trust_bridge.retry_attempts = 5;
  app.clock_sync.trust_bridge.osnma_enabled = true;
  const Config c = extractOSNMAConfig(app);
  EXPECT_EQ(c.ProxyURL, "https://proxy.example:9443/base");
  EXPECT_EQ(c.RetryAttempts, 5);
  EXPECT_TRUE(c.Enabled);
}

TEST(TrustBridgeRules, UpdateDecisionsWithoutCurrentRecords) {
  Config config = DefaultConfig();
  config.ProxyURL = "";
  EXPECT_EQ(NewTrustBridge(config, kLog).error(), "proxy_url is required");
  config.ProxyURL = "http://127.0.0.1:1";
  auto bridge = *NewTrustBridge(config, kLog);
  EXPECT_FALSE(bridge->shouldUpdate(std::nullopt));
  EXPECT_TRUE(bridge->shouldUpdate(GoodAnchor()));
  EXPECT_FALSE(bridge->shouldUpdateTrustedTime(std::nullopt));
  // An empty record is enough for an update, because the decision looks at whether a record is
  // there and leaves its validity to validation.
  EXPECT_TRUE(bridge->shouldUpdateTrustedTime(TrustedTimeData{}));
  // Forcing makes trusted time update even when the proxy offered none, but an anchor update still
  // needs a record to work from.
  config.ForceUpdate = true;
  auto forced = *NewTrustBridge(config, kLog);
  EXPECT_TRUE(forced->shouldUpdateTrustedTime(std::nullopt));
  EXPECT_FALSE(forced->shouldUpdate(std::nullopt));
  // Start() refuses to run before a device is set; Stop() then succeeds anyway, and does so again
  // when repeated.
  EXPECT_EQ(bridge->Start(Context{}).error(), "GNSS device not set");
  EXPECT_TRUE(bridge->Stop().ok());
  EXPECT_TRUE(bridge->Stop().ok());
}

}  // namespace
}  // namespace velkarin::gnss::osnma
