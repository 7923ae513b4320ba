#include "p2p/noise/handshake.h"

#include <algorithm>
#include <array>
#include <string>

#include "p2p/noise/noise_payload.pb.h"
#include "p2p/noise/transport.h"

namespace velkarin::p2p {
namespace {

constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

Bytes StaticKeySignedText(const DhPublicKey& static_key) {
  // Sized first and filled: g++ 12 at -O2 takes the insert after the
  // prefix's copy for a write past a 24-byte object and refuses it.
  Bytes text(kStaticKeySignaturePrefix.size() + static_key.size());
  const auto key_at = std::copy(kStaticKeySignaturePrefix.begin(), kStaticKeySignaturePrefix.end(), text.begin());
  std::copy(static_key.begin(), static_key.end(), key_at);
  return text;
}

base::Status SendMessage(ByteStream& stream, HandshakeState& state, ByteView payload, std::stop_token stop) {
  const auto message = state.WriteMessage(payload);
  if (!message.ok()) return base::MakeError(message.error());
  return WriteNoiseFrame(stream, *message, stop);
}

base::Result<Bytes> ReceiveMessage(ByteStream& stream, HandshakeState& state, std::stop_token stop) {
  const auto frame = ReadNoiseFrame(stream, stop);
  if (!frame.ok()) return base::MakeError(frame.error());
  return state.ReadMessage(*frame);
}

// Reads the message that carries the peer's static key and its proof.
base::Result<PublicKey> ReceiveIdentity(ByteStream& stream, HandshakeState& state, std::stop_token stop) {
  const auto payload = ReceiveMessage(stream, state, stop);
  if (!payload.ok()) return base::MakeError(payload.error());
  return VerifyHandshakePayload(*payload, *state.remote_static());
}

// A handshake of one role with a static key of its own and the payload
// that proves it.
struct Prepared {
  HandshakeState state;
  Bytes payload;
};

base::Result<Prepared> Prepare(NoiseRole role, const PrivateKey& identity) {
  auto static_key = X25519KeyPair::Generate();
  if (!static_key.ok()) return base::MakeError(static_key.error());
  auto payload = MakeHandshakePayload(identity, static_key->public_key);
  if (!payload.ok()) return base::MakeError(payload.error());
  return Prepared{HandshakeState(role, {}, std::move(*static_key)), std::move(*payload)};
}

base::Result<SecureSession> Finish(const HandshakeState& state, PublicKey remote) {
  auto ciphers = state.Split();
  if (!ciphers.ok()) return base::MakeError(ciphers.error());
  PeerId peer = PeerId::FromPublicKey(remote);
  return SecureSession{std::move(remote), std::move(peer), std::move(ciphers->send), std::move(ciphers->receive)};
}

}  // namespace

base::Result<Bytes> MakeHandshakePayload(const PrivateKey& identity, const DhPublicKey& static_key) {
  const auto signature = identity.Sign(StaticKeySignedText(static_key));
  if (!signature.ok()) return base::MakeError(signature.error());
  pb::NoiseHandshakePayload message;
  const Bytes key = identity.public_key().Encode();
  message.set_identity_key(key.data(), key.size());
  message.set_identity_sig(signature->data(), signature->size());
  Bytes out(message.ByteSizeLong());
  message.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

base::Result<PublicKey> VerifyHandshakePayload(ByteView payload, const DhPublicKey& remote_static) {
  pb::NoiseHandshakePayload message;
  if (payload.size() > kMaxNoiseMessage || !message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return base::MakeError("malformed noise handshake payload");
  }
  if (!message.has_identity_key() || !message.has_identity_sig()) {
    return base::MakeError("noise handshake payload without the peer's identity");
  }
  auto key = PublicKey::Decode(ViewOf(message.identity_key()));
  if (!key.ok()) return base::MakeError("noise handshake identity key: " + key.error());
  if (!key->Verify(StaticKeySignedText(remote_static), ViewOf(message.identity_sig()))) {
    return base::MakeError("noise handshake signature does not verify");
  }
  return key;
}

base::Status WriteNoiseFrame(ByteStream& stream, ByteView message, std::stop_token stop) {
  if (message.size() > kMaxNoiseMessage) return base::MakeError("noise message too long");
  Bytes frame;
  frame.reserve(kNoiseFrameHeaderBytes + message.size());
  AppendNoiseFrameHeader(frame, message.size());
  frame.insert(frame.end(), message.begin(), message.end());
  return stream.Write(frame, stop);
}

base::Result<Bytes> ReadNoiseFrame(ByteStream& stream, std::stop_token stop) {
  std::array<std::uint8_t, kNoiseFrameHeaderBytes> header{};
  if (auto read = ReadExactly(stream, header, stop); !read.ok()) return base::MakeError(read.error());
  Bytes message((std::size_t{header[0]} << 8) | header[1]);
  if (auto read = ReadExactly(stream, message, stop); !read.ok()) return base::MakeError(read.error());
  return message;
}

base::Result<SecureSession> SecureOutbound(ByteStream& stream, const PrivateKey& identity,
                                           const std::optional<PeerId>& expected_remote, std::stop_token stop) {
  auto prepared = Prepare(NoiseRole::kInitiator, identity);
  if (!prepared.ok()) return base::MakeError(prepared.error());
  HandshakeState& state = prepared->state;
  if (auto sent = SendMessage(stream, state, {}, stop); !sent.ok()) return base::MakeError(sent.error());
  auto remote = ReceiveIdentity(stream, state, stop);
  if (!remote.ok()) return base::MakeError(remote.error());
  if (expected_remote && !expected_remote->Matches(*remote)) {
    return base::MakeError("noise handshake: expected peer " + expected_remote->ToText() + ", remote proved " +
                           PeerId::FromPublicKey(*remote).ToText());
  }
  if (auto sent = SendMessage(stream, state, prepared->payload, stop); !sent.ok()) {
    return base::MakeError(sent.error());
  }
  return Finish(state, std::move(*remote));
}

base::Result<SecureSession> SecureInbound(ByteStream& stream, const PrivateKey& identity, std::stop_token stop) {
  auto prepared = Prepare(NoiseRole::kResponder, identity);
  if (!prepared.ok()) return base::MakeError(prepared.error());
  HandshakeState& state = prepared->state;
  // The first message carries no payload worth reading: nothing in it is
  // secret or authenticated yet.
  if (auto first = ReceiveMessage(stream, state, stop); !first.ok()) return base::MakeError(first.error());
  if (auto sent = SendMessage(stream, state, prepared->payload, stop); !sent.ok()) {
    return base::MakeError(sent.error());
  }
  auto remote = ReceiveIdentity(stream, state, stop);
  if (!remote.ok()) return base::MakeError(remote.error());
  return Finish(state, std::move(*remote));
}

}  // namespace velkarin::p2p
