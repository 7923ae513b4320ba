#pragma once
// The servo's store of time sources. Every measured offset of every client
// enters the clock discipline here: RegisterObservation queues it without
// waiting, one intake task files it under its time-source key, filters it,
// averages it, publishes its event, wakes the servo and keeps the source
// alive; sources that fall silent expire and switch the host clocks into
// holdover. Servo runs read it through snapshots.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/time.h"
#include "base/time_base.h"
#include "base/timer_service.h"
#include "core/config/config.h"
#include "core/events/event_sink.h"
#include "core/events/time_source_log_entry.h"
#include "core/logging/logger.h"
#include "core/sources/single_observation.h"
#include "discipline/filters/none_gaussian_filter.h"
#include "discipline/servo/clock_quality.h"
#include "discipline/servo/ema.h"
#include "discipline/servo/host_clocks.h"
#include "discipline/servo/notice.h"
#include "discipline/servo/scheduler.h"
#include "discipline/statistics/rms.h"

namespace velkarin::discipline::servo {

inline constexpr std::size_t kObservationQueueSize = 10;
inline constexpr base::Duration kFirstDeadPeriod = 15 * base::kSecond;

// The protocol text of an observation: the protocol name, or protocol and
// device-variant names as "%s(%s)" for a device variant.
std::string ProtocolText(int protocol, int variant);
// "%s:%s:%s" of the protocol text, the source and the interface.
std::string TimeSourceKey(const core::sources::SingleObservation& obs);
// "unknown", "primary", "secondary".
std::string RoleName(int role);

// A copy of one source handed to a servo run.
struct SourceSnapshot {
  std::string Key;
  std::int64_t Offset = 0;  // the filtered offset
  std::int64_t Ema = 0;
  int Role = 0;
  std::int64_t UnfilteredOffset = 0;
  std::int8_t Interval = 0;
  int ExtTsSrc = 0;
  std::string Ifname;
  int Protocol = 0;
  base::WallTime LocalTS;
  base::WallTime ArrivalInStore;
  bool IsNew = false;
  bool WasUsed = false;
  std::string ClockName;
};
using Snapshot = std::map<std::string, SourceSnapshot>;

// A sample that steered a run: the source's key and the local time stamp
// it had then.
struct UsedSample {
  std::string Key;
  base::WallTime LocalTS;
};

struct GroupMembers {
  int count = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
};

struct TimeSource {
  std::string source;  // the key
  std::string address;  // the observation's Source
  int protocol = 0;
  std::unique_ptr<NoneGaussianFilter> filter;
  std::int64_t filteredOffset = 0;
  std::int64_t unfilteredOffset = 0;
  EMA ema;
  int emaSamples = 0;  // accepted complete samples, for the filled mark
  int role = 0;
  bool updated = true;
  RMS rms;
  std::int8_t interval = 0;
  int additionalTTL = 0;
  int exttssrc = 0;
  std::string ifname;
  base::WallTime localTs;
  base::WallTime arrivalInStore;
  base::TimerHandle timeoutTimer;
  bool wasUsed = false;
  std::optional<core::TimeSourceLogEntry> lastLogEntry;
  std::string nmeaLinkedDevice;
  std::string sourceGroup;
  bool filterDisabled = false;
  std::string peerID;
};
using TimeSourceMap = std::map<std::string, std::unique_ptr<TimeSource>>;

class Offsets {
 public:
  struct Collaborators {
    HostClocks* clocks = nullptr;
    Scheduler* timers = nullptr;
    core::EventSink* sink = nullptr;
    NoticeChannel* notices = nullptr;  // the servo's wake-up queue
    bool compute_module = false;       // the host is a compute module
  };

  // NewOffsets: then DisableFilterForPeerID for each configured id.
  Offsets(const core::Config& config, Collaborators with);
  ~Offsets();
  Offsets(const Offsets&) = delete;
  Offsets& operator=(const Offsets&) = delete;

  // Queues the observation without waiting; drops it with a Warning when
  // the queue is full.
  void RegisterObservation(core::sources::SingleObservation obs);
  // Takes observations one at a time until done fires.
  void RunProcessObservationsLoop(std::stop_token done);
  // Files the next queued observation, if any; false when none was queued.
  bool ProcessQueuedObservation();
  void ProcessObservation(core::sources::SingleObservation obs);

  Snapshot GetSourcesSnapshot(int role, bool clear);
  void NotifyOffsetUsed(const std::vector<UsedSample>& used);
  int GetSourcesCount(int role);
  std::pair<int, int> GetTimeSourceCount();
  void DisableFilterForPeerID(const std::string& id);
  void EnableFilterForPeerID(const std::string& id);
  void TemporarilyDisableClientFilterForSourceGroupMembers(const std::string& group, base::Duration duration);

  // The status list: once now, then every 10 s until done fires.
  void RunSetLogEntriesLoop(base::TimeBase& time, std::stop_token done);
  void SetLogEntries();

  GroupMembers GetActiveSourceGroupMembers(const std::string& group);
  base::Result<int> getNMEAExtTsValueForLinkedDevice(const std::string& linked_device);
  std::vector<ElectionCandidate> GetSourceCandidates();
  // The candidate of one active source, with the source's address as URI
  // when it has one; none for an unknown key.
  std::optional<ElectionCandidate> GetSourceCandidate(const std::string& key);
  // The "show servo sources" table.
  std::string GetServoSources();

  std::size_t QueuedObservations() const { return observationChan_.Size(); }

 private:
  struct Pending;  // what a filing publishes once the lock is released

  TimeSource& FindOrCreate(TimeSourceMap& map, bool announce, const core::sources::SingleObservation& obs,
                           const std::string& key);
  void UpdateInternals(TimeSource& ts, const core::sources::SingleObservation& obs);
  void ArmDeadTimer(TimeSource& ts, bool steering, base::Duration period);
  base::Duration DeadPeriod(const TimeSource& ts) const;
  void Expire(const std::string& key, bool steering, base::TimerHandle expiry);
  void PostWakeUp();
  bool AnyPrimary() const;
  core::TimeSourceLogEntry BuildEvent(const core::sources::SingleObservation& obs) const;
  void FileMonitorOnly(const core::sources::SingleObservation& obs, std::vector<core::TimeSourceLogEntry>& out);
  void FileSteering(core::sources::SingleObservation obs, std::vector<core::TimeSourceLogEntry>& out);
  ElectionCandidate CandidateOf(const TimeSource& ts) const;

  core::Logger logger_{"Servo/Offsets"};
  Collaborators with_;
  int filter_type_;
  bool filter_enabled_;

  std::mutex lock_;
  TimeSourceMap sources_;
  TimeSourceMap monitoredSources_;
  std::map<std::string, bool> filterDisabledPeerIds_;

  base::Channel<core::sources::SingleObservation> observationChan_{kObservationQueueSize};
};

}  // namespace velkarin::discipline::servo
