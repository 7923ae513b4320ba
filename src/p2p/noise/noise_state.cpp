/*
 * Runs the three-message handshake for one role and turns its result into two transport ciphers.
 * Each message is a walk over its tokens followed by the payload; the tokens send or take keys and
 * mix key agreements into the SymmetricState. Both sides must make the same mixes in the same
 * order, because the running hash is the associated data of each encryption and any difference
 * makes the next tag fail. WriteMessage and ReadMessage alternate by role, and Split works only
 * after the third message.
 */
#include "p2p/noise/noise_state.h"

#include <algorithm>

#include "p2p/noise/noise_crypto.h"

namespace velkarin::p2p {

SymmetricState::SymmetricState(std::string_view protocol_name) {
  const ByteView name(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
  // kNoiseProtocolName is exactly 32 bytes, so it is copied as it is. A shorter name would keep
  // the zeros h_ starts with as padding, and a longer one is hashed.
  if (name.size() <= h_.size()) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = noise_crypto::Sha256(name);
  }
  chaining_key_ = SecretKey(h_);
}

void SymmetricState::MixKey(ByteView input_key_material) {
  auto [chaining_key, key] = noise_crypto::Hkdf(chaining_key_, input_key_material);
  chaining_key_ = chaining_key;
  // A new CipherState also restarts the counter at 0. In the second message the static key is
  // sealed at counter 0 under the ee key, then es brings a new key and the payload is again at
  // counter 0.
  cipher_ = CipherState(key);
}

void SymmetricState::MixHash(ByteView data) { h_ = noise_crypto::Sha256(h_, data); }

base::Status SymmetricState::EncryptAndHash(ByteView plaintext, Bytes& out) {
  // out may already hold earlier tokens, which are in the hash by now; only the bytes appended
  // from here on are mixed in.
  const std::size_t start = out.size();
  if (auto sealed = cipher_.EncryptWithAd(h_, plaintext, out); !sealed.ok()) return sealed;
  MixHash(ByteView(out).subspan(start));
  return {};
}

base::Status SymmetricState::DecryptAndHash(ByteView ciphertext, Bytes& out) {
  if (auto opened = cipher_.DecryptWithAd(h_, ciphertext, out); !opened.ok()) return opened;
  // Mixed in only after opening, since the sender used the hash from before this ciphertext as
  // associated data. Both sides hash the ciphertext, not the plaintext.
  MixHash(ciphertext);
  return {};
}

std::pair<CipherState, CipherState> SymmetricState::Split() const {
  const auto [first, second] = noise_crypto::Hkdf(chaining_key_, {});
  return {CipherState(first), CipherState(second)};
}

namespace {

constexpr std::size_t kXxMessages = 3;

}  // namespace

HandshakeState::HandshakeState(NoiseRole role, ByteView prologue, X25519KeyPair static_key,
                               std::optional<X25519KeyPair> ephemeral)
    : role_(role), symmetric_(kNoiseProtocolName), static_(std::move(static_key)), ephemeral_(std::move(ephemeral)) {
  // Mixed even when empty. If the two prologues differ, the hashes differ, and the initiator finds
  // out at the encrypted static key in the second message, the first tag of the handshake.
  symmetric_.MixHash(prologue);
}

// message must be below kXxMessages; CheckTurn makes sure of it before either caller gets here.
std::span<const HandshakeState::Token> HandshakeState::Pattern(std::size_t message) {
  static constexpr Token kFirst[] = {Token::kE};
  static constexpr Token kSecond[] = {Token::kE, Token::kEE, Token::kS, Token::kES};
  static constexpr Token kThird[] = {Token::kS, Token::kSE};
  static constexpr std::span<const Token> kXx[kXxMessages] = {kFirst, kSecond, kThird};
  return kXx[message];
}

// Messages count from 0: the initiator writes 0 and 2, the responder 1.
bool HandshakeState::writes(std::size_t message) const { return (message % 2 == 0) == (role_ == NoiseRole::kInitiator); }

bool HandshakeState::finished() const { return !failed_ && next_message_ == kXxMessages; }

// A call out of turn is refused without marking the handshake failed, because nothing has been
// mixed yet.
base::Status HandshakeState::CheckTurn(bool writing) const {
  if (failed_) return base::MakeError("noise handshake already failed");
  if (next_message_ == kXxMessages) return base::MakeError("noise handshake already finished");
  if (writes(next_message_) != writing) return base::MakeError("not this side's turn in the noise handshake");
  return {};
}

base::Error HandshakeState::Fail(const base::Status& status) {
  failed_ = true;
  return base::MakeError(status.error());
}

base::Result<Bytes> HandshakeState::WriteMessage(ByteView payload) {
  if (auto turn = CheckTurn(true); !turn.ok()) return base::MakeError(turn.error());
  Bytes out;
  for (const Token token : Pattern(next_message_)) {
    if (auto written = WriteToken(token, out); !written.ok()) return Fail(written);
  }
  if (auto sealed = symmetric_.EncryptAndHash(payload, out); !sealed.ok()) return Fail(sealed);
  // The cipher limits only the payload, not the tokens before it. In the second message 32 + 48
  // bytes come first and a 16-byte tag last, so the payload can have at most 65439 bytes.
  if (out.size() > kMaxNoiseMessage) return Fail(base::MakeError("noise handshake message too long"));
  ++next_message_;
  return out;
}

base::Result<Bytes> HandshakeState::ReadMessage(ByteView message) {
  if (auto turn = CheckTurn(false); !turn.ok()) return base::MakeError(turn.error());
  if (message.size() > kMaxNoiseMessage) return Fail(base::MakeError("noise handshake message too long"));
  // Each token cuts its bytes off the front of message, so what is left after the loop is the
  // payload.
  for (const Token token : Pattern(next_message_)) {
    if (auto read = ReadToken(token, message); !read.ok()) return Fail(read);
  }
  Bytes payload;
  if (auto opened = symmetric_.DecryptAndHash(message, payload); !opened.ok()) return Fail(opened);
  ++next_message_;
  return payload;
}

base::Status HandshakeState::WriteToken(Token token, Bytes& out) {
  if (token == Token::kE) {
    if (!ephemeral_) {
      auto made = X25519KeyPair::Generate();
      if (!made.ok()) return base::MakeError(made.error());
      ephemeral_ = std::move(*made);
    }
    out.insert(out.end(), ephemeral_->public_key.begin(), ephemeral_->public_key.end());
    // Sent in the clear, so the hash alone binds it to the handshake.
    symmetric_.MixHash(ephemeral_->public_key);
    return {};
  }
  if (token == Token::kS) return symmetric_.EncryptAndHash(static_.public_key, out);
  return MixDh(token);
}

base::Status HandshakeState::ReadToken(Token token, ByteView& message) {
  if (token != Token::kE && token != Token::kS) return MixDh(token);
  // A static key comes encrypted once there is a key; in this pattern
  // there always is by then.
  const std::size_t size = kNoiseKeyBytes + (token == Token::kS && symmetric_.HasKey() ? kNoiseTagBytes : 0);
  // Guards the first(size) and subspan(size) below: 32 bytes for an ephemeral key, 48 for an
  // encrypted static one.
  if (message.size() < size) return base::MakeError("noise handshake message too short");
  Bytes key;
  if (token == Token::kS) {
    if (auto opened = symmetric_.DecryptAndHash(message.first(size), key); !opened.ok()) return opened;
  } else {
    key.assign(message.begin(), message.begin() + kNoiseKeyBytes);
    symmetric_.MixHash(key);
  }
  // Set before the rest of the message is checked, so a remote static key being present does not
  // by itself mean that ReadMessage succeeded.
  DhPublicKey& slot = (token == Token::kS ? remote_static_ : remote_ephemeral_).emplace();
  std::copy(key.begin(), key.end(), slot.begin());
  message = message.subspan(size);
  return {};
}

// ee, es and se, the same whichever side writes the message: es pairs the
// initiator's ephemeral key with the responder's static one, se the
// initiator's static key with the responder's ephemeral one.
base::Status HandshakeState::MixDh(Token token) {
  const bool initiator = role_ == NoiseRole::kInitiator;
  // For es the initiator gets ours_ephemeral true and theirs_ephemeral false, the responder the
  // reverse, so both compute the same secret from opposite halves. For ee both flags are true on
  // either side.
  const bool ours_ephemeral = token == Token::kEE || (token == Token::kES) == initiator;
  const bool theirs_ephemeral = token == Token::kEE || (token == Token::kSE) == initiator;
  const X25519KeyPair* ours = ours_ephemeral ? (ephemeral_ ? &*ephemeral_ : nullptr) : &static_;
  const std::optional<DhPublicKey>& theirs = theirs_ephemeral ? remote_ephemeral_ : remote_static_;
  if (ours == nullptr || !theirs) return base::MakeError("noise handshake key missing");
  const auto shared = noise_crypto::Dh(ours->secret, *theirs);
  if (!shared.ok()) return base::MakeError(shared.error());
  symmetric_.MixKey(shared->bytes());
  return {};
}

base::Result<TransportCiphers> HandshakeState::Split() const {
  if (!finished()) return base::MakeError("noise handshake not finished");
  auto [initiator_send, responder_send] = symmetric_.Split();
  // The first cipher is the initiator's to send with, so the responder takes the pair swapped and
  // each side's send matches the other's receive.
  if (role_ == NoiseRole::kInitiator) return TransportCiphers{std::move(initiator_send), std::move(responder_send)};
  return TransportCiphers{std::move(responder_send), std::move(initiator_send)};
}

}  // namespace velkarin::p2p
