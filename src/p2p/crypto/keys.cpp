#include "p2p/crypto/keys.h"

#include <algorithm>
#include <string>

#include "p2p/crypto/key_algorithms.h"
#include "p2p/crypto/keys.pb.h"

namespace velkarin::p2p {
namespace algo = key_algorithms;
namespace {

// Key messages are a few bytes, RSA ones up to about a kilobyte; anything
// far beyond that is no key.
constexpr std::size_t kMaxKeyMessageBytes = 4096;

template <class Message>
Bytes EncodeKeyMessage(KeyType type, const Bytes& data) {
  Message message;
  message.set_type(static_cast<pb::KeyType>(type));
  message.set_data(data.data(), data.size());
  const std::string wire = message.SerializeAsString();
  return Bytes(wire.begin(), wire.end());
}

// Parsed in part and then checked, so that a message missing a field is
// refused without protobuf's own log line.
template <class Message>
base::Result<Message> DecodeKeyMessage(ByteView protobuf) {
  Message message;
  if (protobuf.size() > kMaxKeyMessageBytes ||
      !message.ParsePartialFromArray(protobuf.data(), static_cast<int>(protobuf.size())) ||
      !message.IsInitialized()) {
    return base::MakeError("malformed key message");
  }
  return message;
}

bool ValidPublic(KeyType type, ByteView data) {
  switch (type) {
    case KeyType::kSecp256k1:
      return algo::Secp256k1ValidPublic(data);
    case KeyType::kEd25519:
      return algo::Ed25519ValidPublic(data);
    case KeyType::kRsa:
    case KeyType::kEcdsa:
      return algo::PkixValid(type, data);
  }
  return false;
}

}  // namespace

base::Result<PublicKey> PublicKey::FromRaw(KeyType type, ByteView data) {
  if (!ValidPublic(type, data)) return base::MakeError("invalid public key");
  return PublicKey(type, Bytes(data.begin(), data.end()));
}

base::Result<PublicKey> PublicKey::Decode(ByteView protobuf) {
  auto message = DecodeKeyMessage<pb::PublicKey>(protobuf);
  if (!message.ok()) return base::MakeError(message.error());
  return FromRaw(static_cast<KeyType>(message->type()), ViewOf(message->data()));
}

Bytes PublicKey::Encode() const { return EncodeKeyMessage<pb::PublicKey>(type_, data_); }

bool PublicKey::Verify(ByteView message, ByteView signature) const {
  switch (type_) {
    case KeyType::kSecp256k1:
      return algo::Secp256k1Verify(data_, message, signature);
    case KeyType::kEd25519:
      return algo::Ed25519Verify(data_, message, signature);
    case KeyType::kRsa:
    case KeyType::kEcdsa:
      return algo::PkixVerify(type_, data_, message, signature);
  }
  return false;
}

base::Result<PrivateKey> PrivateKey::Generate(KeyType type) {
  for (;;) {
    const auto secret = algo::RandomBytes(32);
    if (!secret.ok()) return base::MakeError(secret.error());
    // About one secp256k1 secret in 2^128 is out of range; draw again.
    if (type == KeyType::kSecp256k1 && !algo::Secp256k1ValidSecret(*secret)) continue;
    return FromRaw(type, *secret);
  }
}

base::Result<PrivateKey> PrivateKey::FromRaw(KeyType type, ByteView data) {
  if (type == KeyType::kSecp256k1) {
    if (!algo::Secp256k1ValidSecret(data)) return base::MakeError("invalid secp256k1 private key");
    const Bytes secret(data.begin(), data.end());
    return PrivateKey(type, secret, PublicKey(type, algo::Secp256k1PublicOf(secret)));
  }
  if (type != KeyType::kEd25519) return base::MakeError("unsupported private key type");
  if (data.size() != algo::kEd25519Bytes && data.size() != 2 * algo::kEd25519Bytes) {
    return base::MakeError("invalid Ed25519 private key");
  }
  const auto seed = data.first(algo::kEd25519Bytes);
  auto pub = algo::Ed25519PublicOf(seed);
  if (!pub.ok()) return base::MakeError(pub.error());
  // A stored public half that is not the seed's own is a damaged key.
  if (data.size() == 2 * algo::kEd25519Bytes && !std::equal(pub->begin(), pub->end(), data.begin() + 32)) {
    return base::MakeError("Ed25519 private key does not match its public key");
  }
  Bytes stored(seed.begin(), seed.end());
  stored.insert(stored.end(), pub->begin(), pub->end());
  return PrivateKey(type, std::move(stored), PublicKey(type, std::move(*pub)));
}

base::Result<PrivateKey> PrivateKey::Decode(ByteView protobuf) {
  auto message = DecodeKeyMessage<pb::PrivateKey>(protobuf);
  if (!message.ok()) return base::MakeError(message.error());
  // Stored Ed25519 keys always carry their public half.
  if (message->type() == pb::Ed25519 && message->data().size() != 2 * algo::kEd25519Bytes) {
    return base::MakeError("invalid Ed25519 private key");
  }
  return FromRaw(static_cast<KeyType>(message->type()), ViewOf(message->data()));
}

Bytes PrivateKey::Encode() const { return EncodeKeyMessage<pb::PrivateKey>(type_, data_); }

base::Result<Bytes> PrivateKey::Sign(ByteView message) const {
  if (type_ == KeyType::kSecp256k1) return algo::Secp256k1Sign(data_, message);
  return algo::Ed25519Sign(ByteView(data_).first(algo::kEd25519Bytes), message);
}

}  // namespace velkarin::p2p
