#include "p2p/crypto/peer_id.h"

#include "p2p/codec/base58.h"

namespace velkarin::p2p {
namespace {

constexpr std::size_t kMaxInlinedKeyBytes = 42;

}  // namespace

PeerId PeerId::FromPublicKey(const PublicKey& key) {
  const Bytes encoded = key.Encode();
  const Multihash hash =
      encoded.size() <= kMaxInlinedKeyBytes ? IdentityMultihash(encoded) : Sha256Multihash(encoded);
  return PeerId(hash.Encode());
}

base::Result<PeerId> PeerId::FromBytes(ByteView bytes) {
  const auto hash = DecodeMultihash(bytes);
  if (!hash.ok()) return base::MakeError("invalid peer ID: " + hash.error());
  if (hash->code == kMultihashIdentity &&
      (hash->digest.size() > kMaxInlinedKeyBytes || !PublicKey::Decode(hash->digest).ok())) {
    return base::MakeError("invalid peer ID: identity multihash of no public key");
  }
  return PeerId(Bytes(bytes.begin(), bytes.end()));
}

base::Result<PeerId> PeerId::FromText(std::string_view text) {
  const auto bytes = DecodeBase58(text);
  if (!bytes.ok()) return base::MakeError("invalid peer ID: " + bytes.error());
  return FromBytes(*bytes);
}

std::string PeerId::ToText() const { return EncodeBase58(bytes_); }

std::optional<PublicKey> PeerId::InlinedKey() const {
  const auto hash = DecodeMultihash(bytes_);
  if (!hash.ok() || hash->code != kMultihashIdentity) return std::nullopt;
  auto key = PublicKey::Decode(hash->digest);
  if (!key.ok()) return std::nullopt;
  return std::move(*key);
}

bool PeerId::Matches(const PublicKey& key) const { return FromPublicKey(key) == *this; }

std::strong_ordering PeerId::operator<=>(const PeerId& other) const {
  // char_traits<char> compares as unsigned char: the order of the bytes.
  const std::string_view mine(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  const std::string_view theirs(reinterpret_cast<const char*>(other.bytes_.data()), other.bytes_.size());
  return mine.compare(theirs) <=> 0;
}

}  // namespace velkarin::p2p
