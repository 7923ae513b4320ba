#pragma once
// The per-sequence store of a port instance. The exchange handlers file the
// timestamps of each Sync sequence number here; as soon as a timestamp
// completes a pair the store computes the one-way part, smooths the path
// delay, picks the offset to report and hands one observation to the
// servo's store. It also keeps the error-of-source ring. A new store is made
// at every change of best master, so all of this starts afresh with each
// master.
//
// The 256 slots and bindings are fixed arrays: once the store is built, a
// timestamp is filed without touching the heap (texts given to PrepareTS
// reuse the slot's storage).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "base/shared_text.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/events/event_sink.h"
#include "core/identities/identity.h"
#include "core/logging/logger.h"
#include "core/sources/single_observation.h"
#include "discipline/statistics/path_delay_smoother.h"
#include "discipline/statistics/std_dev.h"

namespace velkarin::ptp {

// The kinds of timestamp, one bit each in a slot's `set`.
inline constexpr std::uint16_t kT1 = 0x01;      // master's send time of the Sync
inline constexpr std::uint16_t kT2 = 0x02;      // our receive time of the Sync
inline constexpr std::uint16_t kT3 = 0x04;      // our Delay_Req send (peer delay: responder's send)
inline constexpr std::uint16_t kT4 = 0x08;      // master's Delay_Req receipt (peer delay: our receipt)
inline constexpr std::uint16_t kT1P2P = 0x10;   // our Pdelay_Req send
inline constexpr std::uint16_t kT2P2P = 0x20;   // responder's Pdelay_Req receipt
// Progress of an exchange.
inline constexpr std::uint16_t kForwardDone = 0x40;
inline constexpr std::uint16_t kReverseDone = 0x80;
inline constexpr std::uint16_t kSubmitted = 0x100;

inline constexpr std::size_t kOffsetSlots = 256;
// Submitted first-of-window offsets after which the store is warmed up;
// the first kZeroedOffsets of them are reported as 0.
inline constexpr int kWarmUpCount = 60;
inline constexpr int kZeroedOffsets = 5;
inline constexpr std::size_t kErrorOfSourceSamples = 100;

// Fixed for the store's life; copied into each observation.
struct OffsetsConfig {
  base::SharedText source;  // the domain number in decimal
  int protocol = 1;    // 1 PTP, 5 a mesh feed
  int role = 0;        // the source's clock type (1 primary, 2 secondary)
  bool monitorOnly = false;
  bool usingPeerDelay = false;
  std::string configuredLogSource;
  // Mesh feeds only: publish the one-way parts as latency events.
  bool shouldLogLatency = false;
  std::string remoteName;
  std::string remoteID;
};

// What the Sync handler knows when it opens a slot.
struct SyncContext {
  std::uint16_t sequenceNumber = 0;
  int partial = 0;  // 0 for the first Sync of a validation window
  std::string_view ifname;
  int exttssrc = -1;
  base::SharedText logSource;
  base::SharedText uri;
  bool fullExchange = false;  // the Sync starts a Delay_Req (or Pdelay_Req) side
  // The port's peer identity when the Sync arrived; shared, not copied.
  std::shared_ptr<const core::Identity> peerIdentity;
  base::Duration utcOffsetCorrection{};  // UTC offset minus PHC offset
  std::string_view sourceGroup;
};

// One slot: the timestamps of one Sync sequence number.
struct TsForSeqNo {
  std::uint16_t sequenceNumber = 0;
  std::array<base::WallTime, 6> ts{};  // by kind: T1, T2, T3, T4, T1P2P, T2P2P
  std::uint16_t set = 0;
  int partial = 0;
  std::string ifname;
  int exttssrc = 0;
  base::SharedText logSource;
  base::SharedText uri;
  bool waitForDelayReq = false;
  std::array<base::Duration, 2> asymmetryCompensation{};  // forward, reverse
  std::shared_ptr<const core::Identity> peerIdentity;
  base::Duration utcOffsetCorrection{};
  std::string sourceGroup;
};

class Offsets {
 public:
  // Where each observation goes; must not block.
  using ObservationSink = std::function<void(core::sources::SingleObservation)>;
  struct Collaborators {
    ObservationSink globalOffsets;   // required
    core::EventSink* events = nullptr;  // latency events; null: the process's sink
  };

  // The filter comes from the steering settings (configureFilter).
  Offsets(OffsetsConfig config, const core::SteeringConfig& steering, Collaborators with);
  Offsets(const Offsets&) = delete;
  Offsets& operator=(const Offsets&) = delete;

  // Replaces the slot of the Sync's sequence number by a fresh one.
  void prepareTS(const SyncContext& sync);
  // Files a time of one kind: T1 and T2 under the Sync sequence number,
  // the others under the Delay_Req (Pdelay_Req) sequence number, which the
  // binding maps to its Sync. The zero time and the first second of 1970
  // are refused; a kind already present keeps its first time. A time of a
  // Delay_Req this store has not bound is dropped: it belongs to the store
  // of an earlier master.
  void addTimestamp(std::uint16_t sequence, std::uint16_t kind, base::WallTime time);
  // A correction field (nanoseconds times 65536), truncated to whole
  // nanoseconds: forward for T1 and T2, reverse for the other kinds.
  void addAsymmetryCompensation(std::uint16_t sequence, std::uint16_t kind, std::int64_t scaled_ns);
  void bindSequenceNumbers(std::uint16_t delay_request, std::uint16_t sync);
  bool isT2ForSeqNumberSet(std::uint16_t sync);
  bool isT4ForSeqNumberSet(std::uint16_t delay_request);
  // The sync interval reported with each observation; logs the rate.
  void updatePacketsPerSecond(std::int8_t interval);
  // The operator's monitor-only switch.
  void SetMonitorOnly(bool monitor_only);

  // The error of source: the standard deviation of the last 100 offsets
  // submitted as not filtered (1e9 while there are none); each call also
  // fills the results ring.
  double GetErrorOfSource();
  // The 100 results in ring order.
  std::vector<double> GetErrorOfSourceResults();
  // A copy of the error-of-source ring taken under the store's lock (the
  // receive task writes it), as the mesh's t-test reads it.
  discipline::StdDev GetStdDev();

  // Read by the port and the tests.
  base::Duration LastUniDelay();
  std::int8_t Interval();
  int WarmUpCounter();
  bool FilterOutliers();
  double FilterTolerance();
  const OffsetsConfig& Config() const { return config_; }

 private:
  void configureFilter(const core::SteeringConfig& steering);
  // The slot a kind files into; none for a Delay_Req this store has not
  // bound.
  TsForSeqNo* SlotFor(std::uint16_t sequence, std::uint16_t kind);
  void ForwardStep(TsForSeqNo& slot);
  void ReverseStep(TsForSeqNo& slot);
  void Fallback(TsForSeqNo& slot, std::uint16_t own);
  void CalculateE2EPathDelay(const TsForSeqNo& slot);
  void CalculateP2PPathDelay(const TsForSeqNo& slot);
  void submitObservation(const TsForSeqNo& slot, base::Duration offset, bool filtered);
  void logMeshLatency(base::Duration part, std::string_view type);
  bool BelowTolerance(base::Duration part) const;

  const OffsetsConfig config_;
  core::Logger logger_;
  Collaborators with_;
  std::mutex lock_;
  bool monitorOnly_;
  std::array<TsForSeqNo, kOffsetSlots> tsCollection_{};
  std::array<std::uint16_t, kOffsetSlots> drBindings_{};
  // The Delay_Req sequence number each binding was made for; -1: none.
  std::array<std::int32_t, kOffsetSlots> drBound_;
  base::Duration lastUniDelay_{};
  std::int8_t interval_ = 0;
  std::unique_ptr<discipline::PathDelaySmoother> pathDelaySmoother_;
  base::Duration t12part_{};
  base::Duration t34part_{};
  base::Duration t12P2Ppart_{};
  bool filterOutliers_ = false;
  double filterTolerance_ = 0;
  std::uint16_t lastOutlierTypeLogged_ = 0;
  int warmUpCounter_ = 0;
  discipline::StdDev errorOfSource_{kErrorOfSourceSamples};
};

// The port's store on the process's collaborators: observations go to the
// servo's offset store, the filter follows the application configuration.
std::unique_ptr<Offsets> newOffsets(OffsetsConfig config);

// The receive rate limiter of a port with max_packets_per_second above 0.
class PacketThrottling {
 public:
  using Clock = std::function<base::WallTime()>;
  // `now` reads the precise clock; empty: the process's precise clock.
  explicit PacketThrottling(std::uint64_t max_packets_per_second, Clock now = {});

  // Whether to drop a datagram from the given queue (1: the socket's error
  // queue, never dropped). After each run of max datagrams that took a time
  // t below 1 s, each datagram is kept with probability t / 1 s.
  bool shouldIgnore(int queue);

 private:
  std::uint64_t maxPacketsPerSecond_;
  std::uint64_t packetCounter_ = 0;
  Clock now_;
  base::WallTime lastTime_;
  std::mt19937_64 entropy_;
  std::int64_t lastProbability_ = 0;
};

std::unique_ptr<PacketThrottling> NewPacketThrottling(std::uint64_t max_packets_per_second);

}  // namespace velkarin::ptp
