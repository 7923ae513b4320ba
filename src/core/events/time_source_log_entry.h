#pragma once
// One complete measurement of a time source: the event clock_sync.source,
// the "ts" line on standard output and, for a source with a peer identity,
// an update of the association publisher. Also the row of the status list.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "core/events/event_sink.h"
#include "core/identities/identity.h"

namespace velkarin::core {

struct TimeSourceLogEntry {
  // The bit of Set that marks EMA as filled.
  static constexpr std::uint8_t kEMASet = 8;

  std::string Source;               // the source URI
  std::string LogSource;            // display name; the URI stands in when empty
  std::string ConfiguredLogSource;  // the configured name
  std::string Protocol;
  std::string Type;                 // the source's role
  std::int64_t Offset = 0;          // ns
  std::int64_t OnewayDelay = 0;     // ns
  std::int64_t EMA = 0;             // ns; published only with kEMASet in Set
  std::uint8_t Set = 0;             // mask of the optional values present
  std::int64_t RawRMS = 0;          // ns
  bool MonitorOnly = false;
  bool Filtered = false;
  base::WallTime LocalTs;           // time of the measurement
  std::optional<core::Identity> Identity;

  void ValueSet(std::uint8_t bit) { Set = static_cast<std::uint8_t>(Set | bit); }

  // With pruning on, a monitor-only source is published only when
  // monitor-only sources are to be logged, and then like the others every
  // factor-th time per Source. Only a published entry prints its line and
  // submits its identity.
  void Log() const;
  void Log(EventSink& sink) const;

  // The status-list form: source, log_name, configured_name (left out when
  // empty), protocol, priority, offset_ns, path_delay_ns, ema_ns, rms_ns,
  // monitor_only, filtered, update_time (RFC 3339 in the local zone) and
  // peer_identity (null when none), in this order.
  nlohmann::ordered_json StatusJSON() const;
};

}  // namespace velkarin::core
