#include "p2p/gossipsub/gossipsub.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/channel.h"
#include "p2p/gossipsub/peer_tasks.h"

namespace velkarin::p2p::gossipsub {
namespace {

std::uint64_t RandomSeed() {
  std::random_device device;
  return std::uint64_t{device()} << 32 | device();
}

bool SpeaksMeshsub(const std::vector<std::string>& protocols) {
  return std::any_of(protocols.begin(), protocols.end(),
                     [](const std::string& p) { return p == kMeshsubV11 || p == kMeshsubV10; });
}

}  // namespace

// A subscription's messages. Only the engine pushes, under its lock, so a
// full queue always has an oldest message to give up.
class SubscriptionQueue {
 public:
  explicit SubscriptionQueue(std::size_t capacity) : items_(std::max<std::size_t>(capacity, 1)) {}

  void Push(Message message) {
    while (!items_.TrySend(std::move(message))) (void)items_.TryReceive();
  }
  std::optional<Message> Next(std::stop_token stop) {
    std::stop_source either;
    std::stop_callback on_stop(std::move(stop), [&] { either.request_stop(); });
    std::stop_callback on_cancel(cancelled_.get_token(), [&] { either.request_stop(); });
    return items_.Receive(either.get_token());
  }
  void Cancel() { cancelled_.request_stop(); }

 private:
  base::Channel<Message> items_;
  std::stop_source cancelled_;
};

class GossipEngine final : public HostObserver,
                           public RouterSink,
                           public PeerTaskOwner,
                           public std::enable_shared_from_this<GossipEngine> {
 public:
  GossipEngine(Host& host, base::TimeBase& time, Options options)
      : host_(host),
        time_(time),
        options_(options),
        key_(host.Key()),
        router_(key_, time, options.params, *this, RandomSeed()) {}

  base::Status Start();
  void Stop();

  base::Result<std::unique_ptr<Topic>> Join(const std::string& topic);
  void Leave(const std::string& topic);
  base::Status Publish(const std::string& topic, ByteView data);
  base::Result<std::unique_ptr<Subscription>> Subscribe(const std::string& topic);
  void Cancel(const std::string& topic, const std::shared_ptr<SubscriptionQueue>& queue);
  std::vector<PeerId> MeshPeers(const std::string& topic) const;
  std::vector<PeerId> TopicPeers(const std::string& topic) const;

  // HostObserver, on the host's pool.
  void Connected(const PeerId& peer) override { AddPeerIfMeshsub(peer); }
  void ProtocolsUpdated(const PeerId& peer) override { AddPeerIfMeshsub(peer); }
  void Disconnected(const PeerId& peer) override;
  // RouterSink, under mu_.
  void Send(const PeerId& peer, Bytes rpc) override;
  void Deliver(const Message& message) override;
  // PeerTaskOwner, on the tasks' threads.
  base::Status HandleRpc(const PeerId& peer, ByteView rpc) override;
  void WriterEnded(const PeerId& peer, const PeerTask* writer) override;

 private:
  enum class State { kNew, kRunning, kStopped };
  using Tasks = std::vector<std::unique_ptr<PeerTask>>;

  void Accept(std::unique_ptr<Stream> stream);
  void AddPeerIfMeshsub(const PeerId& peer);
  void AddPeerLocked(const PeerId& peer);
  void RemovePeerLocked(const PeerId& peer);
  void Retire(std::unique_ptr<PeerTask> task);
  void RunHeartbeat(std::stop_token stop);
  Tasks TakeAllTasksLocked();

  Host& host_;
  base::TimeBase& time_;
  const Options options_;
  const PrivateKey key_;

  mutable std::mutex mu_;
  State state_ = State::kNew;
  Router router_;
  std::map<PeerId, std::unique_ptr<PeerWriter>> writers_;
  std::map<PeerId, std::unique_ptr<PeerReader>> readers_;
  Tasks retired_;  // halted; joined by the heartbeat or Stop, never under mu_
  std::map<std::string, std::vector<std::shared_ptr<SubscriptionQueue>>> subscriptions_;
  std::set<std::string> joined_;
  std::jthread heartbeat_;
};

base::Status GossipEngine::Start() {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kRunning) return base::MakeError("gossipsub already started");
    if (state_ == State::kStopped) return base::MakeError("gossipsub stopped");
    state_ = State::kRunning;
  }
  StreamHandler handler = [weak = weak_from_this()](std::unique_ptr<Stream> stream) {
    if (auto engine = weak.lock()) {
      engine->Accept(std::move(stream));
    } else {
      stream->Reset();
    }
  };
  host_.SetStreamHandler(std::string(kMeshsubV11), handler);
  host_.SetStreamHandler(std::string(kMeshsubV10), handler);
  host_.AddObserver(this);
  for (const auto& peer : host_.ConnectedPeers()) AddPeerIfMeshsub(peer);
  heartbeat_ = std::jthread([this](std::stop_token stop) { RunHeartbeat(stop); });
  return {};
}

void GossipEngine::Stop() {
  bool was_running = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kStopped) return;
    was_running = state_ == State::kRunning;
    state_ = State::kStopped;
  }
  if (was_running) {
    host_.RemoveStreamHandler(std::string(kMeshsubV11));
    host_.RemoveStreamHandler(std::string(kMeshsubV10));
    host_.RemoveObserver(this);
  }
  if (heartbeat_.joinable()) {
    heartbeat_.request_stop();
    heartbeat_.join();
  }
  Tasks ending;
  {
    std::lock_guard lock(mu_);
    ending = TakeAllTasksLocked();
    for (auto& [topic, queues] : subscriptions_) {
      for (auto& queue : queues) queue->Cancel();
    }
    subscriptions_.clear();
  }
  for (auto& task : ending) task->Halt();
}

GossipEngine::Tasks GossipEngine::TakeAllTasksLocked() {
  Tasks all = std::move(retired_);
  retired_.clear();
  for (auto& [peer, writer] : writers_) all.push_back(std::move(writer));
  for (auto& [peer, reader] : readers_) all.push_back(std::move(reader));
  writers_.clear();
  readers_.clear();
  return all;
}

base::Result<std::unique_ptr<Topic>> GossipEngine::Join(const std::string& topic) {
  std::lock_guard lock(mu_);
  if (state_ == State::kStopped) return base::MakeError("gossipsub stopped");
  if (!joined_.insert(topic).second) return base::MakeError("topic already joined: " + topic);
  return std::unique_ptr<Topic>(new Topic(shared_from_this(), topic));
}

void GossipEngine::Leave(const std::string& topic) {
  std::lock_guard lock(mu_);
  joined_.erase(topic);
}

base::Status GossipEngine::Publish(const std::string& topic, ByteView data) {
  std::lock_guard lock(mu_);
  if (state_ == State::kStopped) return base::MakeError("gossipsub stopped");
  return router_.Publish(topic, data);
}

base::Result<std::unique_ptr<Subscription>> GossipEngine::Subscribe(const std::string& topic) {
  std::lock_guard lock(mu_);
  if (state_ == State::kStopped) return base::MakeError("gossipsub stopped");
  auto queue = std::make_shared<SubscriptionQueue>(options_.subscription_queue);
  auto& queues = subscriptions_[topic];
  if (queues.empty()) router_.Subscribe(topic);
  queues.push_back(queue);
  return std::unique_ptr<Subscription>(new Subscription(shared_from_this(), topic, std::move(queue)));
}

void GossipEngine::Cancel(const std::string& topic, const std::shared_ptr<SubscriptionQueue>& queue) {
  queue->Cancel();
  std::lock_guard lock(mu_);
  auto it = subscriptions_.find(topic);
  if (it == subscriptions_.end()) return;
  std::erase(it->second, queue);
  if (!it->second.empty()) return;
  subscriptions_.erase(it);
  router_.Unsubscribe(topic);
}

std::vector<PeerId> GossipEngine::MeshPeers(const std::string& topic) const {
  std::lock_guard lock(mu_);
  return router_.MeshPeers(topic);
}

std::vector<PeerId> GossipEngine::TopicPeers(const std::string& topic) const {
  std::lock_guard lock(mu_);
  return router_.TopicPeers(topic);
}

void GossipEngine::Disconnected(const PeerId& peer) {
  std::lock_guard lock(mu_);
  if (state_ == State::kRunning) RemovePeerLocked(peer);
}

void GossipEngine::Send(const PeerId& peer, Bytes rpc) {
  auto it = writers_.find(peer);
  if (it != writers_.end()) (void)it->second->Queue(std::move(rpc));
}

void GossipEngine::Deliver(const Message& message) {
  auto it = subscriptions_.find(message.topic);
  if (it == subscriptions_.end()) return;
  for (auto& queue : it->second) queue->Push(message);
}

base::Status GossipEngine::HandleRpc(const PeerId& peer, ByteView rpc) {
  std::lock_guard lock(mu_);
  if (state_ != State::kRunning) return base::MakeError("gossipsub stopped");
  return router_.HandleRpc(peer, rpc);
}

void GossipEngine::WriterEnded(const PeerId& peer, const PeerTask* writer) {
  std::lock_guard lock(mu_);
  auto it = writers_.find(peer);
  if (it != writers_.end() && it->second.get() == writer) RemovePeerLocked(peer);
}

// A peer's newest inbound stream replaces the one read before.
void GossipEngine::Accept(std::unique_ptr<Stream> stream) {
  std::lock_guard lock(mu_);
  if (state_ != State::kRunning) {
    stream->Reset();
    return;
  }
  const PeerId peer = stream->RemotePeer();
  AddPeerLocked(peer);
  auto& reader = readers_[peer];
  if (reader != nullptr) Retire(std::move(reader));
  reader = std::make_unique<PeerReader>(*this, std::move(stream));
}

void GossipEngine::AddPeerIfMeshsub(const PeerId& peer) {
  if (host_.ConnectednessTo(peer) != Connectedness::kConnected) return;
  if (!SpeaksMeshsub(host_.Peers().Protocols(peer))) return;
  std::lock_guard lock(mu_);
  if (state_ == State::kRunning) AddPeerLocked(peer);
}

void GossipEngine::AddPeerLocked(const PeerId& peer) {
  if (writers_.contains(peer)) return;
  writers_.emplace(peer, std::make_unique<PeerWriter>(*this, host_, peer, options_.peer_queue));
  router_.AddPeer(peer);
}

void GossipEngine::RemovePeerLocked(const PeerId& peer) {
  router_.RemovePeer(peer);
  if (auto it = writers_.find(peer); it != writers_.end()) {
    Retire(std::move(it->second));
    writers_.erase(it);
  }
  if (auto it = readers_.find(peer); it != readers_.end()) {
    Retire(std::move(it->second));
    readers_.erase(it);
  }
}

void GossipEngine::Retire(std::unique_ptr<PeerTask> task) {
  task->Halt();
  retired_.push_back(std::move(task));
}

// Beats on a grid of the period from the start; a beat missed (the host
// was too slow) is skipped, not made up.
void GossipEngine::RunHeartbeat(std::stop_token stop) {
  const auto period = options_.params.heartbeat;
  auto next = base::AddSaturated(time_.Monotonic(), period);
  while (time_.SleepUntil(next, stop)) {
    Tasks finished;
    {
      std::lock_guard lock(mu_);
      router_.Heartbeat();
      finished.swap(retired_);
    }
    finished.clear();
    const auto now = time_.Monotonic();
    while (next <= now) next = base::AddSaturated(next, period);
  }
}

Subscription::Subscription(std::shared_ptr<GossipEngine> engine, std::string topic,
                           std::shared_ptr<SubscriptionQueue> queue)
    : engine_(std::move(engine)), topic_(std::move(topic)), queue_(std::move(queue)) {}

Subscription::~Subscription() { Cancel(); }

std::optional<Message> Subscription::Next(std::stop_token stop) { return queue_->Next(std::move(stop)); }

void Subscription::Cancel() { engine_->Cancel(topic_, queue_); }

Topic::Topic(std::shared_ptr<GossipEngine> engine, std::string name)
    : engine_(std::move(engine)), name_(std::move(name)) {}

Topic::~Topic() { engine_->Leave(name_); }

base::Status Topic::Publish(ByteView data) { return engine_->Publish(name_, data); }

base::Result<std::unique_ptr<Subscription>> Topic::Subscribe() { return engine_->Subscribe(name_); }

GossipSub::GossipSub(Host& host, base::TimeBase& time, Options options)
    : engine_(std::make_shared<GossipEngine>(host, time, options)) {}

GossipSub::~GossipSub() { Stop(); }

base::Status GossipSub::Start() { return engine_->Start(); }

void GossipSub::Stop() { engine_->Stop(); }

base::Result<std::unique_ptr<Topic>> GossipSub::Join(const std::string& topic) { return engine_->Join(topic); }

std::vector<PeerId> GossipSub::MeshPeers(const std::string& topic) const { return engine_->MeshPeers(topic); }

std::vector<PeerId> GossipSub::TopicPeers(const std::string& topic) const { return engine_->TopicPeers(topic); }

}  // namespace velkarin::p2p::gossipsub
