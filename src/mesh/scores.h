#pragma once
// Root distance, capabilities and reputation. Every node advertises an
// upstream quality: a root distance (lower is better) and capabilities. A
// node with a primary source of its own is its hop cost away and
// "utcsource" "direct"; one fed through the mesh passes its active
// upstreams' capabilities on and adds its hop cost and measured error to
// their worst distance; one with a good local oscillator ("hqosc") adds
// its quality number / 100; one with nothing of this is 1e9 away. All
// distances and costs are 32-bit floats.
//
// The score store computes that quality, keeps the upstream feeds sorted
// by total root distance and keeps the reputation results between
// upstreams. Its lock guards the advertised quality and the reputation
// results; the upstream lists are read and written under the state's
// tables lock. Lock order: tables lock, a record's lock, the store's lock.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "discipline/statistics/welch_ttest.h"
#include "mesh/ptpsetup.pb.h"
#include "mesh/state.h"
#include "p2p/crypto/peer_id.h"

namespace velkarin::mesh {

struct Pair {
  p2p::PeerId Key;
  float Value = 0;
};

// Pairs in ascending order of Value; NaN sorts after every number, since
// peers send the floats and NaN would break the ordering.
class PairList {
 public:
  std::vector<Pair> pairs;

  std::size_t Len() const { return pairs.size(); }
  bool Less(std::size_t i, std::size_t j) const { return ValueLess(pairs[i].Value, pairs[j].Value); }
  void Swap(std::size_t i, std::size_t j) { std::swap(pairs[i], pairs[j]); }
  static bool ValueLess(float a, float b);
};

using PeerIDRootDistance = std::map<p2p::PeerId, float>;

PairList getSortedPairList(const PeerIDRootDistance& distances);

// The capability types the mesh acts on.
inline constexpr std::string_view kUtcSource = "utcsource";
inline constexpr std::string_view kHqosc = "hqosc";

// Whether the quality lists a capability of the type.
bool HasCapability(const tessarin::UpstreamQuality& quality, std::string_view type);

// Capability type -> parameters.
using Capabilities = std::map<std::string, std::string>;

// The configured capability texts ("type-parameters"): the type before
// the first "-", the parameters up to a second "-". A text without "-" is
// a type with empty parameters; a later type replaces an earlier one.
Capabilities ParseCapabilities(const std::vector<std::string>& texts);

// The active upstreams' capabilities over this host's: a new type is
// added ("utcsource" "direct" as "indirect"), an "hqosc" takes a smaller
// number when both are decimal integers, any other type keeps its value.
Capabilities MergeCapabilities(const Capabilities& own, const std::vector<tessarin::Capability>& upstreams);

// Whether other advertises the same root distance (NaN equals nothing) and
// the same parameters for each of self's capability types (the last of a
// repeated type counts). No other quality counts as different.
bool Equals(const tessarin::UpstreamQuality& self, const tessarin::UpstreamQuality* other);

// One Welch two-sample t-test between two upstreams.
using TTestResult = discipline::TTestResult;

using ReputationScores = std::map<p2p::PeerId, std::vector<TTestResult>>;

// What the store reads outside the mesh.
struct ScoreEnvironment {
  // The servo's number of primary time sources.
  std::function<int()> primarySources;
  // Whether the master host clock is bound to a clock device record.
  std::function<bool()> masterClockOnDevice;
  // Standard output, one line per call.
  std::function<void(std::string_view)> printLine;
};

// The servo, the host clocks and standard output of this process.
ScoreEnvironment ProcessScoreEnvironment();

// The hop cost: the base cost, plus the software time-stamping cost when
// a cost is set and the master host clock is on a clock device.
float GetOtherHopCosts(const TessarinConfig& config, bool master_clock_on_device);
// Over the active upstreams with a port instance: eosWeight times the
// largest error of source plus the largest advertised root distance;
// 0 without one. The caller holds the tables lock.
float GetMaxRemoteDistancePlusLocalErrorOfSourceFromActivePeers(State& state);

class ScoreStore {
 public:
  ScoreStore(State& state, const std::vector<std::string>& capabilities, ScoreEnvironment env);
  ScoreStore(const ScoreStore&) = delete;
  ScoreStore& operator=(const ScoreStore&) = delete;

  // Rebuilds the upstream lists from the server table, then the advertised
  // quality. The caller holds the tables lock.
  void CalculateServerPeerMinMaxAverageRootDistanceValues();
  // Recomputes the advertised quality. The caller holds the tables lock.
  // An "hqosc" parameter that is no decimal integer, met without a primary
  // source or an active upstream, ends the process with status -1.
  void CalculateHopDistance();
  // The upstream with the highest remote root distance above 0, as the
  // last rebuild found it; takes the tables lock.
  base::Result<Pair> GetServerWithHighestRemoteRootDistance();

  void updateReputationScoresToServers(ReputationScores scores);
  // The reputation this node reports for a server; -1 while no results
  // are scored.
  float getReputationScoreForServer(const p2p::PeerId& peer);

  // Copies, taken under the store's lock.
  tessarin::UpstreamQuality OurQualityToAdvertise() const;
  const Capabilities& ThisHostCapabilities() const { return thisHostCapabilities_; }

  // Read under the tables lock.
  const PairList& ActivePeerIDRootDistanceOrdered() const { return activePeerIDRootDistanceOrdered_; }
  const PairList& NoneActivePeerIDRootDistanceOrdered() const { return noneActivePeerIDRootDistanceOrdered_; }
  const Capabilities& UpstreamActivePeerCapabilities() const { return upstreamActivePeerCapabilities_; }

 private:
  // The quality of a host with neither a primary source nor an active
  // upstream, from its own capabilities.
  tessarin::UpstreamQuality OwnQuality(float hop, float e) const;

  State& state_;
  const ScoreEnvironment env_;
  const Capabilities thisHostCapabilities_;

  mutable std::mutex lock_;
  tessarin::UpstreamQuality ourQualityToAdvertise_;
  ReputationScores reputationScoresToServers_;

  Capabilities upstreamActivePeerCapabilities_;
  PairList activePeerIDRootDistanceOrdered_;
  PairList noneActivePeerIDRootDistanceOrdered_;
  std::optional<Pair> worstRemoteRootDistance_;
};

}  // namespace velkarin::mesh
