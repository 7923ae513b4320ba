/*
 * Puts OpenSSL behind the key pairs, message ciphers and derivations that the handshake and the
 * data phase run on. A shared secret from Dh goes through Hkdf, and one of the two outputs keys a
 * CipherState, which holds the cipher context and the counter behind each nonce. With a key,
 * encryption and decryption both begin in Start, and the counter moves on only after a message
 * succeeds. The two ends must therefore process the same messages in the same order, or their
 * nonces part and tags stop verifying.
 */
#include "p2p/noise/noise_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

namespace velkarin::p2p {
namespace {

struct NoisePkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct NoisePkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using NoisePkey = std::unique_ptr<EVP_PKEY, NoisePkeyFree>;
using NoisePkeyCtx = std::unique_ptr<EVP_PKEY_CTX, NoisePkeyCtxFree>;

// Null when OpenSSL cannot make the key; FromPrivate and Dh both test for that before using it.
NoisePkey X25519Private(const SecretKey& secret) {
  return NoisePkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.bytes().data(), secret.bytes().size()));
}

// Joins the two inputs in one buffer for the one-shot HMAC call. That buffer can hold a shared
// secret or a derived key, so it is wiped like the output array.
SecretKey Hmac(const SecretKey& key, ByteView first, ByteView second = {}) {
  Bytes data(first.begin(), first.end());
  data.insert(data.end(), second.begin(), second.end());
  std::array<std::uint8_t, kNoiseKeyBytes> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.bytes().data(), static_cast<int>(key.bytes().size()), data.data(), data.size(), out.data(),
       &length);
  OPENSSL_cleanse(data.data(), data.size());
  SecretKey result(out);
  OPENSSL_cleanse(out.data(), out.size());
  return result;
}

// The nonce of message number n: four zero bytes, then n little-endian.
std::array<std::uint8_t, 12> NonceOf(std::uint64_t n) {
  // For n = 258 (0x0102), nonce[4] is 0x02, nonce[5] is 0x01 and the other ten bytes stay zero.
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

// Start refuses this value, so the last counter used is 2^64-2 and the increment after it cannot
// wrap to 0 and repeat a nonce under the same key.
constexpr std::uint64_t kReservedNonce = ~std::uint64_t{0};

}  // namespace

// The caller's own copy is not touched here, so whoever fills a plain array with a secret wipes it
// after this call.
SecretKey::SecretKey(std::span<const std::uint8_t, kNoiseKeyBytes> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// OPENSSL_cleanse rather than memset, which a compiler may drop for memory about to go out of use.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

base::Result<X25519KeyPair> X25519KeyPair::Generate() {
  std::array<std::uint8_t, kNoiseKeyBytes> secret{};
  if (RAND_priv_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    return base::MakeError("random source failed");
  }
  auto pair = FromPrivate(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return pair;
}

base::Result<X25519KeyPair> X25519KeyPair::FromPrivate(ByteView secret) {
  // Must come before first<kNoiseKeyBytes>(), which is undefined on a shorter span.
  if (secret.size() != kNoiseKeyBytes) return base::MakeError("an X25519 private key has 32 bytes");
  X25519KeyPair pair;
  pair.secret = SecretKey(secret.first<kNoiseKeyBytes>());
  const NoisePkey key = X25519Private(pair.secret);
  std::size_t size = pair.public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &size) != 1) {
    return base::MakeError("invalid X25519 private key");
  }
  return pair;
}

// Defined here because the header only forward-declares the context type and so needs no OpenSSL
// include.
void CipherContextFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// Loads the cipher and the key once, without a nonce. has_key_ stays true even if that fails, so a
// message then stops in Start instead of taking the unkeyed path.
CipherState::CipherState(const SecretKey& key) : has_key_(true) {
  ctx_.reset(EVP_CIPHER_CTX_new());
  if (ctx_ && EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, key.bytes().data(), nullptr, 1) != 1) {
    ctx_.reset();
  }
}

base::Status CipherState::Start(ByteView ad, int encrypt) {
  if (!ctx_) return base::MakeError("noise cipher unavailable");
  if (nonce_ == kReservedNonce) return base::MakeError("noise message counter exhausted");
  const auto nonce = NonceOf(nonce_);
  int length = 0;
  // Null cipher and key arguments keep those already loaded and replace only the nonce and
  // direction. The null output pointer marks the input as associated data, which has to go in
  // before any of the message.
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), encrypt) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(ctx_.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1)) {
    return base::MakeError("noise cipher failed");
  }
  return {};
}

base::Status CipherState::EncryptWithAd(ByteView ad, ByteView plaintext, Bytes& out) {
  const std::size_t tag = HasKey() ? kNoiseTagBytes : 0;
  // With a key the limit is 65535 - 16 = 65519 bytes of plaintext, without one 65535. plaintext
  // must not point into out, since growing out may move its storage.
  if (plaintext.size() > kMaxNoiseMessage - tag) return base::MakeError("noise message too long");
  if (!HasKey()) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  if (auto started = Start(ad, 1); !started.ok()) return started;
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kNoiseTagBytes);
  std::uint8_t* const body = out.data() + start;
  int length = 0;
  // An empty plaintext skips the update, as its data pointer may be null, and yields just the
  // 16-byte tag. The tag can be fetched only after the final call.
  const bool sealed =
      (plaintext.empty() ||
       EVP_CipherUpdate(ctx_.get(), body, &length, plaintext.data(), static_cast<int>(plaintext.size())) == 1) &&
      EVP_CipherFinal_ex(ctx_.get(), body + plaintext.size(), &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kNoiseTagBytes, body + plaintext.size()) == 1;
  if (!sealed) {
    out.resize(start);
    return base::MakeError("noise encryption failed");
  }
  // Reached only on success: a failed call leaves both out and the counter as they were.
  ++nonce_;
  return {};
}

base::Status CipherState::DecryptWithAd(ByteView ad, ByteView ciphertext, Bytes& out) {
  if (ciphertext.size() > kMaxNoiseMessage) return base::MakeError("noise message too long");
  if (!HasKey()) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is valid and opens to an empty
  // plaintext.
  if (ciphertext.size() < kNoiseTagBytes) return base::MakeError("noise message shorter than its tag");
  if (auto started = Start(ad, 0); !started.ok()) return started;
  const ByteView sealed = ciphertext.first(ciphertext.size() - kNoiseTagBytes);
  std::array<std::uint8_t, kNoiseTagBytes> tag{};
  // A copy, because the OpenSSL control call takes a non-const pointer and the input is read-only.
  std::copy(ciphertext.end() - kNoiseTagBytes, ciphertext.end(), tag.begin());
  const std::size_t start = out.size();
  out.resize(start + sealed.size());
  std::uint8_t* const body = out.data() + start;
  int length = 0;
  const bool opened =
      (sealed.empty() ||
       EVP_CipherUpdate(ctx_.get(), body, &length, sealed.data(), static_cast<int>(sealed.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kNoiseTagBytes, tag.data()) == 1 &&
      EVP_CipherFinal_ex(ctx_.get(), body + sealed.size(), &length) == 1;
  if (!opened) {
    // The update has already written plaintext into out before the final call checks the tag, so
    // unauthenticated bytes are wiped before out shrinks back.
    OPENSSL_cleanse(body, sealed.size());
    out.resize(start);
    return base::MakeError("noise message failed to authenticate");
  }
  ++nonce_;
  return {};
}

namespace noise_crypto {

// Hashing both pieces through one context equals hashing them joined, without a copy. The result
// is built in a local, so MixHash can pass its hash as input and assign the result back to it.
NoiseHash Sha256(ByteView first, ByteView second) {
  NoiseHash out{};
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int size = 0;
  // Only an allocation failure can stop these; the hash then reads as
  // zeros and no peer will agree with it.
  (void)(ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), first.data(), first.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), second.data(), second.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out.data(), &size) == 1);
  return out;
}

std::pair<SecretKey, SecretKey> Hkdf(const SecretKey& chaining_key, ByteView input_key_material) {
  // Extract, then expand: temp = HMAC(chaining_key, input), first = HMAC(temp, 0x01), second =
  // HMAC(temp, first then 0x02). An empty input is allowed and is what Split uses.
  const SecretKey temp = Hmac(chaining_key, input_key_material);
  const std::uint8_t one = 0x01;
  const std::uint8_t two = 0x02;
  SecretKey first = Hmac(temp, {&one, 1});
  SecretKey second = Hmac(temp, first.bytes(), {&two, 1});
  return {first, second};
}

base::Result<SecretKey> Dh(const SecretKey& secret, const DhPublicKey& remote) {
  const NoisePkey ours = X25519Private(secret);
  const NoisePkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()));
  const NoisePkeyCtx ctx(ours ? EVP_PKEY_CTX_new(ours.get(), nullptr) : nullptr);
  std::array<std::uint8_t, kNoiseKeyBytes> shared{};
  std::size_t size = shared.size();
  const bool agreed = ctx && theirs && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) == 1 &&
                      EVP_PKEY_derive(ctx.get(), shared.data(), &size) == 1 && size == shared.size();
  // Built before agreed is tested so that the raw array is wiped on success and failure alike.
  SecretKey result(shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!agreed) return base::MakeError("noise key agreement failed");
  return result;
}

}  // namespace noise_crypto
}  // namespace velkarin::p2p
