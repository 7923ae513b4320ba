/*
 * Keeps the number of upstream servers at its target and chooses which of them steer. Run makes
 * one Pass per tick: it requests a server when some are missing, cancels the farthest when there
 * are too many, and otherwise looks for a better one on every second pass; then it adjusts
 * steering, drops unqualified servers and compares their samples. The invitationSent flag gates
 * requests, and a replacement or swap must already have been proposed on an earlier pass. The
 * server table is read under tablesLock, with record locks taken inside it.
 */
#include "mesh/control_loop.h"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/go_format.h"
#include "base/stop_any.h"
#include "base/ticker.h"
#include "core/events/tessarin_log_entries.h"
#include "discipline/statistics/welch_ttest.h"
#include "mesh/discovery.h"
#include "mesh/peer_handler.h"

namespace velkarin::mesh {

// These forwards give the loop a single object to talk to: feed traffic goes to the peer handler,
// the choice of candidates and blacklisting to discovery.
bool HandlerControlPeers::SendRequestFeed(const p2p::PeerId& peer) { return handler_.SendRequestFeed(peer); }
void HandlerControlPeers::SendCancelFeed(const p2p::PeerId& peer) { handler_.SendCancelFeed(peer); }
void HandlerControlPeers::Delete(const std::shared_ptr<ConnectedPeer>& record) { handler_.Delete(record); }
void HandlerControlPeers::removeServer(const std::shared_ptr<ConnectedPeer>& record) {
  (void)handler_.removeServer(record);
}
void HandlerControlPeers::CancelAllPeers() { handler_.CancelAllPeers(); }
base::Result<Pair> HandlerControlPeers::GetBestServerAvailable(bool any_capability) {
  return discovery_.GetBestServerAvailable(any_capability);
}
void HandlerControlPeers::BlacklistPeer(const p2p::PeerId& peer) { discovery_.BlacklistPeer(peer); }

ControlSettings MakeControlSettings(const core::TessarinConfig& config) {
  ControlSettings settings;
  settings.seatsToFill = config.seats_to_fill;
  settings.concurrentSources = config.concurrent_sources;
  settings.isBetterFactor = config.advanced.is_better_factor;
  settings.activeSyncInterval = config.active_sync_interval;
  settings.activeDelayReqInterval = config.active_delayrequest_interval;
  settings.monitorSyncInterval = config.monitor_sync_interval;
  settings.monitorDelayReqInterval = config.monitor_delayrequest_interval;
  settings.debug = config.debug;
  return settings;
}

namespace {

// Used only when no seed is supplied; a supplied one makes the switch delays repeatable.
std::uint64_t ClockSeed(base::TimeBase& time) {
  return static_cast<std::uint64_t>(time.WallNow().UnixNanos());
}

// Better by the factor and by more than the minimum gain.
bool MuchBetter(float worse, float better, float factor) {
  // Both tests must hold. With a factor of 1.5, 200 against 100 passes the first since 200 > 150,
  // but the gap of 100 must also exceed the minimum gain, which keeps tiny distances from causing
  // changes.
  return worse > factor * better && std::fabs(worse - better) > kMinimumDistanceGain;
}

}  // namespace

ControlLoop::ControlLoop(std::stop_token done, ControlSettings settings, ControlParts parts)
    : done_(std::move(done)),
      settings_(settings),
      state_(*parts.state),
      scores_(*parts.scores),
      peers_(*parts.peers),
      time_(*parts.time),
      timers_(*parts.timers),
      events_(parts.events),
      random_(parts.seed ? *parts.seed : ClockSeed(*parts.time)) {}

ControlLoop::~ControlLoop() = default;

void ControlLoop::Run(std::stop_token stop) {
  base::StopAny ends{stop, done_};
  base::Ticker ticker(time_, kControlInterval);
  while (ticker.Next(ends.Token()) && !done_.stop_requested()) Pass();
  // Feeds are cancelled only when done has fired, not when just this loop is stopped. ended_ fires
  // afterwards, so a successful WaitForEnd means the cancelling call has returned.
  if (done_.stop_requested()) peers_.CancelAllPeers();
  ended_.TryFire(0);
}

bool ControlLoop::WaitForEnd(base::Duration limit) {
  // The saturating addition keeps a very long limit from wrapping into a deadline already past.
  return time_.WaitUntil(ended_, base::AddSaturated(time_.Monotonic(), limit)) != base::Wakeup::kDeadline;
}

void ControlLoop::Pass() {
  std::int64_t servers = 0;
  {
    std::lock_guard tables(state_.tablesLock);
    servers = static_cast<std::int64_t>(state_.serverPeers.size());
  }
  // With 3 seats and 2 servers this is 1 and a request is tried; with 5 servers it is -2, yet only
  // one is dropped per pass.
  const std::int64_t missing = settings_.seatsToFill - servers;
  if (missing > 0) {
    findPeerServerAndSendRequest(std::nullopt);
  } else if (missing < 0) {
    pruneHighest();
  } else if (mainLoopCounter_ % 2 == 0) {
    verifyWeAreUsingBestPeerServer();
  }
  // Logged ahead of the steering step, so the entries show the roles before this pass changes
  // them.
  if (mainLoopCounter_ % kStatsPasses == 0) logTessarinStats();
  optimiseWhichSourcesAreUsedForSteering();
  removeCapabilitylessPeers();
  calculateServerWelchTwoSampleTTests();
  ++mainLoopCounter_;
}

void ControlLoop::ClearInvitation() { state_.invitationSent = false; }

void ControlLoop::findPeerServerAndSendRequest(std::optional<p2p::PeerId> peer) {
  bool idle = false;
  // Test and claim are one atomic step because a pass and the delayed request run on different
  // threads and only one of them may go on.
  if (!state_.invitationSent.compare_exchange_strong(idle, true)) return;
  State* state = &state_;
  // Reopens the gate when nothing else does. The early returns below leave the flag set and count
  // on this timer. The callback holds the State pointer, so the state must outlive it.
  const auto timer = timers_.Schedule(kInvitationGuard, [state] { state->invitationSent = false; });
  state_.invitationTimer = timer;

  if (!peer) {
    const auto best = peers_.GetBestServerAvailable(false);
    if (settings_.debug) logger_.Debug(fmt::format("In FPSASR: BestServer: {}", best.ok() ? best->Key.ToText() : ""));
    if (!best.ok()) return;
    peer = best->Key;
  }
  {
    std::lock_guard tables(state_.tablesLock);
    // A peer in either table is passed over: a server already feeds us, and asking a client would
    // have two nodes feed each other.
    if (state_.serverPeers.count(*peer) > 0 || state_.clientPeers.count(*peer) > 0) return;
  }
  if (!isPeerSubstantiallyBetterThanMyself(*peer)) return;
  if (peers_.SendRequestFeed(*peer)) return;

  logger_.Warn(fmt::format("Unable to send peer request to: {}. Blacklisting...", peer->ToText()));
  // The timer goes first so that it cannot clear the flag of a later request, and the peer is
  // blacklisted before the gate opens for the next choice.
  timers_.Cancel(timer);
  peers_.BlacklistPeer(*peer);
  ClearInvitation();
}

bool ControlLoop::isPeerSubstantiallyBetterThanMyself(const p2p::PeerId& peer) {
  float theirs = 0;
  {
    std::lock_guard lock(state_.lock);
    const auto found = state_.foreignSeats.find(peer);
    if (found == state_.foreignSeats.end()) {
      if (settings_.debug) logger_.Debug("In IPSBTM: Peer not found");
      return false;
    }
    theirs = found->second.announceMessage.upstreamquality().rootdistance();
  }
  const float ours = scores_.OurQualityToAdvertise().rootdistance();
  // The factor scales our own distance: at 0.8 and 1000 the peer needs 800 or less.
  if (theirs <= kSubstantiallyBetterFactor * ours) return true;
  logger_.Debug("In IPSBTM: Peer not better than myself");
  return false;
}

// The caller must hold tablesLock; the shared pointer keeps the record alive after the lock is
// released.
std::shared_ptr<ConnectedPeer> ControlLoop::ServerLocked(const p2p::PeerId& peer) const {
  const auto found = state_.serverPeers.find(peer);
  return found == state_.serverPeers.end() ? nullptr : found->second;
}

void ControlLoop::pruneHighest() {
  const auto worst = scores_.GetServerWithHighestRemoteRootDistance();
  if (!worst.ok()) return;
  std::shared_ptr<ConnectedPeer> record;
  {
    std::lock_guard tables(state_.tablesLock);
    record = ServerLocked(worst->Key);
  }
  // The server may have left the table since the scores were read.
  if (!record) return;
  peers_.SendCancelFeed(worst->Key);
  peers_.Delete(record);
}

void ControlLoop::verifyWeAreUsingBestPeerServer() {
  if (state_.invitationSent || alreadyWaiting_) return;
  const auto worst = scores_.GetServerWithHighestRemoteRootDistance();
  if (!worst.ok()) return;
  const auto best = peers_.GetBestServerAvailable(false);
  if (!best.ok()) {
    // With no candidate the confirmations start over.
    proposedNew_.count = 1;
    return;
  }
  if (!MuchBetter(worst->Value, best->Value, settings_.isBetterFactor)) return;
  // A different pair starts again at 1. If kConfirmations were 3, the first three sightings would
  // bring the count to 3 and the fourth would start the request.
  if (!proposedNew_.Is(worst->Key, best->Key)) {
    proposedNew_ = ProposedChange{worst->Key, best->Key, 1};
  } else if (proposedNew_.count < kConfirmations) {
    ++proposedNew_.count;
  } else {
    // The new server comes on top of the full seats; once it is filed, a later pass sees the
    // surplus and pruneHighest cancels the farthest one.
    StartDelayedRequest(best->Key);
  }
}

base::Duration ControlLoop::SwitchDelay() {
  std::lock_guard lock(randomLock_);
  // The distribution includes both ends, so one is taken off to stay below the maximum. The random
  // delay keeps nodes that spot the same better server from all asking at once.
  std::uniform_int_distribution<base::Duration::rep> nanos(0, kMaxSwitchDelay.count() - 1);
  return base::Duration(nanos(random_));
}

void ControlLoop::StartDelayedRequest(const p2p::PeerId& peer) {
  // Set before the thread exists, so the next pass cannot start a second request.
  alreadyWaiting_ = true;
  const auto delay = SwitchDelay();
  // The previous request has cleared alreadyWaiting_ and is ending.
  if (delayed_.joinable()) delayed_.join();
  delayed_ = std::jthread([this, peer, delay](std::stop_token stop) {
    // Abandoned when done fires: no request once shutdown has begun.
    base::StopAny ends{stop, done_};
    if (time_.SleepFor(delay, ends.Token())) findPeerServerAndSendRequest(peer);
    alreadyWaiting_ = false;
  });
}

void ControlLoop::SetSteering(ConnectedPeer& record, bool monitor_only) {
  std::lock_guard lock(record.lock);
  // Stored even without a port instance, so the record still carries its role.
  record.monitorOnly = monitor_only;
  if (!record.ptpClient) return;
  record.ptpClient->SetMonitorOnly(monitor_only);
  if (monitor_only) {
    record.ptpClient->SetInterval(settings_.monitorSyncInterval, settings_.monitorDelayReqInterval);
  } else {
    record.ptpClient->SetInterval(settings_.activeSyncInterval, settings_.activeDelayReqInterval);
  }
}

void ControlLoop::Demote(ConnectedPeer& record) { SetSteering(record, true); }
void ControlLoop::Promote(ConnectedPeer& record) { SetSteering(record, false); }

namespace {

std::int64_t CounterOf(const ConnectedPeer& record) {
  std::lock_guard lock(record.lock);
  return record.counter;
}

std::pair<std::string, float> Described(const ConnectedPeer& record) {
  std::lock_guard lock(record.lock);
  return {record.addr.String(), record.upstreamQuality.rootdistance()};
}

void ClearCounter(ConnectedPeer& record) {
  std::lock_guard lock(record.lock);
  record.counter = 0;
}

}  // namespace

// The caller holds tablesLock. False means a swap still awaits confirmation; true makes the caller
// set the count back to 1.
bool ControlLoop::ChangeSteeringLocked() {
  // Both lists are used as ascending by distance: the back of the active one is the worst steering
  // source, the front of the other the best candidate.
  const auto& active = scores_.ActivePeerIDRootDistanceOrdered().pairs;
  const auto& monitoring = scores_.NoneActivePeerIDRootDistanceOrdered().pairs;
  if (!active.empty() && !monitoring.empty() &&
      MuchBetter(active.back().Value, monitoring.front().Value, settings_.isBetterFactor)) {
    const auto demoted = ServerLocked(active.back().Key);
    const auto promoted = ServerLocked(monitoring.front().Key);
    // Both counters must exceed the threshold, and a swap clears them, so two sources cannot trade
    // places on every pass.
    if (!demoted || !promoted || CounterOf(*demoted) <= kSwapKeepalives || CounterOf(*promoted) <= kSwapKeepalives) {
      return true;
    }
    if (!proposedChange_.Is(demoted->peerID, promoted->peerID)) {
      proposedChange_ = ProposedChange{demoted->peerID, promoted->peerID, 1};
      return false;
    }
    if (proposedChange_.count < kConfirmations) {
      ++proposedChange_.count;
      return false;
    }
    if (settings_.debug) {
      const auto [from_ip, from_distance] = Described(*demoted);
      const auto [to_ip, to_distance] = Described(*promoted);
      logger_.Debug(fmt::sprintf("Changing from %s (%s) to %s (%s)", from_ip, base::FormatFloatFixed(from_distance, 0), to_ip,
                                  base::FormatFloatFixed(to_distance, 0)));
    }
    ClearCounter(*demoted);
    ClearCounter(*promoted);
    // Demoting first keeps the number of steering sources from rising above its level during the
    // swap.
    Demote(*demoted);
    Promote(*promoted);
    return true;
  }
  const auto actives = static_cast<std::int64_t>(active.size());
  // Without a swap to consider, the number of steering sources moves by at most one per pass: 4
  // active with 2 wanted takes two passes.
  if (actives < settings_.concurrentSources && !monitoring.empty()) {
    if (const auto record = ServerLocked(monitoring.front().Key)) Promote(*record);
  } else if (actives > settings_.concurrentSources) {
    if (const auto record = ServerLocked(active.back().Key)) Demote(*record);
  }
  return true;
}

void ControlLoop::optimiseWhichSourcesAreUsedForSteering() {
  std::lock_guard tables(state_.tablesLock);
  // A target of zero leaves the roles alone and counts as settled.
  const bool settled = settings_.concurrentSources == 0 || ChangeSteeringLocked();
  scores_.CalculateServerPeerMinMaxAverageRootDistanceValues();
  if (settled) proposedChange_.count = 1;
}

void ControlLoop::removeCapabilitylessPeers() {
  const bool weAreUtc = HasCapability(scores_.OurQualityToAdvertise(), kUtcSource);
  std::vector<std::shared_ptr<ConnectedPeer>> unqualified;
  {
    std::lock_guard tables(state_.tablesLock);
    for (const auto& [peer, record] : state_.serverPeers) {
      std::lock_guard lock(record->lock);
      const auto& quality = record->upstreamQuality;
      const bool onlyHqosc = quality.capabilities_size() == 1 && quality.capabilities(0).capabilitytype() == kHqosc;
      // A distance of exactly 1e9 is kept. A server offering only kHqosc is dropped just when this
      // node itself has kUtcSource.
      if (quality.capabilities_size() == 0 || quality.rootdistance() > kUnmeasuredDistance ||
          (weAreUtc && onlyHqosc)) {
        unqualified.push_back(record);
      }
    }
  }
  // Removal waits until the walk is over and tablesLock is free, since erasing from the map during
  // the loop could invalidate its iterator.
  for (const auto& record : unqualified) peers_.removeServer(record);
}

void ControlLoop::calculateServerWelchTwoSampleTTests() {
  std::lock_guard tables(state_.tablesLock);
  std::vector<std::pair<p2p::PeerId, discipline::StdDev>> samples;
  for (const auto& [peer, record] : state_.serverPeers) {
    std::lock_guard lock(record->lock);
    if (!record->ptpClient) continue;
    if (auto sample = record->ptpClient->GetStdDev()) samples.emplace_back(peer, std::move(*sample));
  }
  ReputationScores results;
  // Each pair is tested once and its result goes to both servers, so three servers give three
  // tests and up to two results each. Below two samples nothing is tested, and the empty result is
  // still passed on.
  for (std::size_t i = 0; samples.size() >= 2 && i < samples.size(); ++i) {
    for (std::size_t j = i + 1; j < samples.size(); ++j) {
      const auto result =
          discipline::TwoSampleWelchTTest(samples[i].second, samples[j].second, discipline::LocationHypothesis::kDifferent);
      if (!result.ok()) continue;
      results[samples[i].first].push_back(*result);
      results[samples[j].first].push_back(*result);
    }
  }
  scores_.updateReputationScoresToServers(std::move(results));
}

void ControlLoop::logTessarinStats() {
  auto& sink = events_ ? *events_ : core::ProcessEventSink();
  std::lock_guard tables(state_.tablesLock);
  for (const auto& [peer, record] : state_.serverPeers) {
    core::TessarinPeerLogEntry entry;
    {
      std::lock_guard lock(record->lock);
      entry.Name = record->friendlyName;
      entry.Addr = record->addr.String();
      entry.ID = peer.ToText();
      entry.Distance = record->totalRootDistance;
      entry.EOS = record->localErrorOfSource;
      entry.MonitorOnly = record->monitorOnly;
    }
    // The record's lock is already released here, so the sink does not hold up users of that
    // record; tablesLock is still held.
    entry.Log(sink);
  }
}

}  // namespace velkarin::mesh
