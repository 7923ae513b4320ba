#pragma once
// Mesh measurements: the latency to a peer as seen by a PTP exchange
// (clock_sync.host.tessarin.latency, pruned per ID) and the state of a
// mesh peer (clock_sync.host.tessarin.peer, pruned per Name).
#include <cstdint>
#include <string>

#include "core/events/event_sink.h"

namespace velkarin::core {

struct TessarinMeshLatencyLogEntry {
  std::string Name;
  std::string ID;
  std::string Type;
  std::int64_t Distance = 0;

  void Log() const;
  void Log(EventSink& sink) const;
};

struct TessarinPeerLogEntry {
  std::string Name;
  std::string Addr;
  std::string ID;
  float Distance = 0;
  float EOS = 0;
  bool MonitorOnly = false;

  void Log() const;
  void Log(EventSink& sink) const;
};

}  // namespace velkarin::core
