/*
 * Answers DHT requests on a stream one after another. Each request is read, passed by its type to
 * a handler and, when the handler gives a message, answered on the same stream before the next one
 * is read. The handlers work on a peer store, a routing table and a provider store held by
 * reference, which must outlive the server. An error anywhere on this path resets the stream,
 * while an ordinary end closes it.
 */
#include "p2p/kad/server.h"

namespace velkarin::p2p::kad {
namespace {

Message AnswerOf(MessageType type) {
  Message answer;
  answer.set_type(type);
  return answer;
}

}  // namespace

Server::Server(const PeerId& self, AddressSource own_addresses, PeerStore& peers, RoutingTable& table,
               ProviderStore& providers)
    : self_(self), own_addresses_(std::move(own_addresses)), peers_(peers), table_(table), providers_(providers) {}

PeerInfo Server::InfoOf(const PeerId& peer) const {
  // The source is called anew each time; its result is not kept here.
  if (peer == self_) return {peer, own_addresses_()};
  return {peer, peers_.Addresses(peer)};
}

std::vector<PeerInfo> Server::ProvidersOf(const Bytes& key) const {
  auto providers = providers_.Get(key);
  // Get returns a vector by value, so the merge changes this answer and not the stored records.
  for (auto& provider : providers) MergeAddresses(provider.addresses, InfoOf(provider.id).addresses);
  return providers;
}

// A key that is a peer ID names the peer looked for: we, or a peer we have
// addresses for, answer with it first, though clients and peers connected
// for other reasons never enter the table. The sender is never told of
// itself.
void Server::AddCloserPeers(Message& answer, const std::string& key, const PeerId& sender) const {
  const auto wanted = static_cast<int>(table_.bucket_size());
  const auto target = PeerId::FromBytes(AsBytes(key));
  if (target.ok() && *target != sender) AppendPeer(*answer.mutable_closerpeers(), InfoOf(*target));
  // Two more than wanted: the sender and the target may be among them.
  for (const auto& peer : table_.Closest(KadKeyOf(AsBytes(key)), table_.bucket_size() + 2)) {
    // A target put in first counts towards the limit. With a bucket size of 20, up to 22 peers are
    // fetched, so dropping both sender and target still leaves 20 to fill from.
    if (answer.closerpeers_size() >= wanted) break;
    if (peer != sender && !(target.ok() && peer == *target)) AppendPeer(*answer.mutable_closerpeers(), InfoOf(peer));
  }
}

base::Result<std::optional<Message>> Server::AnswerGetProviders(const PeerId& sender, const Message& request) {
  const auto key = ProviderKey(request.key());
  if (!key.ok()) return base::MakeError(key.error());
  Message answer = AnswerOf(Message::GET_PROVIDERS);
  answer.set_key(request.key());
  for (const auto& provider : ProvidersOf(*key)) {
    // The store gives the oldest records first, so the newest are left out when there are too
    // many.
    if (answer.providerpeers_size() >= static_cast<int>(table_.bucket_size())) break;
    AppendPeer(*answer.mutable_providerpeers(), provider);
  }
  AddCloserPeers(answer, request.key(), sender);
  return std::optional<Message>(std::move(answer));
}

base::Result<std::optional<Message>> Server::TakeProviders(const PeerId& sender, const Message& request) {
  const auto key = ProviderKey(request.key());
  if (!key.ok()) return base::MakeError(key.error());
  for (const auto& entry : request.providerpeers()) {
    auto provider = PeerFromMessage(entry);
    // Only the sender may say it provides: anyone else could name a victim.
    if (!provider.ok() || provider->id != sender || provider->addresses.empty()) continue;
    peers_.AddAddresses(sender, provider->addresses, kTempAddressTtl);
    providers_.Add(*key, *provider);
  }
  // An empty optional in a good result means that nothing is to be sent. An error here would make
  // Serve reset the stream.
  return std::optional<Message>();
}

base::Result<std::optional<Message>> Server::Handle(const PeerId& sender, const Message& request) {
  switch (request.type()) {
    case Message::FIND_NODE: {
      if (request.key().empty()) return base::MakeError("FIND_NODE without a key");
      Message answer = AnswerOf(Message::FIND_NODE);
      AddCloserPeers(answer, request.key(), sender);
      return std::optional<Message>(std::move(answer));
    }
    case Message::GET_PROVIDERS:
      return AnswerGetProviders(sender, request);
    case Message::ADD_PROVIDER:
      return TakeProviders(sender, request);
    case Message::PING:
      return std::optional<Message>(AnswerOf(Message::PING));
    default:
      return base::MakeError("request type not served");
  }
}

base::Result<bool> Server::ServeNext(Stream& stream, std::stop_token stop) {
  const auto request = ReadMessage(stream, stop);
  if (!request.ok()) return base::MakeError(request.error());
  // No error and no message: the stream ended between requests, and Serve closes it instead of
  // resetting it.
  if (!request->has_value()) return false;
  const auto answer = Handle(stream.RemotePeer(), **request);
  if (!answer.ok()) return base::MakeError(answer.error());
  if (answer->has_value()) {
    if (const auto sent = WriteMessage(stream, **answer, stop); !sent.ok()) return base::MakeError(sent.error());
  }
  return true;
}

void Server::Serve(Stream& stream, std::stop_token stop) {
  for (;;) {
    // Set anew for each request, so the limit is on one round of reading, handling and writing and
    // not on the life of the stream.
    stream.SetDeadline(std::chrono::steady_clock::now() + kStreamTimeout);
    const auto served = ServeNext(stream, stop);
    if (!served.ok()) {
      stream.Reset();
      return;
    }
    if (!*served) {
      stream.Close();
      return;
    }
  }
}

}  // namespace velkarin::p2p::kad
