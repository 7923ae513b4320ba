#pragma once
// The answer of a steering algorithm: the frequency it asks for and the
// components behind it. The host clock publishes it when steering records
// are enabled.
#include <cstdint>
#include <string>

namespace velkarin::core {

class EventSink;

struct AlgoLogEntry {
  std::string URI;
  std::int64_t Frequency = 0;  // ppb
  double PComponent = 0;
  double IComponent = 0;
  double DComponent = 0;
  std::string SteeringType;
  std::int64_t FilteredOffset = 0;
  bool LoggingEnabled = false;      // not published
  std::int64_t WindowsFreqDelta = 0;  // ppb; not published

  // Publishes clock_sync.host with the uri and the algo components, pruned
  // per URI.
  void Log() const;
  void Log(EventSink& sink) const;
};

}  // namespace velkarin::core
