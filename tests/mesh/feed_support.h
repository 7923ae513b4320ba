#pragma once
// What the feed tests share: a PTP engine that records the feeds it is
// asked to start and stop, and a pump that does the stream handlers' job
// on an in-memory host (read the whole stream, decode, authenticate as
// the stream peer's message, hand it to a queue).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh/feed_engine.h"
#include "mesh/node.h"
#include "mesh/peer_message.h"
#include "p2p/host/host.h"

namespace velkarin::mesh::testing {

inline const std::string kRequestProtocol = "/velkarin/setup_req/1.0.1";
inline const std::string kResponseProtocol = "/velkarin/setup_resp/1.0.1";
inline const std::string kAckProtocol = "/velkarin/setup_ack/1.0.1";

// Waits (up to 10 s of real time) until done() holds.
inline bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct RecordedPort final : FeedPort {
  float GetErrorOfSource() override { return 40; }
};

// One start as the engine saw it, with the origin's fields.
struct StartedFeed {
  ptp::TessarinSessionConfig config;
  std::string name;
  int type = -1;
  int vlan = -1;
  std::string description;
  std::string iface;
  std::string identifier;
};

class RecordingEngine final : public FeedEngine {
 public:
  explicit RecordingEngine(ptp::ClockIDField clock) : clock_(clock) {}

  base::Result<std::shared_ptr<FeedPort>> StartTessarinTimeSource(std::shared_ptr<const ptp::Origin> origin,
                                                                 const ptp::TessarinSessionConfig& feed) override {
    std::unique_lock lock(mu_);
    starts_.push_back({feed, origin->Name(), origin->Type(), origin->Vlan(), origin->Description(), origin->Iface(),
                       origin->Identifier()});
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    if (failure_) return base::MakeError(*failure_);
    return std::shared_ptr<FeedPort>(std::make_shared<RecordedPort>());
  }
  void StopTessarinTimeSource(const ptp::TessarinSessionConfig& feed) override {
    std::lock_guard lock(mu_);
    stops_.push_back(feed.LocalPortNumber);
    changed_.notify_all();
  }
  ptp::ClockIDField GetClockID() const override { return clock_; }

  // Starts wait in the engine until Release.
  void Hold() { Set([this] { held_ = true; }); }
  void Release() { Set([this] { held_ = false; }); }
  void FailWith(std::string error) { Set([&] { failure_ = std::move(error); }); }

  std::vector<StartedFeed> Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  // The local port numbers of the stops, in order.
  std::vector<std::uint16_t> Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  bool WaitForStarts(std::size_t n) const { return WaitFor([&] { return starts_.size() >= n; }); }
  bool WaitForStops(std::size_t n) const { return WaitFor([&] { return stops_.size() >= n; }); }

 private:
  void Set(const std::function<void()>& change) {
    std::lock_guard lock(mu_);
    change();
    changed_.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }

  const ptp::ClockIDField clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool held_ = false;
  std::optional<std::string> failure_;
  std::vector<StartedFeed> starts_;
  std::vector<std::uint16_t> stops_;
};

// Installs handlers for the three set-up protocols on host that hand
// every genuine message to queue, with the stream's remote IP, waiting
// until it is taken or stop fires. Handlers the host is still running
// keep what they use alive.
class SetupPump {
 public:
  SetupPump(p2p::Host& host, std::shared_ptr<const Node> node, std::shared_ptr<PeerQueue> queue,
            std::stop_token stop)
      : host_(host), shared_(std::make_shared<Shared>(std::move(node), std::move(queue), std::move(stop))) {
    const std::pair<const std::string*, SetupProtocol> protocols[] = {
        {&kRequestProtocol, SetupProtocol::kRequest},
        {&kResponseProtocol, SetupProtocol::kResponse},
        {&kAckProtocol, SetupProtocol::kAck}};
    for (const auto& [name, protocol] : protocols) {
      host_.SetStreamHandler(*name, [shared = shared_, protocol = protocol](std::unique_ptr<p2p::Stream> stream) {
        Handle(*shared, protocol, *stream);
      });
    }
  }
  ~SetupPump() { Stop(); }

  // The host answers no set-up stream from now on, like a node gone away.
  void Stop() {
    for (const auto* name : {&kRequestProtocol, &kResponseProtocol, &kAckProtocol}) host_.RemoveStreamHandler(*name);
  }
  // How many messages the queue has taken.
  std::size_t Delivered() const { return shared_->delivered; }

 private:
  struct Shared {
    Shared(std::shared_ptr<const Node> n, std::shared_ptr<PeerQueue> q, std::stop_token s)
        : node(std::move(n)), queue(std::move(q)), stop(std::move(s)) {}
    std::shared_ptr<const Node> node;
    std::shared_ptr<PeerQueue> queue;
    std::stop_token stop;
    std::atomic<std::size_t> delivered{0};
  };
  static void Handle(Shared& shared, SetupProtocol protocol, p2p::Stream& stream) {
    auto bytes = p2p::ReadToEnd(stream, 64 * 1024, shared.stop);
    stream.Close();
    PeerMessage m;
    if (!bytes.ok() || !m.message.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) return;
    if (!Authenticate(*shared.node, m.message, stream.RemotePeer())) return;
    m.protocol = protocol;
    m.remote_ip = stream.RemoteIp();
    if (shared.queue->Send(std::move(m), shared.stop)) ++shared.delivered;
  }

  p2p::Host& host_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velkarin::mesh::testing
