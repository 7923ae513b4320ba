#pragma once
// Node and peer keys as peers exchange them (a protobuf of the key type and
// the key's bytes). This node signs with secp256k1 or Ed25519; peers' keys
// of those types and of RSA and ECDSA P-256 can be verified.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkarin::p2p {

enum class KeyType { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text or of a protobuf bytes field, without a copy.
inline ByteView ViewOf(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

class PublicKey {
 public:
  // The key's bytes in its type's encoding: secp256k1 compressed (33
  // bytes; 65 uncompressed also read), Ed25519 raw (32), RSA and ECDSA as
  // PKIX SubjectPublicKeyInfo DER. Refused when they are no key of that type.
  static base::Result<PublicKey> FromRaw(KeyType type, ByteView data);
  static base::Result<PublicKey> Decode(ByteView protobuf);

  KeyType type() const { return type_; }
  const Bytes& raw() const { return data_; }
  Bytes Encode() const;

  // Whether signature is this key's signature of message. secp256k1
  // signatures with a high S are taken as their low-S equivalent.
  bool Verify(ByteView message, ByteView signature) const;

  bool operator==(const PublicKey&) const = default;

 private:
  friend class PrivateKey;
  PublicKey(KeyType type, Bytes data) : type_(type), data_(std::move(data)) {}
  KeyType type_;
  Bytes data_;
};

class PrivateKey {
 public:
  // A new key from the system's cryptographic random source; secp256k1 or
  // Ed25519.
  static base::Result<PrivateKey> Generate(KeyType type);
  // secp256k1: the 32-byte secret; Ed25519: the 32-byte seed and then the
  // 32-byte public key, or the seed alone.
  static base::Result<PrivateKey> FromRaw(KeyType type, ByteView data);
  // An Ed25519 key message must hold seed and public key.
  static base::Result<PrivateKey> Decode(ByteView protobuf);

  KeyType type() const { return type_; }
  Bytes Encode() const;
  const PublicKey& public_key() const { return public_; }

  // secp256k1: DER ECDSA over SHA-256, low S, RFC 6979 nonce; Ed25519: the
  // 64-byte signature.
  base::Result<Bytes> Sign(ByteView message) const;

 private:
  PrivateKey(KeyType type, Bytes data, PublicKey pub)
      : type_(type), data_(std::move(data)), public_(std::move(pub)) {}
  KeyType type_;
  Bytes data_;
  PublicKey public_;
};

}  // namespace velkarin::p2p
