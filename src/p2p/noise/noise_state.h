#pragma once
// The Noise handshake of the secure channel, Noise_XX_25519_ChaChaPoly_SHA256:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// built from the three objects of the Noise framework: a CipherState (a key
// and a message counter), a SymmetricState (the chaining key and handshake
// hash that every token mixes into) and the HandshakeState that walks the
// pattern for one role.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "p2p/crypto/keys.h"

struct evp_cipher_ctx_st;

namespace velkarin::p2p {

inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// Every Noise message, handshake or transport, fits in 65535 bytes.
inline constexpr std::size_t kMaxNoiseMessage = 65535;
inline constexpr std::size_t kNoiseTagBytes = 16;
inline constexpr std::size_t kNoiseKeyBytes = 32;

using NoiseHash = std::array<std::uint8_t, 32>;
using DhPublicKey = std::array<std::uint8_t, kNoiseKeyBytes>;

// A 32-byte secret (a private key, a cipher key, a chaining key), wiped
// when it goes.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, kNoiseKeyBytes> bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  const std::array<std::uint8_t, kNoiseKeyBytes>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kNoiseKeyBytes> bytes_{};
};

struct X25519KeyPair {
  // A new pair from the system's cryptographic random source.
  static base::Result<X25519KeyPair> Generate();
  // The pair of a 32-byte private key.
  static base::Result<X25519KeyPair> FromPrivate(ByteView secret);

  SecretKey secret;
  DhPublicKey public_key{};
};

struct CipherContextFree {
  void operator()(evp_cipher_ctx_st* ctx) const;
};

// ChaCha20-Poly1305 under one key; the nonce is 4 zero bytes and the
// message counter as 64 bits little-endian. Without a key, messages pass
// in the clear, as the handshake's first tokens want.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const SecretKey& key);

  bool HasKey() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }
  void SetNonce(std::uint64_t nonce) { nonce_ = nonce; }

  // Appends the ciphertext of plaintext and its tag to out. Fails, taking
  // nothing, when the message would exceed kMaxNoiseMessage or the counter
  // has reached 2^64-1, which is never used.
  base::Status EncryptWithAd(ByteView ad, ByteView plaintext, Bytes& out);
  // Appends the plaintext to out. Fails, appending nothing and keeping the
  // counter, when the tag does not verify.
  base::Status DecryptWithAd(ByteView ad, ByteView ciphertext, Bytes& out);

 private:
  // Sets the nonce of the next message and the associated data.
  base::Status Start(ByteView ad, int encrypt);

  bool has_key_ = false;
  // Holds the key; absent with a key only when OpenSSL could not make it,
  // and then every message fails rather than pass in the clear.
  std::unique_ptr<evp_cipher_ctx_st, CipherContextFree> ctx_;
  std::uint64_t nonce_ = 0;
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);

  void MixKey(ByteView input_key_material);
  void MixHash(ByteView data);
  // Encrypts under the current key (in the clear before the first MixKey)
  // and mixes the ciphertext into the hash.
  base::Status EncryptAndHash(ByteView plaintext, Bytes& out);
  base::Status DecryptAndHash(ByteView ciphertext, Bytes& out);
  bool HasKey() const { return cipher_.HasKey(); }
  const NoiseHash& handshake_hash() const { return h_; }
  // The initiator's sending cipher, then the responder's.
  std::pair<CipherState, CipherState> Split() const;

 private:
  SecretKey chaining_key_;
  NoiseHash h_{};
  CipherState cipher_;
};

enum class NoiseRole { kInitiator, kResponder };

// The ciphers of one side once the handshake is done.
struct TransportCiphers {
  CipherState send;
  CipherState receive;
};

class HandshakeState {
 public:
  // The ephemeral key is made when the first message needs it; a test
  // passes its own to reproduce a known handshake.
  HandshakeState(NoiseRole role, ByteView prologue, X25519KeyPair static_key,
                 std::optional<X25519KeyPair> ephemeral = std::nullopt);

  // The next message of the pattern, carrying payload. Fails when it is the
  // other side's turn, after the handshake, or after any failure.
  base::Result<Bytes> WriteMessage(ByteView payload);
  // Takes the other side's next message and gives its payload.
  base::Result<Bytes> ReadMessage(ByteView message);

  bool finished() const;
  // The peer's static key, once its message carrying it has been read.
  const std::optional<DhPublicKey>& remote_static() const { return remote_static_; }
  const NoiseHash& handshake_hash() const { return symmetric_.handshake_hash(); }
  // This side's ciphers; only once finished.
  base::Result<TransportCiphers> Split() const;

 private:
  enum class Token { kE, kS, kEE, kES, kSE };
  static std::span<const Token> Pattern(std::size_t message);
  base::Status WriteToken(Token token, Bytes& out);
  base::Status ReadToken(Token token, ByteView& message);
  base::Status MixDh(Token token);
  base::Status CheckTurn(bool writing) const;
  bool writes(std::size_t message) const;
  // Marks the handshake failed: a half-mixed state must not go on.
  base::Error Fail(const base::Status& status);

  NoiseRole role_;
  SymmetricState symmetric_;
  X25519KeyPair static_;
  std::optional<X25519KeyPair> ephemeral_;
  std::optional<DhPublicKey> remote_static_;
  std::optional<DhPublicKey> remote_ephemeral_;
  std::size_t next_message_ = 0;
  bool failed_ = false;
};

}  // namespace velkarin::p2p
