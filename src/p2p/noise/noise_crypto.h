#pragma once
// The hash, key derivation and key agreement under the Noise objects, on
// OpenSSL.
#include "p2p/noise/noise_state.h"

namespace velkarin::p2p::noise_crypto {

// SHA-256 of first followed by second.
NoiseHash Sha256(ByteView first, ByteView second = {});
// The two outputs of HKDF with HMAC-SHA256, keyed by the chaining key.
std::pair<SecretKey, SecretKey> Hkdf(const SecretKey& chaining_key, ByteView input_key_material);
// X25519 of our secret and their public key. Fails on a public key of low
// order, whose result would be all zeros.
base::Result<SecretKey> Dh(const SecretKey& secret, const DhPublicKey& remote);

}  // namespace velkarin::p2p::noise_crypto
