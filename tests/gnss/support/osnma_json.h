/*
 * Builds the proxy's two JSON answers from a few parameters; the version also forms the id, so a
 * new version yields a new id.
 */
#pragma once
// Proxy answers for the bridge tests.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velkarin::gnss::testing {

// 64 hex digits make 32 bytes of 0xAA, the filling that MerkleRoot() in the bridge rig expects.
inline const std::string kRootHex = std::string(64, 'a');
// The byte 02, then 32 bytes of 0xBB, as in PublicKey() there.
inline const std::string kPointHex = "02" + std::string(64, 'b');

inline std::string AnchorJson(std::int64_t version, std::optional<int> pkid = 7,
                              const std::string& valid_until = "2099-01-01T00:00:00Z") {
  // Without a pkid the member goes together with its comma, so the JSON stays valid.
  std::string pk = pkid ? fmt::format(R"("pkid":{},)", *pkid) : "";
  return fmt::format(R"({{"id":"anchor-{0}","version":{0},"merkle_root_data":"{1}","public_key_point":"{2}",{3})"
                     R"("pk_type":"ECDSA P-256","valid_from":"2020-01-01T00:00:00Z","valid_until":"{4}"}})",
                     version, kRootHex, kPointHex, pk, valid_until);
}

inline std::string TrustedTimeJson(std::int64_t version, std::int64_t accuracy) {
  return fmt::format(R"({{"id":"time-{0}","version":{0},"accuracy_seconds":{1},)"
                     R"("valid_from":"2020-01-01T00:00:00Z","valid_until":"2099-01-01T00:00:00Z"}})",
                     version, accuracy);
}

}  // namespace velkarin::gnss::testing
