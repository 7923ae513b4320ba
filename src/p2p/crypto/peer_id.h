#pragma once
// Peer IDs: the multihash of a peer's encoded public key, identity when the
// encoding is 42 bytes or less (so the key can be read back from the ID),
// else sha2-256; written as base58btc.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/codec/multihash.h"
#include "p2p/crypto/keys.h"

namespace velkarin::p2p {

class PeerId {
 public:
  static PeerId FromPublicKey(const PublicKey& key);
  // The multihash bytes; refused unless identity (of a key message) or
  // sha2-256.
  static base::Result<PeerId> FromBytes(ByteView bytes);
  static base::Result<PeerId> FromText(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string ToText() const;
  // The key inlined in an identity peer ID, if any.
  std::optional<PublicKey> InlinedKey() const;
  // Whether key is the key this ID names.
  bool Matches(const PublicKey& key) const;

  bool operator==(const PeerId&) const = default;
  // The order of the bytes. Written out: g++ 12 at -O2 reads the defaulted
  // vector comparison, inlined into a map's look-up, as a memcmp of
  // unbounded size and refuses it.
  std::strong_ordering operator<=>(const PeerId& other) const;

 private:
  explicit PeerId(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

}  // namespace velkarin::p2p
