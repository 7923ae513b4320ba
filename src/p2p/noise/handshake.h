#pragma once
// The secure channel's handshake over a fresh connection. Each side makes
// a Noise static key for the connection and proves it with its identity
// key: the responder in the second message, the initiator in the third,
// each payload holding the identity key and its signature of
// "noise-libp2p-static-key:" and the static key. Every handshake message
// is framed as a 2-byte big-endian length and the message.
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/noise/noise_state.h"
#include "p2p/stream/byte_stream.h"

namespace velkarin::p2p {

inline constexpr std::string_view kNoiseProtocolId = "/noise";

// A finished handshake: who the other side proved to be, and the ciphers
// of the connection from here on.
struct SecureSession {
  PublicKey remote_key;
  PeerId remote_peer;
  CipherState send;
  CipherState receive;
};

// The dialler's side. With expected_remote, a peer proving another ID
// fails the handshake before this side has shown its own identity.
base::Result<SecureSession> SecureOutbound(ByteStream& stream, const PrivateKey& identity,
                                           const std::optional<PeerId>& expected_remote, std::stop_token stop);
// The listener's side.
base::Result<SecureSession> SecureInbound(ByteStream& stream, const PrivateKey& identity, std::stop_token stop);

// The payload that proves static_key on behalf of identity.
base::Result<Bytes> MakeHandshakePayload(const PrivateKey& identity, const DhPublicKey& static_key);
// The identity key of a peer's payload, once its signature of the static
// key the peer showed verifies.
base::Result<PublicKey> VerifyHandshakePayload(ByteView payload, const DhPublicKey& remote_static);

// One framed message each way, for the handshake and for whoever speaks the
// other side of it. A read fails when the stream ends inside a frame.
base::Status WriteNoiseFrame(ByteStream& stream, ByteView message, std::stop_token stop);
base::Result<Bytes> ReadNoiseFrame(ByteStream& stream, std::stop_token stop);

}  // namespace velkarin::p2p
