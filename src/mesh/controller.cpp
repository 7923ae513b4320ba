/*
 * Builds this agent's mesh and keeps its parts together. Construction only settles configuration,
 * state and scores; Start then makes the host, node, protocols and discovery through Setup, has a
 * callback from the environment supply the peer handler, and runs a ControlLoop over handler and
 * discovery on a thread of its own. If the host cannot be made, Start returns with none of these
 * running. At process exit AwaitFeedCancels holds the exiting thread for a bounded time, so that
 * the loop can cancel its feeds once done has fired.
 */
#include "mesh/controller.h"

#include <mutex>

#include <fmt/format.h>

#include "base/exit_hook.h"
#include "base/go_duration.h"
#include "core/config/holders.h"
#include "core/config/time_string.h"
#include "mesh/commands.h"

namespace velkarin::mesh {

namespace {
// A pass under way, then the cancels of every feed.
constexpr base::Duration kCancelWait = kCancelAllLimit + 2 * base::kSecond;
}  // namespace

// The initialisers lean on declaration order: state_ is built from the config_ and env_ members,
// not from the arguments, and scores_ takes *state_, so state_ must stay declared after the first
// two and before scores_.
Controller::Controller(std::stop_token done, const core::TessarinConfig& config, ControllerEnvironment env)
    : done_(std::move(done)),
      config_(config),
      env_(std::move(env)),
      state_(NewState(config_, env_.clock_id, env_.set_tessarin_domains)),
      scores_(std::make_unique<ScoreStore>(*state_, config_.capabilities, ProcessScoreEnvironment())),
      debug_(config_.debug) {
  env_.host.interface = config_.interface;
  env_.host.keypath = config_.keypath;
  if (!env_.host.time) env_.host.time = env_.time;
  // Zero or a negative number leaves the default of 20 in place.
  if (config_.discovery.desired_connectedness > 0) {
    desiredConnectedness_ = config_.discovery.desired_connectedness;
    logger_.Info(fmt::format("desired connectedness set to: {}", desiredConnectedness_));
  }
  if (!config_.discovery.peer_timeout.empty()) {
    // An unreadable timeout is logged but not fatal: nodeTTL_ then stays at the largest duration,
    // as with an empty one, and discovered addresses are kept for good.
    if (const auto ttl = core::ParseTimeString(config_.discovery.peer_timeout); ttl.ok()) {
      nodeTTL_ = *ttl;
    } else {
      logger_.Error(fmt::format("invalid TessarinPeerTimeout: {}", config_.discovery.peer_timeout));
    }
  }
  logger_.Info(fmt::format("node ttl set to: {}", base::FormatDuration(nodeTTL_)));
}

base::Status Controller::Setup() {
  auto host = setupP2PHost(env_.host, state_->config, logger_);
  if (!host.ok()) {
    logger_.Error(host.error());
    return base::MakeError(host.error());
  }
  host_ = std::move(*host);
  node_ = std::make_unique<Node>(*host_, *env_.time, *env_.timers);
  protocol_ = NewPTPSetupProtocol(*node_, queue_, done_, env_.stream_limits);
  announcements_ = std::make_unique<CapacityAnnouncementProtocol>(*node_, *state_, *scores_, *env_.time);
  discovery_ = std::make_unique<NodeDiscovery>(*node_, done_, *state_, *scores_, *announcements_,
                                               *env_.time, *env_.timers, DiscoveryConfig());
  return {};
}

DiscoverySettings Controller::DiscoveryConfig() const {
  DiscoverySettings settings;
  settings.mdns = config_.discovery.mdns;
  settings.dht = config_.discovery.dht;
  settings.dhtSeedList = config_.discovery.dht_seed_list;
  settings.nodeTTL = nodeTTL_;
  settings.desiredConnectedness = desiredConnectedness_;
  settings.debug = debug_;
  return settings;
}

void Controller::Start() {
  if (!Setup().ok()) {
    logger_.Error("Setup failed. Exiting...");
    return;
  }
  // The callback may be unset or return null; discovery then still runs, but no control loop is
  // started, as it has no handler to act through.
  if (env_.start_peer_handler) peerHandler_ = env_.start_peer_handler(*node_, *state_, *scores_, queue_, done_);
  discovery_->Start();
  if (peerHandler_) StartControlLoop();
  if (env_.registry) RegisterCliCommands(*env_.registry, MeshView{*state_, *scores_, *host_});
}

void Controller::StartControlLoop() {
  controlPeers_ = std::make_unique<HandlerControlPeers>(*peerHandler_, *discovery_);
  ControlParts parts;
  parts.state = state_.get();
  parts.scores = scores_.get();
  parts.peers = controlPeers_.get();
  parts.time = env_.time;
  parts.timers = env_.timers;
  parts.events = env_.events;
  parts.seed = env_.seed;
  loop_ = std::make_unique<ControlLoop>(done_, MakeControlSettings(config_), parts);
  // The thread holds a bare pointer to the loop. loopTask_ is declared after loop_, so on
  // destruction it is stopped and joined before the loop is freed.
  loopTask_ = std::jthread([loop = loop_.get()](std::stop_token stop) { loop->Run(stop); });
  runningLoop_.store(loop_.get(), std::memory_order_release);
}

void Controller::AwaitFeedCancels() {
  // The exit may come on another thread, so it reads the atomic copy instead of loop_; acquire
  // pairs with the release store in StartControlLoop. The wait's result is ignored: the exit goes
  // on after kCancelWait at the latest.
  ControlLoop* const loop = runningLoop_.load(std::memory_order_acquire);
  if (loop != nullptr && done_.stop_requested()) loop->WaitForEnd(kCancelWait);
}

namespace {
std::once_flag made;
Controller* instance = nullptr;
}  // namespace

void NewController(std::stop_token done, ControllerEnvironment env) {
  std::call_once(made, [&] {
    instance = new Controller(std::move(done), core::AppConfig().clock_sync.tessarin, std::move(env));
    // Made once and never destroyed, so the exit may always reach it; a
    // waiter, so what the cancels log is still flushed.
    base::AddExitWaiter([] { instance->AwaitFeedCancels(); });
  });
}

Controller* ControllerInstance() { return instance; }

}  // namespace velkarin::mesh
