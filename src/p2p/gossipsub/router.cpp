/*
 * Decides which peers get which messages, and keeps the mesh, fanout, backoff and gossip state
 * behind that. A topic has an entry in mesh_ exactly while this node subscribes to it, and much of
 * the code tests that entry. Whole messages go to the sink at once, while subscription changes and
 * control entries gather in pending_ until Flush sends one RPC per peer. Heartbeat repairs the
 * meshes and offers recent message IDs to peers outside them. Nothing here takes a lock, so
 * callers must not let calls overlap.
 */
#include "p2p/gossipsub/router.h"

#include <algorithm>
#include <chrono>

#include "p2p/gossipsub/message_signing.h"
#include "p2p/gossipsub/rpc_stream.h"

namespace velkarin::p2p::gossipsub {
namespace {

// Bounds on what a peer can make this node keep or do.
constexpr std::size_t kMaxPeerTopics = 1024;       // subscriptions tracked per peer
constexpr std::size_t kMaxAskedPerHeartbeat = 5000;  // IDs asked of one peer
constexpr std::size_t kMaxGossipIds = 5000;        // IDs in one IHAVE
constexpr int kMaxRequests = 3;                    // times one peer is sent one message it asked for
constexpr std::uint64_t kMaxBackoffSeconds = 3600;

Bytes Encode(const pb::RPC& rpc) {
  Bytes out(rpc.ByteSizeLong());
  rpc.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

// Drops fractions: 90.5 seconds become 90.
std::uint64_t Seconds(base::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

template <class Map>
const PeerSet* Find(const Map& map, const std::string& topic) {
  auto it = map.find(topic);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// The first seqno is drawn from random_, which must therefore be initialised before next_seqno_.
Router::Router(const PrivateKey& key, base::TimeBase& time, Params params, RouterSink& sink, std::uint64_t seed)
    : key_(key),
      self_(PeerId::FromPublicKey(key.public_key())),
      time_(time),
      params_(params),
      sink_(sink),
      random_(seed),
      next_seqno_(random_()),
      cache_(params.history_length, params.history_gossip),
      seen_(params.seen_ttl, params.seen_capacity) {}

void Router::AddPeer(const PeerId& peer) {
  // A peer already known is not announced to again.
  if (!peers_.emplace(peer, std::set<std::string>{}).second) return;
  for (const auto& [topic, mesh] : mesh_) Announce(peer, topic, true);
  Flush();
}

// Backoffs are left in place, so a peer that goes and comes back is still held to them.
void Router::RemovePeer(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // Iterates over a copy, since RemovePeerTopic erases from this very set.
  for (const auto& topic : std::set<std::string>(it->second)) RemovePeerTopic(peer, topic);
  // HandleGraft accepts peers that never announced the topic, so the loop above can miss some mesh
  // entries.
  for (auto& [topic, mesh] : mesh_) mesh.erase(peer);
  for (auto& [topic, peers] : fanout_) peers.erase(peer);
  // Must follow the topic loop: RemovePeerTopic indexes peers_ and would create the entry anew.
  peers_.erase(peer);
  asked_.erase(peer);
  pending_.erase(peer);
}

base::Status Router::HandleRpc(const PeerId& from, ByteView bytes) {
  if (bytes.size() > kMaxRpcBytes) return base::MakeError("rpc too large");
  pb::RPC rpc;
  if (!rpc.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return base::MakeError("malformed rpc");
  // An RPC from an unknown peer is ignored without an error, so its stream stays open. Going on
  // would let AddPeerTopic create a record that AddPeer never made.
  if (!peers_.contains(from)) return {};
  HandleSubscriptions(from, rpc);
  // Messages come before IHAVE handling, so an ID whose message was accepted from this same RPC is
  // already seen and is not asked for.
  for (const auto& message : rpc.publish()) HandleMessage(from, message);
  if (rpc.has_control()) {
    HandleIHave(from, rpc.control());
    HandleIWant(from, rpc.control());
    HandleGraft(from, rpc.control());
    HandlePrune(from, rpc.control());
  }
  Flush();
  return {};
}

void Router::Subscribe(const std::string& topic) {
  if (mesh_.contains(topic)) return;
  // The announcement and any GRAFT below wait in the same pending RPC. HandleRpc reads
  // subscriptions before control entries, so a peer running this code learns of the subscription
  // first.
  for (const auto& [peer, topics] : peers_) Announce(peer, topic, true);
  mesh_.try_emplace(topic);
  // Peers this node has been publishing to are the first choice.
  if (auto fanout = fanout_.find(topic); fanout != fanout_.end()) {
    for (const auto& peer : fanout->second) Graft(topic, peer);
    fanout_.erase(fanout);
    last_publish_.erase(topic);
  }
  const PeerSet& mesh = mesh_[topic];
  // The test keeps the unsigned subtraction from wrapping. With d at 6 and 2 peers taken from the
  // fanout, up to 4 more are grafted.
  if (mesh.size() < params_.d) {
    for (const auto& peer : PickGraftable(topic, mesh, params_.d - mesh.size())) Graft(topic, peer);
  }
  Flush();
}

void Router::Unsubscribe(const std::string& topic) {
  auto mesh = mesh_.find(topic);
  if (mesh == mesh_.end()) return;
  for (const auto& [peer, topics] : peers_) Announce(peer, topic, false);
  // Prune erases from the mesh, hence the copy. It also indexes mesh_, so the topic's entry can
  // only be erased afterwards.
  for (const auto& peer : PeerSet(mesh->second)) Prune(topic, peer);
  mesh_.erase(topic);
  Flush();
}

base::Status Router::Publish(const std::string& topic, ByteView data) {
  // Refuses oversized data before it is copied and signed; the check after encoding also counts
  // the other fields and the signature.
  if (data.size() > kMaxRpcBytes) return base::MakeError("message too large");
  pb::RPC rpc;
  pb::Message& message = *rpc.add_publish();
  message.set_from(self_.bytes().data(), self_.bytes().size());
  message.set_data(data.data(), data.size());
  message.set_seqno(SeqnoBytes(next_seqno_));
  message.set_topic(topic);
  if (auto signed_ = SignMessage(message, key_); !signed_.ok()) return signed_;
  Bytes encoded = Encode(rpc);
  if (encoded.size() > kMaxRpcBytes) return base::MakeError("message too large");
  // Advances only once the message is signed and fits, so a failed publish uses up no number.
  ++next_seqno_;
  const MessageId id = MessageIdOf(message);
  // Marks the message as seen, so a copy coming back from a peer is neither delivered nor relayed
  // again.
  seen_.Add(id, time_.Monotonic());
  // The message goes to all the topic's known peers, not just the fanout. The fanout serves
  // EmitGossip and gives Subscribe its first mesh peers.
  if (!mesh_.contains(topic)) KeepFanout(topic);
  if (const PeerSet* peers = Find(topic_peers_, topic)) SendToAll(*peers, encoded, self_, self_);
  cache_.Put(id, topic, std::move(encoded));
  if (mesh_.contains(topic)) sink_.Deliver({topic, Bytes(data.begin(), data.end()), self_, self_});
  return {};
}

// The order matters. Meshes are settled first, because gossip goes to peers outside them, and
// gossip precedes the shift so that messages cached since the last beat are in the newest window.
// With 3 gossiped windows and at least as much history, an ID is offered at three beats.
void Router::Heartbeat() {
  asked_.clear();
  // Graft and Prune index mesh_ by a topic that is already there, so this loop's iterators stay
  // valid.
  for (auto& [topic, mesh] : mesh_) MaintainMesh(topic, mesh);
  MaintainFanout();
  EmitGossip();
  cache_.Shift();
  const auto now = time_.Monotonic();
  std::erase_if(backoff_, [&](const auto& entry) { return entry.second <= now; });
  Flush();
}

std::vector<PeerId> Router::MeshPeers(const std::string& topic) const {
  const PeerSet* peers = Find(mesh_, topic);
  return peers == nullptr ? std::vector<PeerId>{} : std::vector<PeerId>(peers->begin(), peers->end());
}

std::vector<PeerId> Router::TopicPeers(const std::string& topic) const {
  const PeerSet* peers = Find(topic_peers_, topic);
  return peers == nullptr ? std::vector<PeerId>{} : std::vector<PeerId>(peers->begin(), peers->end());
}

void Router::HandleSubscriptions(const PeerId& from, const pb::RPC& rpc) {
  for (const auto& change : rpc.subscriptions()) {
    if (!change.has_topicid()) continue;
    if (change.subscribe()) {
      AddPeerTopic(from, change.topicid());
    } else {
      RemovePeerTopic(from, change.topicid());
    }
  }
}

// A message is handled once: a copy whose ID was seen is dropped before its
// signature is checked. An invalid one is not remembered, so a forgery
// arriving first cannot keep the real message out.
void Router::HandleMessage(const PeerId& from, const pb::Message& message) {
  const std::string& topic = message.topic();
  auto mesh = mesh_.find(topic);
  // Messages of topics without a subscription are neither checked nor relayed, even while the
  // topic has a fanout.
  if (mesh == mesh_.end()) return;
  const auto now = time_.Monotonic();
  const MessageId id = MessageIdOf(message);
  if (seen_.Contains(id, now)) return;
  auto author = VerifyMessage(message);
  // An invalid message is dropped silently; the rest of the RPC is still handled and the stream
  // goes on.
  if (!author.ok()) return;
  seen_.Add(id, now);
  // The message is wrapped anew because the RPC it came in may hold others, and this encoding is
  // also what a later IWANT is answered with.
  pb::RPC rpc;
  *rpc.add_publish() = message;
  Bytes encoded = Encode(rpc);
  SendToAll(mesh->second, encoded, from, *author);
  cache_.Put(id, topic, std::move(encoded));
  const ByteView data = ViewOf(message.data());
  sink_.Deliver({topic, Bytes(data.begin(), data.end()), *author, from});
}

void Router::HandleIHave(const PeerId& from, const pb::ControlMessage& control) {
  if (control.ihave().empty()) return;
  const auto now = time_.Monotonic();
  // The count is kept across RPCs until the next heartbeat clears it: at 4999, one more ID is
  // asked for and the rest are ignored.
  std::size_t& asked = asked_[from];
  std::set<MessageId> wanted;
  pb::ControlIWant* iwant = nullptr;
  for (const auto& ihave : control.ihave()) {
    if (!mesh_.contains(ihave.topicid())) continue;
    for (const auto& text : ihave.messageids()) {
      if (asked >= kMaxAskedPerHeartbeat) return;
      MessageId id(text.begin(), text.end());
      if (seen_.Contains(id, now) || !wanted.insert(std::move(id)).second) continue;
      // Created at the first wanted ID, so an IHAVE with nothing new queues no empty request. IDs
      // of several topics share it.
      if (iwant == nullptr) iwant = Pending(from).mutable_control()->add_iwant();
      iwant->add_messageids(text);
      ++asked;
    }
  }
}

void Router::HandleIWant(const PeerId& from, const pb::ControlMessage& control) {
  for (const auto& iwant : control.iwant()) {
    for (const auto& text : iwant.messageids()) {
      MessageCache::Entry* entry = cache_.Get(MessageId(text.begin(), text.end()));
      // Counted per message and peer: the first three requests are served, the fourth and later
      // ones are not.
      if (entry == nullptr || ++entry->requests[from] > kMaxRequests) continue;
      sink_.Send(from, entry->rpc);
    }
  }
}

// A GRAFT for a topic this node does not subscribe to is ignored; one
// within a backoff is refused with a PRUNE and extends the backoff.
void Router::HandleGraft(const PeerId& from, const pb::ControlMessage& control) {
  for (const auto& graft : control.graft()) {
    const std::string& topic = graft.topicid();
    auto mesh = mesh_.find(topic);
    if (mesh == mesh_.end() || mesh->second.contains(from)) continue;
    if (InBackoff(topic, from)) {
      Prune(topic, from);
    } else {
      // No size limit applies here; MaintainMesh trims a mesh that has grown past d_high at the
      // next heartbeat.
      mesh->second.insert(from);
    }
  }
}

void Router::HandlePrune(const PeerId& from, const pb::ControlMessage& control) {
  for (const auto& prune : control.prune()) {
    const std::string& topic = prune.topicid();
    auto mesh = mesh_.find(topic);
    if (mesh == mesh_.end()) continue;
    mesh->second.erase(from);
    // A peer asking for 7200 seconds gets 3600. The cap also keeps a huge value from overflowing
    // the duration.
    const auto backoff = prune.has_backoff()
                             ? base::Duration(std::chrono::seconds(std::min(prune.backoff(), kMaxBackoffSeconds)))
                             : params_.prune_backoff;
    AddBackoff(topic, from, backoff);
  }
}

void Router::AddPeerTopic(const PeerId& peer, const std::string& topic) {
  auto& topics = peers_[peer];
  // At the limit new topics are ignored, while those already tracked can still be repeated or
  // removed.
  if (topics.size() >= kMaxPeerTopics && !topics.contains(topic)) return;
  topics.insert(topic);
  topic_peers_[topic].insert(peer);
}

void Router::RemovePeerTopic(const PeerId& peer, const std::string& topic) {
  peers_[peer].erase(topic);
  if (auto it = topic_peers_.find(topic); it != topic_peers_.end()) {
    it->second.erase(peer);
    // Empty sets are erased, so topics that peers once named do not pile up in the map.
    if (it->second.empty()) topic_peers_.erase(it);
  }
  // No PRUNE or backoff follows, so the peer can be grafted again as soon as it resubscribes.
  if (auto it = mesh_.find(topic); it != mesh_.end()) it->second.erase(peer);
  if (auto it = fanout_.find(topic); it != fanout_.end()) it->second.erase(peer);
}

void Router::Announce(const PeerId& peer, const std::string& topic, bool subscribe) {
  auto* change = Pending(peer).add_subscriptions();
  change->set_subscribe(subscribe);
  change->set_topicid(topic);
}

void Router::Graft(const std::string& topic, const PeerId& peer) {
  // The peer counts as a mesh member at once, without waiting for an answer; if it refuses, its
  // PRUNE removes it in HandlePrune.
  mesh_[topic].insert(peer);
  Pending(peer).mutable_control()->add_graft()->set_topicid(topic);
}

void Router::Prune(const std::string& topic, const PeerId& peer) {
  // Indexing would create a missing entry and so look like a subscription; callers must pass a
  // subscribed topic.
  mesh_[topic].erase(peer);
  AddBackoff(topic, peer, params_.prune_backoff);
  auto* prune = Pending(peer).mutable_control()->add_prune();
  prune->set_topicid(topic);
  prune->set_backoff(Seconds(params_.prune_backoff));
}

bool Router::InBackoff(const std::string& topic, const PeerId& peer) const {
  auto it = backoff_.find({topic, peer});
  return it != backoff_.end() && time_.Monotonic() < it->second;
}

void Router::AddBackoff(const std::string& topic, const PeerId& peer, base::Duration backoff) {
  auto& until = backoff_[{topic, peer}];
  // A backoff is only ever lengthened: with one until 100 s, adding 20 s at 50 s leaves it at 100
  // s.
  until = std::max(until, base::AddSaturated(time_.Monotonic(), backoff));
}

void Router::MaintainMesh(const std::string& topic, PeerSet& mesh) {
  // Between d_low and d_high the mesh is left alone, which avoids constant changes. With d_low 5
  // and d 6, a mesh of 4 gains up to 2 peers, while one of 5 gains none.
  if (mesh.size() < params_.d_low && mesh.size() < params_.d) {
    for (const auto& peer : PickGraftable(topic, mesh, params_.d - mesh.size())) Graft(topic, peer);
  }
  if (mesh.size() > params_.d_high) {
    // Shuffling a copy makes the choice random and lets Prune erase from the mesh. With d 6 and
    // d_high 12, a mesh of 13 loses 7 peers.
    const auto peers = Shuffled({mesh.begin(), mesh.end()});
    for (std::size_t i = params_.d; i < peers.size(); ++i) Prune(topic, peers[i]);
  }
}

void Router::KeepFanout(const std::string& topic) {
  PeerSet& peers = fanout_[topic];
  // Only an empty fanout is filled here; the heartbeat tops up one that has shrunk. Backoffs do
  // not matter, as fanout peers are not grafted.
  if (peers.empty()) {
    for (const auto& peer : PickPeers(topic, peers, params_.d)) peers.insert(peer);
  }
  last_publish_[topic] = time_.Monotonic();
}

void Router::MaintainFanout() {
  const auto now = time_.Monotonic();
  for (auto it = fanout_.begin(); it != fanout_.end();) {
    if (base::AddSaturated(last_publish_[it->first], params_.fanout_ttl) <= now) {
      // Goes before the fanout entry, because its key is read through the iterator that the next
      // erase invalidates.
      last_publish_.erase(it->first);
      it = fanout_.erase(it);
      continue;
    }
    PeerSet& peers = it->second;
    if (peers.size() < params_.d) {
      for (const auto& peer : PickPeers(it->first, peers, params_.d - peers.size())) peers.insert(peer);
    }
    ++it;
  }
}

void Router::EmitGossip() {
  for (const auto& [topic, mesh] : mesh_) EmitGossip(topic, mesh);
  for (const auto& [topic, peers] : fanout_) EmitGossip(topic, peers);
}

void Router::EmitGossip(const std::string& topic, const PeerSet& exclude) {
  auto ids = cache_.GossipIds(topic);
  if (ids.empty()) return;
  // The IDs come newest first, so the cut drops the oldest.
  if (ids.size() > kMaxGossipIds) ids.resize(kMaxGossipIds);
  for (const auto& peer : PickPeers(topic, exclude, params_.d_lazy)) {
    auto* ihave = Pending(peer).mutable_control()->add_ihave();
    ihave->set_topicid(topic);
    for (const auto& id : ids) ihave->add_messageids(id.data(), id.size());
  }
}

std::vector<PeerId> Router::PickPeers(const std::string& topic, const PeerSet& exclude, std::size_t n) {
  std::vector<PeerId> candidates;
  if (const PeerSet* peers = Find(topic_peers_, topic)) {
    for (const auto& peer : *peers) {
      if (!exclude.contains(peer)) candidates.push_back(peer);
    }
  }
  // Shuffled before the cut; otherwise the set's order would favour the same peers each time.
  candidates = Shuffled(std::move(candidates));
  if (candidates.size() > n) candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end());
  return candidates;
}

std::vector<PeerId> Router::PickGraftable(const std::string& topic, const PeerSet& exclude, std::size_t n) {
  PeerSet skip = exclude;
  if (const PeerSet* peers = Find(topic_peers_, topic)) {
    for (const auto& peer : *peers) {
      // A GRAFT sent within a backoff would likely be refused, as HandleGraft does here, so such
      // peers are passed over.
      if (InBackoff(topic, peer)) skip.insert(peer);
    }
  }
  return PickPeers(topic, skip, n);
}

std::vector<PeerId> Router::Shuffled(std::vector<PeerId> peers) {
  std::shuffle(peers.begin(), peers.end(), random_);
  return peers;
}

void Router::Flush() {
  // Send must not queue anything in pending_ while this loop walks it.
  for (const auto& [peer, rpc] : pending_) sink_.Send(peer, Encode(rpc));
  pending_.clear();
}

void Router::SendToAll(const PeerSet& peers, const Bytes& rpc, const PeerId& skip_a, const PeerId& skip_b) {
  for (const auto& peer : peers) {
    if (peer != skip_a && peer != skip_b) sink_.Send(peer, rpc);
  }
}

}  // namespace velkarin::p2p::gossipsub
