#pragma once
// The mesh controller: the mesh's one singleton. It holds the mesh state,
// sets up this agent's node (host, node key, set-up stream protocols) and
// starts the peer handler, which takes the set-up messages the streams
// hand over.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "base/result.h"
#include "base/time.h"
#include "base/time_base.h"
#include "base/timer_service.h"
#include "core/config/config.h"
#include "core/logging/logger.h"
#include "core/commands/command_registry.h"
#include "core/events/event_sink.h"
#include "mesh/announcements.h"
#include "mesh/control_loop.h"
#include "mesh/discovery.h"
#include "mesh/host_setup.h"
#include "mesh/node.h"
#include "mesh/peer_handler.h"
#include "mesh/peer_message.h"
#include "mesh/setup_protocol.h"
#include "mesh/state.h"
#include "ptp/common/fields.h"

namespace velkarin::mesh {

// Where the peer handler is made and started, once the node is set up: it
// takes the set-up messages from queue until done fires and scores its
// feeds in the controller's store. What it returns the controller keeps
// for as long as it lives, and cancels every feed of when done fires.
using StartPeerHandler = std::function<std::shared_ptr<PeerHandler>(Node& node, State& state, ScoreStore& scores,
                                                                    PeerQueue& queue, std::stop_token done)>;

// What the controller takes from the rest of the agent.
struct ControllerEnvironment {
  // The PTP engine's clock identity, and where the mesh domains go.
  ptp::ClockIDField clock_id{};
  std::function<void(std::set<std::uint8_t>)> set_tessarin_domains;
  // The port, interfaces and time base of the host; the interface and key
  // path come from the configuration.
  HostSettings host{};
  base::TimeBase* time = &base::RealTimeBase();
  base::TimerService* timers = &base::SharedTimerService();
  SetupStreamLimits stream_limits{};
  StartPeerHandler start_peer_handler;
  // Where the mesh's show commands go once the mesh runs; none: not
  // registered.
  core::CommandRegistry* registry = nullptr;
  // Where the upstream events go; null: the process's sink.
  core::EventSink* events = nullptr;
  // The seed of the switch delay; from the clock when absent.
  std::optional<std::uint64_t> seed;
};

class Controller {
 public:
  Controller(std::stop_token done, const core::TessarinConfig& config, ControllerEnvironment env);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Setup; on failure the mesh stays inactive and the rest of the agent
  // runs on. Otherwise the peer handler, node discovery and the control
  // loop start and the show commands are registered.
  void Start();
  // The host, the node, the set-up and announcement protocols and node
  // discovery. A host that cannot be made is logged and its error
  // returned; nothing after it is made.
  base::Status Setup();

  bool debug() const { return debug_; }
  std::int64_t DesiredConnectedness() const { return desiredConnectedness_; }
  base::Duration NodeTTL() const { return nodeTTL_; }
  State& GetState() { return *state_; }
  PeerQueue& Queue() { return queue_; }
  // Null until Setup has made them.
  p2p::Host* GetHost() { return host_.get(); }
  Node* GetNode() { return node_.get(); }
  NodeDiscovery* GetDiscovery() { return discovery_.get(); }
  PeerHandler* GetPeerHandler() { return peerHandler_.get(); }
  ControlLoop* GetControlLoop() { return loop_.get(); }

  // Once done has fired, waits a little longer than the cancels may take
  // for the control loop to have cancelled every feed, so the peers hear
  // of the end rather than wait out their dead timers; before done fires,
  // or without a loop, returns at once. The process's exit calls it: the
  // rest of the agent does not wait for the mesh once done has fired.
  void AwaitFeedCancels();

 private:
  DiscoverySettings DiscoveryConfig() const;
  void StartControlLoop();

  core::Logger logger_{"Tessarin/Controller"};
  std::stop_token done_;
  core::TessarinConfig config_;
  ControllerEnvironment env_;
  std::unique_ptr<State> state_;
  // Of state_, for as long as the controller lives.
  std::unique_ptr<ScoreStore> scores_;
  bool debug_ = false;
  std::int64_t desiredConnectedness_ = kDefaultDesiredConnectedness;
  base::Duration nodeTTL_ = base::Duration::max();

  // Declared in the order they depend on each other: each is gone before
  // what it uses.
  PeerQueue queue_{0};
  std::unique_ptr<p2p::Host> host_;
  std::unique_ptr<Node> node_;
  std::unique_ptr<PTPSetupProtocol> protocol_;
  std::unique_ptr<CapacityAnnouncementProtocol> announcements_;
  std::unique_ptr<NodeDiscovery> discovery_;
  std::shared_ptr<PeerHandler> peerHandler_;
  std::unique_ptr<HandlerControlPeers> controlPeers_;
  // Cancels every feed when done fires, then ends.
  std::unique_ptr<ControlLoop> loop_;
  std::jthread loopTask_;
  // loop_ once it runs, for AwaitFeedCancels on whichever thread exits.
  std::atomic<ControlLoop*> runningLoop_{nullptr};
};

// Makes the process's controller over clock_sync.tessarin once, and has
// the process's exit await its feed cancels before it flushes; later calls do nothing.
void NewController(std::stop_token done, ControllerEnvironment env);
// The process's controller; null before NewController.
Controller* ControllerInstance();

}  // namespace velkarin::mesh
