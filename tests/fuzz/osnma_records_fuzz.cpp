// Any bytes as a proxy answer: decoded as a trust anchor and as a trusted-
// time profile, and whatever decodes is validated. Errors are texts, never
// crashes; a valid anchor's root always decodes to 32 bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/hex.h"
#include "base/rfc3339.h"
#include "fuzz_input.h"
#include "gnss/osnma/messages.h"
#include "gnss/osnma/records.h"

VELKARIN_FUZZ_TARGET(osnma_records) {
  using namespace velkarin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const core::Logger logger("OSNMA/Fuzz");
  const auto now = base::WallTime::FromUnixNanos(1'750'000'000'000'000'000);
  (void)base::ParseRFC3339(text);
  if (auto anchor = gnss::osnma::DecodeTrustAnchor(text)) {
    if (gnss::osnma::validateTrustAnchor(*anchor, now, logger).ok()) {
      const auto root = base::DecodeHex(anchor->MerkleRootData);
      if (!root.ok() || root->size() != 32) std::abort();
      if (!gnss::osnma::MGAGalOSNMAMerkleRootPayload(*root, 0).ok()) std::abort();
      if (auto point = base::DecodeHex(anchor->PublicKeyPoint); point.ok() && !point->empty() && anchor->PKID) {
        const int type = gnss::osnma::derivePubKeyType(anchor->PKType, point->size());
        (void)gnss::osnma::MGAGalOSNMAPublicKeyPayload(*point, *anchor->PKID, type);
      }
    }
    (void)gnss::osnma::FormatTime(anchor->ValidUntil);
  }
  if (auto profile = gnss::osnma::DecodeTrustedTime(text)) {
    if (gnss::osnma::validateTrustedTime(*profile, now, logger).ok()) {
      if (!gnss::osnma::MGAINITimeUTCPayload(now, 18, profile->AccuracySeconds).ok()) std::abort();
    }
  }
  return 0;
}
