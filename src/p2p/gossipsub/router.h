#pragma once
// The publish/subscribe router of one node, without I/O or tasks of its
// own: it is told of peers, their RPCs, this node's subscriptions and
// publications, and heartbeats, and it answers through its sink. One
// caller at a time.
//
// Every topic this node subscribes to has a mesh of peers to which messages
// are forwarded; the heartbeat keeps each mesh between d_low and d_high
// peers, grafting (GRAFT) or pruning (PRUNE) links, and gossips the IDs of
// recent messages (IHAVE) to other peers of the topic, which may ask for
// them (IWANT). A pruned link is not grafted again, from either side, until
// its backoff has passed. This node's own messages go to every peer of the
// topic; a publication to a topic it does not subscribe to also keeps a
// fanout set of peers for gossip, dropped a while after the last one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time_base.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/gossipsub/message_cache.h"
#include "p2p/gossipsub/rpc.pb.h"

namespace velkarin::p2p::gossipsub {

using PeerSet = std::set<PeerId>;

struct Params {
  std::size_t d = 6;       // the mesh degree a heartbeat grafts or prunes to
  std::size_t d_low = 4;   // fewer mesh peers than this: graft
  std::size_t d_high = 12; // more than this: prune
  std::size_t d_lazy = 6;  // peers given gossip of a topic each heartbeat
  base::Duration heartbeat = base::kSecond;
  base::Duration fanout_ttl = base::kMinute;
  std::size_t history_length = 5;  // heartbeats a message stays in the cache
  std::size_t history_gossip = 3;  // of which the newest are gossiped
  base::Duration seen_ttl = 2 * base::kMinute;
  // IDs the seen cache holds at most; past that the oldest are forgotten
  // before their time (a message repeated after that many newer ones is
  // handled again).
  std::size_t seen_capacity = 60000;
  base::Duration prune_backoff = base::kMinute;
};

// A message of a subscribed topic as handed to subscribers.
struct Message {
  std::string topic;
  Bytes data;
  PeerId author;         // from its `from`
  PeerId received_from;  // the peer that sent it here; this node for its own
};

class RouterSink {
 public:
  virtual ~RouterSink() = default;
  // One encoded RPC for the peer. Must not block.
  virtual void Send(const PeerId& peer, Bytes rpc) = 0;
  // A new message of a topic this node subscribes to. Must not block.
  virtual void Deliver(const Message& message) = 0;
};

class Router {
 public:
  // The sink outlives the router; seed drives the random choice of peers.
  Router(const PrivateKey& key, base::TimeBase& time, Params params, RouterSink& sink, std::uint64_t seed);

  // A peer that speaks the protocol; it is sent this node's subscriptions.
  void AddPeer(const PeerId& peer);
  void RemovePeer(const PeerId& peer);
  // An RPC of an added peer (one not added is ignored). Error when the
  // bytes are no RPC: the caller drops the stream they came on.
  base::Status HandleRpc(const PeerId& from, ByteView rpc);

  // Joins or leaves the topic's mesh and tells every peer.
  void Subscribe(const std::string& topic);
  void Unsubscribe(const std::string& topic);
  // Signs and sends a message of this node; "message too large" when its
  // RPC would pass the frame limit.
  base::Status Publish(const std::string& topic, ByteView data);

  void Heartbeat();

  std::vector<PeerId> MeshPeers(const std::string& topic) const;
  // The peers known to subscribe to the topic.
  std::vector<PeerId> TopicPeers(const std::string& topic) const;

 private:
  void HandleSubscriptions(const PeerId& from, const pb::RPC& rpc);
  void HandleMessage(const PeerId& from, const pb::Message& message);
  void HandleIHave(const PeerId& from, const pb::ControlMessage& control);
  void HandleIWant(const PeerId& from, const pb::ControlMessage& control);
  void HandleGraft(const PeerId& from, const pb::ControlMessage& control);
  void HandlePrune(const PeerId& from, const pb::ControlMessage& control);

  void AddPeerTopic(const PeerId& peer, const std::string& topic);
  void RemovePeerTopic(const PeerId& peer, const std::string& topic);
  void Announce(const PeerId& peer, const std::string& topic, bool subscribe);
  void Graft(const std::string& topic, const PeerId& peer);
  void Prune(const std::string& topic, const PeerId& peer);
  bool InBackoff(const std::string& topic, const PeerId& peer) const;
  void AddBackoff(const std::string& topic, const PeerId& peer, base::Duration backoff);

  void MaintainMesh(const std::string& topic, PeerSet& mesh);
  void KeepFanout(const std::string& topic);
  void MaintainFanout();
  void EmitGossip();
  void EmitGossip(const std::string& topic, const PeerSet& exclude);
  // Up to n random peers of the topic outside `exclude`; the graftable ones
  // are also not backed off.
  std::vector<PeerId> PickPeers(const std::string& topic, const PeerSet& exclude, std::size_t n);
  std::vector<PeerId> PickGraftable(const std::string& topic, const PeerSet& exclude, std::size_t n);
  std::vector<PeerId> Shuffled(std::vector<PeerId> peers);

  // The RPC collecting control and subscriptions for a peer until Flush.
  pb::RPC& Pending(const PeerId& peer) { return pending_[peer]; }
  void Flush();
  void SendToAll(const PeerSet& peers, const Bytes& rpc, const PeerId& skip_a, const PeerId& skip_b);

  const PrivateKey& key_;
  const PeerId self_;
  base::TimeBase& time_;
  const Params params_;
  RouterSink& sink_;
  std::mt19937_64 random_;
  std::uint64_t next_seqno_;

  std::map<PeerId, std::set<std::string>> peers_;  // every added peer, with its topics
  std::map<std::string, PeerSet> topic_peers_;
  std::map<std::string, PeerSet> mesh_;            // one per subscribed topic
  std::map<std::string, PeerSet> fanout_;
  std::map<std::string, base::Duration> last_publish_;
  std::map<std::pair<std::string, PeerId>, base::Duration> backoff_;  // until
  std::map<PeerId, std::size_t> asked_;  // IDs asked of each peer this heartbeat
  std::map<PeerId, pb::RPC> pending_;
  MessageCache cache_;
  SeenCache seen_;
};

}  // namespace velkarin::p2p::gossipsub
