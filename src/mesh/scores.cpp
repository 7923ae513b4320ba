/*
 * Turns the server table, this host's capabilities and its clock state into the quality this node
 * advertises, and averages stored test results into a reputation per server. A rebuild walks the
 * table once, puts active and monitor-only upstreams into separate sorted lists, merges the active
 * ones' capabilities and then recomputes the advertised quality from them. A recompute by itself
 * reuses the lists of the last rebuild but reads errors and distances from the records afresh.
 * Both run under the caller's tables lock, while the advertised quality and the test results have
 * a lock of their own.
 */
#include "mesh/scores.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/exit_hook.h"
#include "base/stdout.h"
#include "base/text.h"
#include "core/config/holders.h"
#include "discipline/hostclocks/host_clock_controller.h"
#include "discipline/servo/controller.h"
#include "discipline/servo/servo.h"

namespace velkarin::mesh {

namespace {

// At this size neighbouring 32-bit floats are 64 apart, so adding a hop cost below 32 leaves the
// value unchanged.
constexpr float kUnreachable = 1e9f;

std::optional<std::int64_t> DecimalInteger(std::string_view text) {
  const auto value = base::ParseInt64(text);
  if (!value.ok()) return std::nullopt;
  return *value;
}

void Append(tessarin::UpstreamQuality& quality, std::string_view type, std::string_view parameters) {
  auto* c = quality.add_capabilities();
  c->set_capabilitytype(std::string(type));
  c->set_parameters(std::string(parameters));
}

tessarin::UpstreamQuality QualityOf(float distance, const Capabilities& capabilities) {
  tessarin::UpstreamQuality quality;
  quality.set_rootdistance(distance);
  for (const auto& [type, parameters] : capabilities) Append(quality, type, parameters);
  return quality;
}

// Later entries overwrite earlier ones, which lets Equals compare messages that repeat a type.
Capabilities LastOfEachType(const tessarin::UpstreamQuality& quality) {
  Capabilities out;
  for (const auto& c : quality.capabilities()) out[c.capabilitytype()] = c.parameters();
  return out;
}

}  // namespace

bool HasCapability(const tessarin::UpstreamQuality& quality, std::string_view type) {
  return std::any_of(quality.capabilities().begin(), quality.capabilities().end(),
                     [type](const tessarin::Capability& c) { return c.capabilitytype() == type; });
}

// Testing a first makes two NaNs equivalent and puts any number before NaN, the strict weak
// ordering that std::stable_sort requires.
bool PairList::ValueLess(float a, float b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

PairList getSortedPairList(const PeerIDRootDistance& distances) {
  PairList list;
  for (const auto& [peer, distance] : distances) list.pairs.push_back(Pair{peer, distance});
  // Stable, so upstreams at equal distance stay in the peer order of the map.
  std::stable_sort(list.pairs.begin(), list.pairs.end(),
                   [](const Pair& a, const Pair& b) { return PairList::ValueLess(a.Value, b.Value); });
  return list;
}

Capabilities ParseCapabilities(const std::vector<std::string>& texts) {
  Capabilities out;
  for (const auto& text : texts) {
    const auto parts = base::Split(text, '-');
    // "hqosc-120" gives type "hqosc" with parameters "120"; "hqosc" alone gives empty parameters,
    // which are stored rather than skipped.
    out[std::string(parts[0])] = parts.size() > 1 ? std::string(parts[1]) : std::string();
  }
  return out;
}

// With own "hqosc" 120 and upstreams sending "utcsource" "direct" and "hqosc" 80, the result is
// "hqosc" 80 and "utcsource" "indirect".
Capabilities MergeCapabilities(const Capabilities& own, const std::vector<tessarin::Capability>& upstreams) {
  Capabilities merged = own;
  for (const auto& c : upstreams) {
    const auto it = merged.find(c.capabilitytype());
    if (it == merged.end()) {
      // "direct" is what a node appends for a primary source of its own, so it must not be passed
      // on unchanged. The first upstream to bring a type settles its parameters, since later ones
      // find the entry; only "hqosc" can still change.
      const bool direct = c.capabilitytype() == kUtcSource && c.parameters() == "direct";
      merged.emplace(c.capabilitytype(), direct ? "indirect" : c.parameters());
      continue;
    }
    if (c.capabilitytype() != kHqosc) continue;
    const auto theirs = DecimalInteger(c.parameters());
    const auto ours = DecimalInteger(it->second);
    // Compared as numbers because text order would put "100" before "90". If either side does not
    // parse, the entry already merged stays.
    if (theirs && ours && *theirs < *ours) it->second = std::to_string(*theirs);
  }
  return merged;
}

bool Equals(const tessarin::UpstreamQuality& self, const tessarin::UpstreamQuality* other) {
  if (other == nullptr || !(self.rootdistance() == other->rootdistance())) return false;
  const auto theirs = LastOfEachType(*other);
  // Only self's types are looked up, so a type that other alone lists goes unnoticed and the order
  // of the arguments matters.
  for (const auto& [type, parameters] : LastOfEachType(self)) {
    const auto it = theirs.find(type);
    if (it == theirs.end() || it->second != parameters) return false;
  }
  return true;
}

ScoreEnvironment ProcessScoreEnvironment() {
  return ScoreEnvironment{
      [] { return discipline::servo::GetServo().GetOffsets().GetTimeSourceCount().first; },
      // Every host clock here is bound to a clock device record.
      [] { return discipline::hostclocks::GetController().GetMasterHostClock() != nullptr; },
      [](std::string_view line) { base::PrintLine(line); },
  };
}

// With a base cost of 1 and a software cost of 2 the hop is 3 on a clock device and 1 elsewhere.
float GetOtherHopCosts(const TessarinConfig& config, bool master_clock_on_device) {
  float hop = config.baseHopCost;
  // Only software time stamps have a rule of their own; the hardware cost
  // merely asks for the test.
  if ((config.swtsCost != 0 || config.hwtsCost != 0) && master_clock_on_device) hop += config.swtsCost;
  return hop;
}

// The two maxima may come from different upstreams: errors 3 and 1 with distances 5 and 10 and a
// weight of 2 give 2 * 3 + 10 = 16. Both start at 0, so negative values do not count, and std::max
// keeps the running value when a peer's number is NaN.
float GetMaxRemoteDistancePlusLocalErrorOfSourceFromActivePeers(State& state) {
  float max_error = 0;
  float max_distance = 0;
  bool any = false;
  for (const auto& [peer, record] : state.serverPeers) {
    std::lock_guard guard(record->lock);
    if (record->monitorOnly || !record->ptpClient) continue;
    any = true;
    max_error = std::max(max_error, record->ptpClient->GetErrorOfSource());
    max_distance = std::max(max_distance, record->upstreamQuality.rootdistance());
  }
  return any ? state.config.eosWeight * max_error + max_distance : 0;
}

ScoreStore::ScoreStore(State& state, const std::vector<std::string>& capabilities, ScoreEnvironment env)
    : state_(state), env_(std::move(env)), thisHostCapabilities_(ParseCapabilities(capabilities)) {}

void ScoreStore::CalculateServerPeerMinMaxAverageRootDistanceValues() {
  PeerIDRootDistance active;
  PeerIDRootDistance monitoring;
  std::vector<tessarin::Capability> gathered;
  std::optional<Pair> worst;
  for (const auto& [peer, record] : state_.serverPeers) {
    const float remote = record->GetRemoteDistance();
    // Monitor-only upstreams compete here too, as this comes before they are split off. The first
    // of equal distances stays, and NaN fails the test against 0.
    if (remote > 0 && (!worst || remote > worst->Value)) worst = Pair{peer, remote};
    const float total = record->GetRemoteDistancePlusLocalErrorOfSource();
    std::lock_guard guard(record->lock);
    if (record->monitorOnly) {
      monitoring[peer] = total;
      continue;
    }
    active[peer] = total;
    const auto& theirs = record->upstreamQuality.capabilities();
    // Copied out so that the merge can run after the record's lock is released.
    gathered.insert(gathered.end(), theirs.begin(), theirs.end());
  }
  worstRemoteRootDistance_ = std::move(worst);
  upstreamActivePeerCapabilities_ = MergeCapabilities(thisHostCapabilities_, gathered);
  activePeerIDRootDistanceOrdered_ = getSortedPairList(active);
  noneActivePeerIDRootDistanceOrdered_ = getSortedPairList(monitoring);
  // Has to come last: it picks its case by the new active list and advertises the newly merged
  // capabilities.
  CalculateHopDistance();
}

void ScoreStore::CalculateHopDistance() {
  // Read before the store's lock: the records' locks come first.
  const int primaries = env_.primarySources ? env_.primarySources() : 0;
  const float hop = GetOtherHopCosts(state_.config, env_.masterClockOnDevice && env_.masterClockOnDevice());
  const float e = GetMaxRemoteDistancePlusLocalErrorOfSourceFromActivePeers(state_);
  tessarin::UpstreamQuality quality;
  if (primaries > 0) {
    quality = QualityOf(hop, thisHostCapabilities_);
    // Appended after the configured capabilities, so if those already name "utcsource" this entry
    // is the one LastOfEachType keeps.
    Append(quality, kUtcSource, "direct");
  } else if (activePeerIDRootDistanceOrdered_.Len() > 0) {
    // A hop of 1 and an upstream part of 16 are advertised as 17, so the distance grows with each
    // hop that has a positive cost.
    quality = QualityOf(hop + e, upstreamActivePeerCapabilities_);
  } else {
    // The case was chosen by the list of the last rebuild, so e is 0 here unless the server table
    // has changed since then.
    quality = OwnQuality(hop, e);
  }
  // Taken only for the move; the quality is built in a local, so readers see either the old one or
  // the finished new one.
  std::lock_guard guard(lock_);
  ourQualityToAdvertise_ = std::move(quality);
}

tessarin::UpstreamQuality ScoreStore::OwnQuality(float hop, float e) const {
  const auto hqosc = thisHostCapabilities_.find(std::string(kHqosc));
  if (hqosc == thisHostCapabilities_.end()) return QualityOf(kUnreachable + hop + e, thisHostCapabilities_);
  const auto number = DecimalInteger(hqosc->second);
  // A parameter of "250" with a hop of 1 and e of 0 gives 250 / 100 + 1 = 3.5. The dereference
  // further down relies on Exit not returning.
  if (!number) {
    if (env_.printLine) env_.printLine(fmt::format("Unable to parse: {}", hqosc->second));
    base::Exit(-1);
  }
  return QualityOf(static_cast<float>(*number) / 100 + hop + e, thisHostCapabilities_);
}

base::Result<Pair> ScoreStore::GetServerWithHighestRemoteRootDistance() {
  // Taken here, whereas the two Calculate methods expect their caller to hold it already.
  std::lock_guard guard(state_.tablesLock);
  if (!worstRemoteRootDistance_) return base::MakeError("No current servers available");
  return *worstRemoteRootDistance_;
}

void ScoreStore::updateReputationScoresToServers(ReputationScores scores) {
  std::lock_guard guard(lock_);
  // Replaces the whole map, so a server absent from the new scores goes back to -1.
  reputationScoresToServers_ = std::move(scores);
}

float ScoreStore::getReputationScoreForServer(const p2p::PeerId& peer) {
  std::lock_guard guard(lock_);
  const auto found = reputationScoresToServers_.find(peer);
  // The check for an empty vector also keeps the division below from being by zero.
  if (found == reputationScoresToServers_.end() || found->second.empty()) return -1;
  double sum = 0;
  for (const auto& result : found->second) sum += result.P;
  // The plain mean of the P values: 0.2 and 0.6 give 0.4.
  return static_cast<float>(sum) / static_cast<float>(found->second.size());
}

tessarin::UpstreamQuality ScoreStore::OurQualityToAdvertise() const {
  std::lock_guard guard(lock_);
  return ourQualityToAdvertise_;
}

}  // namespace velkarin::mesh
