/*
 * Carries what a peer says about itself between IdentifyInfo, its protobuf form and the peer
 * store. Sending encodes one length-prefixed message and ends the write side; receiving reads to
 * the end of the stream, merges the messages found and converts the result. Applying is a separate
 * step that checks the claims against the peer ID the caller supplies, so decoded info should not
 * reach the store by another way.
 */
#include "p2p/identify/identify.h"

#include <algorithm>

#include "framework/agent_meta.h"
#include "p2p/codec/varint.h"
#include "p2p/identify/identify.pb.h"

namespace velkarin::p2p {
namespace {

std::string Text(ByteView bytes) { return {bytes.begin(), bytes.end()}; }
// Points into the string without copying, so the string must outlive the view.
ByteView View(const std::string& text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

pb::Identify ToMessage(const IdentifyInfo& info) {
  pb::Identify message;
  message.set_protocol_version(info.protocol_version);
  message.set_agent_version(info.agent_version);
  if (info.public_key) message.set_public_key(Text(info.public_key->Encode()));
  for (const auto& address : info.listen_addresses) message.add_listen_addrs(Text(address.ToBytes()));
  if (info.observed_address) message.set_observed_addr(Text(info.observed_address->ToBytes()));
  for (const auto& protocol : info.protocols) message.add_protocols(protocol);
  return message;
}

// A public key that does not decode fails the whole message, while an address that does not is
// just left out, so one unknown address format does not cost the rest.
base::Result<IdentifyInfo> FromMessage(const pb::Identify& message) {
  IdentifyInfo info;
  info.protocol_version = message.protocol_version();
  info.agent_version = message.agent_version();
  if (message.has_public_key()) {
    auto key = PublicKey::Decode(View(message.public_key()));
    if (!key.ok()) return base::MakeError("identify public key: " + key.error());
    info.public_key = std::move(*key);
  }
  for (const auto& bytes : message.listen_addrs()) {
    if (auto address = Multiaddr::FromBytes(View(bytes)); address.ok()) info.listen_addresses.push_back(*address);
  }
  if (message.has_observed_addr()) {
    if (auto address = Multiaddr::FromBytes(View(message.observed_addr())); address.ok()) {
      info.observed_address = *address;
    }
  }
  info.protocols.assign(message.protocols().begin(), message.protocols().end());
  return info;
}

// The address as the peer's own: without a trailing /p2p/ of its ID, and
// nothing when it names another peer.
std::optional<Multiaddr> OwnAddress(const Multiaddr& address, const PeerId& peer) {
  // For peer A, "/ip4/…/tcp/4001/p2p/A" becomes "/ip4/…/tcp/4001", the same address ending in
  // another ID gives nullopt, and one without a final p2p part is returned as it is.
  const auto& parts = address.components();
  if (parts.empty() || parts.back().code != MultiaddrCode::kP2p) return address;
  if (parts.back().value != peer.bytes()) return std::nullopt;
  return address.WithoutLast();
}

}  // namespace

std::string IdentifyAgentVersion() { return std::string("velkarin/") + framework::kVersion; }

base::Result<Bytes> EncodeIdentify(const IdentifyInfo& info) {
  const std::string body = ToMessage(info).SerializeAsString();
  Bytes out;
  AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  // The limit counts the length prefix too: a body of 300 bytes has a two-byte prefix and makes
  // 302.
  if (out.size() > kMaxIdentifyMessage) return base::MakeError("identify message too large");
  return out;
}

base::Result<IdentifyInfo> DecodeIdentify(ByteView bytes) {
  pb::Identify message;
  // Information may be split over several messages. Merging appends repeated fields such as
  // addresses and protocols, and lets a later single field replace an earlier one. Empty input
  // runs no turn and gives an info with nothing set.
  while (!bytes.empty()) {
    const auto length = ReadUvarint(bytes);
    if (!length.ok()) return base::MakeError("identify message length: " + length.error());
    bytes = bytes.subspan(length->length);
    // Both checks come before the length is narrowed by the casts below, and this one keeps the
    // parser inside the bytes received.
    if (length->value > bytes.size()) return base::MakeError("identify message cut short");
    if (length->value > kMaxIdentifyMessage) return base::MakeError("identify message too large");
    pb::Identify part;
    if (!part.ParseFromArray(bytes.data(), static_cast<int>(length->value))) {
      return base::MakeError("identify message malformed");
    }
    message.MergeFrom(part);
    bytes = bytes.subspan(static_cast<std::size_t>(length->value));
  }
  return FromMessage(message);
}

base::Status SendIdentify(ByteStream& stream, const IdentifyInfo& info, std::stop_token stop) {
  const auto encoded = EncodeIdentify(info);
  if (!encoded.ok()) return base::MakeError(encoded.error());
  if (auto written = stream.Write(*encoded, stop); !written.ok()) return written;
  // Ends the message for the other side, as ReceiveIdentify reads until the stream ends.
  stream.CloseWrite();
  return {};
}

base::Result<IdentifyInfo> ReceiveIdentify(Stream& stream, std::stop_token stop) {
  const auto bytes = ReadToEnd(stream, kMaxIdentifyMessage, stop);
  if (!bytes.ok()) return base::MakeError(bytes.error());
  return DecodeIdentify(*bytes);
}

base::Status ApplyIdentify(PeerStore& store, const PeerId& peer, const IdentifyInfo& info, AddressTtl ttl,
                           IdentifyKind kind) {
  if (info.public_key) {
    // Checked before anything is stored, so a key of another peer leaves the store untouched.
    if (!peer.Matches(*info.public_key)) return base::MakeError("identify public key is not the peer's");
    store.SetPublicKey(peer, *info.public_key);
  }
  std::vector<Multiaddr> addresses;
  for (const auto& address : info.listen_addresses) {
    if (auto own = OwnAddress(address, peer); own && !own->empty()) addresses.push_back(std::move(*own));
  }
  store.AddAddresses(peer, addresses, ttl);
  // An answer replaces the stored protocols even with an empty list; for another kind an empty
  // list leaves them as they were.
  if (kind == IdentifyKind::kAnswer || !info.protocols.empty()) store.SetProtocols(peer, info.protocols);
  return {};
}

}  // namespace velkarin::p2p
