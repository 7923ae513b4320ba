#pragma once
// The per-algorithm steps behind PublicKey and PrivateKey: libsecp256k1 for
// secp256k1, OpenSSL for the others.
#include "p2p/crypto/keys.h"

namespace velkarin::p2p::key_algorithms {

inline constexpr std::size_t kSecp256k1SecretBytes = 32;
inline constexpr std::size_t kEd25519Bytes = 32;

bool Secp256k1ValidSecret(ByteView secret);
bool Secp256k1ValidPublic(ByteView data);
Bytes Secp256k1PublicOf(ByteView secret);  // the secret must be valid
base::Result<Bytes> Secp256k1Sign(ByteView secret, ByteView message);
bool Secp256k1Verify(ByteView pub, ByteView message, ByteView signature);

base::Result<Bytes> Ed25519PublicOf(ByteView seed);
base::Result<Bytes> Ed25519Sign(ByteView seed, ByteView message);
bool Ed25519ValidPublic(ByteView data);
bool Ed25519Verify(ByteView pub, ByteView message, ByteView signature);

// RSA and ECDSA P-256 keys as PKIX DER; RSA of 2048 to 8192 bits.
bool PkixValid(KeyType type, ByteView der);
bool PkixVerify(KeyType type, ByteView der, ByteView message, ByteView signature);

base::Result<Bytes> RandomBytes(std::size_t count);

}  // namespace velkarin::p2p::key_algorithms
