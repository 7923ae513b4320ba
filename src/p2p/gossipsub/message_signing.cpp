/*
 * Signs outgoing messages and checks incoming ones over the same bytes, which SignedBytes builds
 * for both sides. Signing attaches the key only where the signer's peer ID cannot yield it, and
 * SignerKey mirrors that choice when it looks for the key to verify with. VerifyMessage tests the
 * cheap field conditions first and the signature last.
 */
#include "p2p/gossipsub/message_signing.h"

#include <string_view>

namespace velkarin::p2p::gossipsub {
namespace {

constexpr std::string_view kSignaturePrefix = "libp2p-pubsub:";

// What the signature covers.
Bytes SignedBytes(const pb::Message& message) {
  // Works on a copy, so the caller's message keeps its fields. SignMessage sets the key after
  // signing, and the verifier still gets the same bytes because the key is cleared here.
  pb::Message unsigned_copy = message;
  unsigned_copy.clear_signature();
  unsigned_copy.clear_key();
  Bytes out(kSignaturePrefix.begin(), kSignaturePrefix.end());
  const std::string body = unsigned_copy.SerializeAsString();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Result<PublicKey> SignerKey(const pb::Message& message, const PeerId& author) {
  if (!message.has_key()) {
    auto inlined = author.InlinedKey();
    if (!inlined) return base::MakeError("message has no key and its author's peer ID holds none");
    return *inlined;
  }
  auto key = PublicKey::Decode(ViewOf(message.key()));
  if (!key.ok()) return base::MakeError("message key: " + key.error());
  // Without this match, a sender could name someone else in from and sign with a key of its own.
  if (!author.Matches(*key)) return base::MakeError("message key is not its author's");
  return key;
}

}  // namespace

std::string SeqnoBytes(std::uint64_t seqno) {
  std::string out(kSeqnoBytes, '\0');
  // The lowest byte goes last: 258 puts 2 in out[7] and 1 in out[6], and the rest stay zero.
  for (std::size_t i = 0; i < kSeqnoBytes; ++i) out[kSeqnoBytes - 1 - i] = static_cast<char>(seqno >> (8 * i));
  return out;
}

Bytes MessageIdOf(const pb::Message& message) {
  Bytes id(message.from().begin(), message.from().end());
  id.insert(id.end(), message.seqno().begin(), message.seqno().end());
  return id;
}

base::Status SignMessage(pb::Message& message, const PrivateKey& key) {
  // A key left from earlier would otherwise stay when the peer ID inlines the key.
  message.clear_key();
  auto signature = key.Sign(SignedBytes(message));
  if (!signature.ok()) return base::MakeError("signing message: " + signature.error());
  message.set_signature(signature->data(), signature->size());
  const PeerId signer = PeerId::FromPublicKey(key.public_key());
  if (!signer.InlinedKey()) {
    const Bytes encoded = key.public_key().Encode();
    message.set_key(encoded.data(), encoded.size());
  }
  return {};
}

base::Result<PeerId> VerifyMessage(const pb::Message& message) {
  if (!message.has_topic()) return base::MakeError("message has no topic");
  // The ID joins from and seqno without a separator; the fixed length keeps the boundary between
  // them unambiguous.
  if (message.seqno().size() != kSeqnoBytes) return base::MakeError("message seqno is not 8 bytes");
  if (!message.has_signature()) return base::MakeError("message is not signed");
  auto author = PeerId::FromBytes(ViewOf(message.from()));
  if (!author.ok()) return base::MakeError("message from: " + author.error());
  auto key = SignerKey(message, *author);
  if (!key.ok()) return base::MakeError(key.error());
  if (!key->Verify(SignedBytes(message), ViewOf(message.signature()))) {
    return base::MakeError("message signature does not verify");
  }
  return author;
}

}  // namespace velkarin::p2p::gossipsub
