/*
 * Moves DHT messages over a stream as length-prefixed protobuf and converts peers and keys between
 * their wire and host forms. WriteMessage and ReadMessage hold the body to the same limit, the
 * reader before it allocates. AppendPeer and PeerFromMessage carry peers out and in, and both
 * filter by IsLoopback. No state is kept between calls.
 */
#include "p2p/kad/messages.h"

#include <algorithm>

#include "p2p/codec/cid.h"
#include "p2p/codec/varint.h"

namespace velkarin::p2p::kad {
namespace {

// The length that starts a message, its first byte already read.
base::Result<std::size_t> ReadLength(ByteStream& stream, std::uint8_t first, std::stop_token stop) {
  UvarintDecoder decoder;
  std::uint8_t byte = first;
  for (;;) {
    const auto state = decoder.Feed(byte);
    if (state == UvarintDecoder::State::kFailed) return base::MakeError("malformed message length");
    if (state == UvarintDecoder::State::kDone) break;
    // Reads one byte at a time, since anything read past the length would be lost to the body. A
    // length of 300 comes as 0xAC 0x02: the caller read the first, this reads the second.
    if (const auto read = ReadExactly(stream, {&byte, 1}, stop); !read.ok()) return base::MakeError(read.error());
  }
  if (decoder.value() > kMaxMessageBytes) return base::MakeError("message too large");
  return static_cast<std::size_t>(decoder.value());
}

}  // namespace

base::Status WriteMessage(ByteStream& stream, const Message& message, std::stop_token stop) {
  std::string body;
  if (!message.SerializeToString(&body)) return base::MakeError("message not encodable");
  if (body.size() > kMaxMessageBytes) return base::MakeError("message too large");
  Bytes out;
  AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return stream.Write(out, stop);
}

base::Result<std::optional<Message>> ReadMessage(ByteStream& stream, std::stop_token stop) {
  std::uint8_t first = 0;
  // The first byte is read apart so that a stream ending between messages gives an empty result,
  // while an end inside one is an error.
  const auto started = stream.Read({&first, 1}, stop);
  if (!started.ok()) return base::MakeError(started.error());
  if (*started == 0) return std::optional<Message>();
  const auto length = ReadLength(stream, first, stop);
  if (!length.ok()) return base::MakeError(length.error());
  Bytes body(*length);
  if (const auto read = ReadExactly(stream, body, stop); !read.ok()) return base::MakeError(read.error());
  Message message;
  if (!message.ParseFromArray(body.data(), static_cast<int>(body.size()))) return base::MakeError("malformed message");
  return std::optional<Message>(std::move(message));
}

bool IsLoopback(const Multiaddr& address) {
  const auto& parts = address.components();
  if (parts.empty()) return false;
  const auto code = parts.front().code;
  if (code != MultiaddrCode::kIp4 && code != MultiaddrCode::kIp6) return false;
  return platform::IPAddress::FromBytes(parts.front().value).IsLoopback();
}

std::vector<Multiaddr> WithoutLoopback(std::span<const Multiaddr> addresses) {
  std::vector<Multiaddr> out;
  std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(out),
               [](const Multiaddr& a) { return !IsLoopback(a); });
  return out;
}

void MergeAddresses(std::vector<Multiaddr>& into, std::span<const Multiaddr> more) {
  // Repeats within more are dropped too, because into grows as it is searched. more must not view
  // into itself, since push_back may move the elements.
  for (const auto& a : more) {
    if (std::find(into.begin(), into.end(), a) == into.end()) into.push_back(a);
  }
}

void AppendPeer(PeerList& out, const PeerInfo& peer) {
  const auto addresses = WithoutLoopback(peer.addresses);
  if (addresses.empty()) return;
  auto* entry = out.Add();
  entry->set_id(AsString(peer.id.bytes()));
  for (const auto& address : addresses) entry->add_addrs(AsString(address.ToBytes()));
}

base::Result<PeerInfo> PeerFromMessage(const pb::Message::Peer& peer) {
  auto id = PeerId::FromBytes(AsBytes(peer.id()));
  // A bad ID fails the whole peer, a bad address only itself, so the result may have no addresses.
  if (!id.ok()) return base::MakeError(id.error());
  PeerInfo info{std::move(*id), {}};
  for (const auto& raw : peer.addrs()) {
    auto address = Multiaddr::FromBytes(AsBytes(raw));
    if (address.ok() && !IsLoopback(*address)) info.addresses.push_back(std::move(*address));
  }
  return info;
}

base::Result<Bytes> ProviderKey(const std::string& wire_key) {
  const ByteView bytes = AsBytes(wire_key);
  // Both forms end as the same encoded multihash, so a record stored under a bare hash is found by
  // a CID of that content.
  if (DecodeMultihash(bytes).ok()) return Bytes(bytes.begin(), bytes.end());
  auto cid = Cid::FromBytes(bytes);
  if (!cid.ok()) return base::MakeError("key is neither a multihash nor a raw CID");
  return cid->hash().Encode();
}

}  // namespace velkarin::p2p::kad
