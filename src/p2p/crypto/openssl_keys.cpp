#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "p2p/crypto/key_algorithms.h"

namespace velkarin::p2p::key_algorithms {
namespace {

// Keys outside these bounds are refused as the other peers refuse them; the
// upper one also bounds the work a peer's key can ask of us.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Pkey Ed25519Private(ByteView seed) {
  if (seed.size() != kEd25519Bytes) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

Pkey ParsePkix(KeyType type, ByteView der) {
  const unsigned char* p = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != der.data() + der.size()) return nullptr;
  if (type == KeyType::kRsa) {
    const int bits = EVP_PKEY_get_bits(key.get());
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || bits < kMinRsaBits || bits > kMaxRsaBits) return nullptr;
    return key;
  }
  if (type != KeyType::kEcdsa || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  char curve[32] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key.get(), curve, sizeof curve, &length) != 1) return nullptr;
  return std::string(curve) == SN_X9_62_prime256v1 ? std::move(key) : nullptr;
}

// One-shot verification; md is null for Ed25519, which hashes itself.
bool VerifyWith(EVP_PKEY* key, const EVP_MD* md, ByteView message, ByteView signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

base::Result<Bytes> RandomBytes(std::size_t count) {
  Bytes out(count);
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return base::MakeError("random source failed");
  return out;
}

base::Result<Bytes> Ed25519PublicOf(ByteView seed) {
  const Pkey key = Ed25519Private(seed);
  Bytes out(kEd25519Bytes);
  std::size_t size = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1) {
    return base::MakeError("invalid Ed25519 seed");
  }
  return out;
}

base::Result<Bytes> Ed25519Sign(ByteView seed, ByteView message) {
  const Pkey key = Ed25519Private(seed);
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes out(64);
  std::size_t size = out.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &size, message.data(), message.size()) != 1) {
    return base::MakeError("Ed25519 signing failed");
  }
  return out;
}

Pkey Ed25519Public(ByteView pub) {
  if (pub.size() != kEd25519Bytes) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
}

bool Ed25519ValidPublic(ByteView data) { return Ed25519Public(data) != nullptr; }

bool Ed25519Verify(ByteView pub, ByteView message, ByteView signature) {
  const Pkey key = Ed25519Public(pub);
  return key && VerifyWith(key.get(), nullptr, message, signature);
}

bool PkixValid(KeyType type, ByteView der) { return ParsePkix(type, der) != nullptr; }

bool PkixVerify(KeyType type, ByteView der, ByteView message, ByteView signature) {
  const Pkey key = ParsePkix(type, der);
  return key && VerifyWith(key.get(), EVP_sha256(), message, signature);
}

}  // namespace velkarin::p2p::key_algorithms
