/*
 * Gives mesh messages their header and signature, checks those of others, and sends messages over
 * streams. For an outgoing message the caller fills in the header from NewMessageData, signs the
 * message, stores the signature and then calls sendProtoMessage. For an incoming one
 * authenticateMessage rebuilds the unsigned encoding, ClaimedKey ties the enclosed public key to
 * the named node, and VerifySignature checks the signature against it. The methods keep no state
 * between calls.
 */
#include "mesh/node.h"

#include <secp256k1.h>

#include <utility>

#include <fmt/format.h>

#include "p2p/crypto/peer_id.h"

namespace velkarin::mesh {

namespace {

std::string ToText(const p2p::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Encoding fails only for a message beyond the library's size limit.
std::string EncodeError(const google::protobuf::MessageLite& message) {
  return "failed to encode " + message.GetTypeName();
}

// A signature that cannot be one of the key's type is an error of the
// check rather than a mismatch: for secp256k1, bytes that are not a DER
// signature.
base::Status CheckSignatureForm(const p2p::PublicKey& key, std::string_view signature) {
  if (key.type() != p2p::KeyType::kSecp256k1) return {};
  secp256k1_ecdsa_signature parsed;
  const auto bytes = p2p::ViewOf(signature);
  // Only whether the bytes parse matters here; the parsed signature is discarded, and Verify works
  // from the original bytes.
  if (secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &parsed, bytes.data(), bytes.size()) != 1) {
    return base::MakeError("malformed signature: not a DER ECDSA signature");
  }
  return {};
}

}  // namespace

Node::Node(p2p::Host& host, base::TimeBase& time, base::TimerService& timers)
    : host_(host), time_(time), timers_(timers) {}

tessarin::MessageData Node::NewMessageData(std::string id, bool gossip) const {
  tessarin::MessageData data;
  data.set_clientversion(std::string(kClientVersion));
  // The division drops the fraction, so 1,999,999,999 ns becomes 1 s.
  data.set_timestamp(time_.WallNow().UnixNanos() / base::kSecond.count());
  data.set_id(std::move(id));
  data.set_gossip(gossip);
  data.set_nodeid(host_.Id().ToText());
  // The host's own key is always at hand, so its encoding cannot fail.
  data.set_nodepubkey(ToText(host_.Key().public_key().Encode()));
  return data;
}

base::Result<std::string> Node::signProtoMessage(const google::protobuf::MessageLite& message) const {
  std::string bytes;
  // The signature covers the whole encoding, header included, so every other field must be final
  // before this call; a later change makes authentication fail.
  if (!message.SerializeToString(&bytes)) return base::MakeError(EncodeError(message));
  return signData(bytes);
}

base::Result<std::string> Node::signData(std::string_view data) const {
  auto signature = host_.Key().Sign(p2p::ViewOf(data));
  if (!signature.ok()) return base::MakeError(signature.error());
  return ToText(*signature);
}

bool Node::authenticateMessage(google::protobuf::MessageLite& message, tessarin::MessageData* data,
                               const std::optional<p2p::PeerId>& stream_peer) const {
  if (data == nullptr) return false;
  // Works only when data is the header inside message, since clearing the field must change what
  // is encoded next. The message is altered until the field is put back, so two tasks must not
  // share it during this call.
  std::string signature = std::move(*data->mutable_sign());
  data->clear_sign();
  std::string signed_bytes;
  const bool encoded = message.SerializeToString(&signed_bytes);
  // Put back before any of the returns below, so the caller gets its message unchanged whatever
  // the result. It is copied, not moved, because the verification still needs it.
  data->set_sign(signature);
  if (!encoded) {
    logger_.Error(fmt::format("failed to marshal message: {}", EncodeError(message)));
    return false;
  }
  const auto peer = p2p::PeerId::FromText(data->nodeid());
  if (!peer.ok()) {
    logger_.Error(fmt::format("Failed to decode velkarinNode id from base58: {}", peer.error()));
    return false;
  }
  const auto key = ClaimedKey(*peer, data->nodepubkey());
  if (!key) return false;
  // A message signed by A but arriving on a stream from B fails here, without a log line. Without
  // stream_peer only the signer is checked, not who delivered it.
  if (stream_peer && *stream_peer != *peer) return false;
  return VerifySignature(*key, signed_bytes, signature);
}

bool Node::verifyData(std::string_view data, std::string_view signature, const p2p::PeerId& peer,
                      std::string_view public_key) const {
  const auto key = ClaimedKey(peer, public_key);
  return key && VerifySignature(*key, data, signature);
}

std::optional<p2p::PublicKey> Node::ClaimedKey(const p2p::PeerId& peer, std::string_view public_key) const {
  auto key = p2p::PublicKey::Decode(p2p::ViewOf(public_key));
  if (!key.ok()) {
    logger_.Error(fmt::format("Failed to extract key from message key data: {}", key.error()));
    return std::nullopt;
  }
  // Deriving the ID of a decoded key cannot fail here, unlike where the
  // key's bytes are produced on demand.
  if (p2p::PeerId::FromPublicKey(*key) != peer) {
    logger_.Error(fmt::format("Node id and provided public key mismatch: {}", peer.ToText()));
    return std::nullopt;
  }
  return std::move(*key);
}

bool Node::VerifySignature(const p2p::PublicKey& key, std::string_view data, std::string_view signature) const {
  if (const auto form = CheckSignatureForm(key, signature); !form.ok()) {
    logger_.Error(fmt::format("Error authenticating data: {}", form.error()));
    return false;
  }
  // A well-formed signature that does not match gives false without a log line, unlike a malformed
  // one.
  return key.Verify(p2p::ViewOf(data), p2p::ViewOf(signature));
}

bool Node::sendProtoMessage(const p2p::PeerId& peer, const std::string& protocol,
                            const google::protobuf::MessageLite& message) const {
  std::string bytes;
  // Encoded before the timer and the stream exist, so a failure here has nothing to undo.
  if (!message.SerializeToString(&bytes)) {
    logger_.Error(EncodeError(message));
    return false;
  }
  // One stop source ends whichever step is running when the limit passes.
  std::stop_source limit;
  // The callback holds its own copy of the stop source, which shares the stop state with limit. It
  // thus reaches the tokens given out below, and stays valid if it runs after this method has
  // returned.
  const auto timer = timers_.Schedule(kSendLimit, [limit]() mutable { limit.request_stop(); });
  bool sent = false;
  if (auto stream = host_.NewStream(peer, protocol, limit.get_token()); !stream.ok()) {
    logger_.Error(stream.error());
  } else {
    sent = WriteAndClose(**stream, bytes, limit.get_token());
  }
  timers_.Cancel(timer);
  return sent;
}

bool Node::WriteAndClose(p2p::Stream& stream, const std::string& bytes, std::stop_token stop) const {
  if (const auto written = stream.Write(p2p::ViewOf(bytes), stop); !written.ok()) {
    logger_.Error(written.error());
    // The message is the stream's whole content, so a partly written one is reset rather than
    // closed as if it were complete.
    stream.Reset();
    return false;
  }
  stream.Close();
  return true;
}

}  // namespace velkarin::mesh
