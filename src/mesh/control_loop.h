#pragma once
// The mesh's control loop: every 5 s it keeps the number of upstream feeds
// at the configured count (requesting one from the best announcer, or
// dropping the worst), moves to a much better announcer after a stable
// observation and a random delay, decides which upstreams steer and which
// only monitor, drops upstreams whose capabilities no longer qualify,
// ranks the upstreams against each other with Welch t-tests and publishes
// one event per upstream every 30 s.
//
// The invitation mark and the pending-switch flag are shared with the
// invitation timer and the delayed switch request; the proposals and the
// pass counter belong to the loop's task alone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>

#include "base/result.h"
#include "base/time.h"
#include "base/time_base.h"
#include "base/timer_service.h"
#include "core/config/config.h"
#include "core/events/event_sink.h"
#include "core/logging/logger.h"
#include "discipline/statistics/std_dev.h"
#include "mesh/scores.h"
#include "mesh/state.h"
#include "p2p/crypto/peer_id.h"

namespace velkarin::mesh {

class PeerHandler;
class NodeDiscovery;

inline constexpr base::Duration kControlInterval = 5 * base::kSecond;
// How long a sent invitation keeps further requests back.
inline constexpr base::Duration kInvitationGuard = 10 * base::kSecond;
// The delayed switch request waits a random time below this.
inline constexpr base::Duration kMaxSwitchDelay = 120 * base::kSecond;
// An announcer at most this many times our own distance is worth a feed.
inline constexpr float kSubstantiallyBetterFactor = 5.0f;
// Distances must differ by more than this to count as better.
inline constexpr float kMinimumDistanceGain = 50.0f;
// Keepalives each of two feeds needs since the last swap before a swap.
inline constexpr std::int64_t kSwapKeepalives = 120;
// Confirmations a proposal collects before it is acted on.
inline constexpr std::int64_t kConfirmations = 5;
// Passes between two rounds of upstream events (every 30 s).
inline constexpr std::uint64_t kStatsPasses = 6;

// What the loop asks of the peer handler and of discovery.
class ControlPeers {
 public:
  virtual ~ControlPeers() = default;
  virtual bool SendRequestFeed(const p2p::PeerId& peer) = 0;
  virtual void SendCancelFeed(const p2p::PeerId& peer) = 0;
  virtual void Delete(const std::shared_ptr<ConnectedPeer>& record) = 0;
  virtual void removeServer(const std::shared_ptr<ConnectedPeer>& record) = 0;
  virtual void CancelAllPeers() = 0;
  virtual base::Result<Pair> GetBestServerAvailable(bool any_capability) = 0;
  virtual void BlacklistPeer(const p2p::PeerId& peer) = 0;
};

// The production peers: the peer handler and node discovery.
class HandlerControlPeers final : public ControlPeers {
 public:
  HandlerControlPeers(PeerHandler& handler, NodeDiscovery& discovery) : handler_(handler), discovery_(discovery) {}
  bool SendRequestFeed(const p2p::PeerId& peer) override;
  void SendCancelFeed(const p2p::PeerId& peer) override;
  void Delete(const std::shared_ptr<ConnectedPeer>& record) override;
  void removeServer(const std::shared_ptr<ConnectedPeer>& record) override;
  void CancelAllPeers() override;
  base::Result<Pair> GetBestServerAvailable(bool any_capability) override;
  void BlacklistPeer(const p2p::PeerId& peer) override;

 private:
  PeerHandler& handler_;
  NodeDiscovery& discovery_;
};

// The loop's settings, from clock_sync.tessarin.
struct ControlSettings {
  std::int64_t seatsToFill = 0;
  std::int64_t concurrentSources = 0;
  float isBetterFactor = 0;
  std::int8_t activeSyncInterval = 0;
  std::int8_t activeDelayReqInterval = 0;
  std::int8_t monitorSyncInterval = 0;
  std::int8_t monitorDelayReqInterval = 0;
  bool debug = false;
};

ControlSettings MakeControlSettings(const core::TessarinConfig& config);

struct ProposedChange {
  std::optional<p2p::PeerId> old;
  std::optional<p2p::PeerId> new_;
  std::int64_t count = 0;

  bool Is(const p2p::PeerId& o, const p2p::PeerId& n) const { return old == o && new_ == n; }
};

struct ControlParts {
  State* state = nullptr;
  ScoreStore* scores = nullptr;
  ControlPeers* peers = nullptr;
  base::TimeBase* time = &base::RealTimeBase();
  base::TimerService* timers = &base::SharedTimerService();
  // Where the upstream events go; null: the process's sink.
  core::EventSink* events = nullptr;
  // The switch delay's generator; seeded from the clock when absent.
  std::optional<std::uint64_t> seed;
};

class ControlLoop {
 public:
  ControlLoop(std::stop_token done, ControlSettings settings, ControlParts parts);
  // Ends the delayed switch request, if one waits.
  ~ControlLoop();
  ControlLoop(const ControlLoop&) = delete;
  ControlLoop& operator=(const ControlLoop&) = delete;

  // A pass every 5 s until stop or done fires; on done every feed is
  // cancelled before the loop ends.
  void Run(std::stop_token stop);
  // Waits, at most limit, until Run has ended; true when it has.
  bool WaitForEnd(base::Duration limit);
  // One pass of the loop.
  void Pass();

  // Requests a feed from peer, or from the best announcer without one,
  // at most once per invitation guard.
  void findPeerServerAndSendRequest(std::optional<p2p::PeerId> peer);
  bool isPeerSubstantiallyBetterThanMyself(const p2p::PeerId& peer);
  void pruneHighest();
  void verifyWeAreUsingBestPeerServer();
  void optimiseWhichSourcesAreUsedForSteering();
  void removeCapabilitylessPeers();
  void calculateServerWelchTwoSampleTTests();
  void logTessarinStats();

  bool AlreadyWaiting() const { return alreadyWaiting_; }
  const ProposedChange& ProposedSwap() const { return proposedChange_; }
  const ProposedChange& ProposedNew() const { return proposedNew_; }
  std::uint64_t MainLoopCounter() const { return mainLoopCounter_; }

 private:
  void ClearInvitation();
  void StartDelayedRequest(const p2p::PeerId& peer);
  base::Duration SwitchDelay();
  // The swap or single change of step 2 and 3; false when a proposal ended
  // the pass early.
  bool ChangeSteeringLocked();
  // Monitor-only with the monitor intervals, or steering with the active
  // ones; a record without a port instance changes only its flag.
  void SetSteering(ConnectedPeer& record, bool monitor_only);
  void Demote(ConnectedPeer& record);
  void Promote(ConnectedPeer& record);
  std::shared_ptr<ConnectedPeer> ServerLocked(const p2p::PeerId& peer) const;

  std::stop_token done_;
  const ControlSettings settings_;
  State& state_;
  ScoreStore& scores_;
  ControlPeers& peers_;
  base::TimeBase& time_;
  base::TimerService& timers_;
  core::EventSink* events_;
  core::Logger logger_{"Tessarin/Controller"};

  std::atomic<bool> alreadyWaiting_{false};
  ProposedChange proposedChange_;
  ProposedChange proposedNew_;
  std::uint64_t mainLoopCounter_ = 0;
  base::Wakeup ended_;

  std::mutex randomLock_;
  std::mt19937_64 random_;
  std::jthread delayed_;
};

}  // namespace velkarin::mesh
