#pragma once
// Content identifiers of raw content as the DHT keys provider records by:
// CIDv1, the raw codec and a sha2-256 multihash. The text form is multibase
// base32 (lower case, no padding, prefix 'b'), as CIDs are usually written.
#include <string>
#include <string_view>

#include "p2p/codec/multihash.h"
#include "p2p/crypto/keys.h"

namespace velkarin::p2p {

class Cid {
 public:
  explicit Cid(Multihash hash) : hash_(std::move(hash)) {}
  // The CID of content, hashed with sha2-256.
  static Cid OfContent(ByteView content);
  static Cid OfText(std::string_view text);
  // Refused unless a CIDv1 of raw content.
  static base::Result<Cid> FromBytes(ByteView bytes);

  const Multihash& hash() const { return hash_; }
  Bytes ToBytes() const { return EncodeRawCid(hash_); }
  std::string ToText() const;

  bool operator==(const Cid&) const = default;

 private:
  Multihash hash_;
};

}  // namespace velkarin::p2p
