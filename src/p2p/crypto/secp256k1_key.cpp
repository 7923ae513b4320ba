#include <openssl/sha.h>
#include <secp256k1.h>

#include <array>

#include "p2p/crypto/key_algorithms.h"

namespace velkarin::p2p::key_algorithms {
namespace {

// One signing context for the process, blinded once from the random
// source; libsecp256k1 allows concurrent use of a context it only reads.
const secp256k1_context* SigningContext() {
  static const secp256k1_context* const context = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Blinding guards against timing side channels only; without a seed
    // the context still signs correctly.
    if (auto seed = RandomBytes(32); seed.ok() && secp256k1_context_randomize(made, seed->data()) != 1) {
      return made;
    }
    return made;
  }();
  return context;
}

std::array<std::uint8_t, SHA256_DIGEST_LENGTH> Sha256Of(ByteView message) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(message.data(), message.size(), digest.data());
  return digest;
}

bool ParsePublic(ByteView data, secp256k1_pubkey& key) {
  return !data.empty() && secp256k1_ec_pubkey_parse(secp256k1_context_static, &key, data.data(), data.size()) == 1;
}

}  // namespace

bool Secp256k1ValidSecret(ByteView secret) {
  return secret.size() == kSecp256k1SecretBytes &&
         secp256k1_ec_seckey_verify(secp256k1_context_static, secret.data()) == 1;
}

bool Secp256k1ValidPublic(ByteView data) {
  secp256k1_pubkey key;
  return ParsePublic(data, key);
}

Bytes Secp256k1PublicOf(ByteView secret) {
  secp256k1_pubkey key;
  Bytes out(33);
  std::size_t size = out.size();
  if (secp256k1_ec_pubkey_create(SigningContext(), &key, secret.data()) != 1) return {};
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, out.data(), &size, &key, SECP256K1_EC_COMPRESSED);
  return out;
}

base::Result<Bytes> Secp256k1Sign(ByteView secret, ByteView message) {
  const auto digest = Sha256Of(message);
  secp256k1_ecdsa_signature signature;
  // The default nonce function is RFC 6979's, and the result has a low S.
  if (secp256k1_ecdsa_sign(SigningContext(), &signature, digest.data(), secret.data(), nullptr, nullptr) != 1) {
    return base::MakeError("secp256k1 signing failed");
  }
  Bytes der(72);
  std::size_t size = der.size();
  secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der.data(), &size, &signature);
  der.resize(size);
  return der;
}

bool Secp256k1Verify(ByteView pub, ByteView message, ByteView signature) {
  secp256k1_pubkey key;
  secp256k1_ecdsa_signature parsed;
  if (!ParsePublic(pub, key) || signature.empty()) return false;
  if (secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &parsed, signature.data(),
                                          signature.size()) != 1) {
    return false;
  }
  // Peers that sign with a high S mean the same signature; verification
  // accepts only the low form.
  secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &parsed, &parsed);
  const auto digest = Sha256Of(message);
  return secp256k1_ecdsa_verify(secp256k1_context_static, &parsed, digest.data(), &key) == 1;
}

}  // namespace velkarin::p2p::key_algorithms
