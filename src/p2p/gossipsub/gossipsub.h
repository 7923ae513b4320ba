#pragma once
// Publish/subscribe over a host's streams, as GossipSub peers speak it
// (/meshsub/1.1.0, and /meshsub/1.0.0 for older peers). Every message this
// node publishes is signed by the host's key, and every message it takes
// from a peer must carry its author's valid signature.
//
//   GossipSub pubsub(host, base::RealTimeBase());
//   pubsub.Start();
//   auto topic = pubsub.Join("announcement");        // to publish
//   auto sub = (*topic)->Subscribe();                // to read
//   (*topic)->Publish(bytes);
//   while (auto m = (*sub)->Next(stop)) Use(m->data, m->author);
//
// Each peer that speaks the protocol gets one outbound stream, opened once
// the host knows the peer's protocols (or the peer has opened a stream of
// its own), and written by a task of the peer's; RPCs for a peer whose
// stream does not keep up are dropped once its queue is full. Each inbound
// stream is read by a task of its own; a frame that is too long or does
// not decode closes that stream, and the peer's later streams are read as
// before. A writer that fails forgets the peer until the host tells of it
// again or the peer opens a new stream.
//
// The host outlives the GossipSub. Topics and subscriptions may outlive
// it: once it has stopped, Publish fails and Next gives nothing.
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_base.h"
#include "p2p/gossipsub/router.h"
#include "p2p/gossipsub/rpc_stream.h"
#include "p2p/host/host.h"

namespace velkarin::p2p::gossipsub {

struct Options {
  Params params;
  // Messages a subscription holds for a reader that has fallen behind;
  // with that many waiting, each new one drops the oldest waiting.
  std::size_t subscription_queue = 32;
  // RPCs waiting for a peer's stream; with that many, new ones are dropped.
  std::size_t peer_queue = 256;
};

class GossipEngine;
class SubscriptionQueue;

class Subscription {
 public:
  ~Subscription();  // cancels
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  const std::string& topic() const { return topic_; }
  // The topic's next message, this node's own publications included;
  // nothing once stop fires, the subscription is cancelled or the
  // GossipSub has stopped.
  std::optional<Message> Next(std::stop_token stop);
  // Ends the subscription; the last one of a topic leaves its mesh.
  void Cancel();

 private:
  friend class GossipEngine;
  Subscription(std::shared_ptr<GossipEngine> engine, std::string topic, std::shared_ptr<SubscriptionQueue> queue);

  std::shared_ptr<GossipEngine> engine_;
  std::string topic_;
  std::shared_ptr<SubscriptionQueue> queue_;
};

class Topic {
 public:
  ~Topic();  // the topic may then be joined again
  Topic(const Topic&) = delete;
  Topic& operator=(const Topic&) = delete;

  const std::string& name() const { return name_; }
  // Signs the data as a message of this node and sends it to every peer
  // known to subscribe to the topic. Errors: "message too large" (past
  // the 1 MiB frame), "gossipsub stopped", or the key's signing error.
  base::Status Publish(ByteView data);
  // Error "gossipsub stopped".
  base::Result<std::unique_ptr<Subscription>> Subscribe();

 private:
  friend class GossipEngine;
  Topic(std::shared_ptr<GossipEngine> engine, std::string name);

  std::shared_ptr<GossipEngine> engine_;
  std::string name_;
};

class GossipSub {
 public:
  GossipSub(Host& host, base::TimeBase& time, Options options = {});
  ~GossipSub();  // stops
  GossipSub(const GossipSub&) = delete;
  GossipSub& operator=(const GossipSub&) = delete;

  // Installs the stream handlers, watches the host's peers and starts the
  // heartbeat, whose first beat comes one period later. Once only: errors
  // "gossipsub already started", "gossipsub stopped".
  base::Status Start();
  // Ends every task and stream of it and every subscription's Next.
  // Idempotent; call it from one task, not alongside Start.
  void Stop();

  // Error "topic already joined: <topic>" while a Topic of that name
  // lives, or "gossipsub stopped".
  base::Result<std::unique_ptr<Topic>> Join(const std::string& topic);

  std::vector<PeerId> MeshPeers(const std::string& topic) const;
  // The peers known to subscribe to the topic.
  std::vector<PeerId> TopicPeers(const std::string& topic) const;

 private:
  std::shared_ptr<GossipEngine> engine_;
};

}  // namespace velkarin::p2p::gossipsub
