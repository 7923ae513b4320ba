#include "core/events/tessarin_log_entries.h"

#include <charconv>
#include <cmath>

namespace velkarin::core {

namespace {

// The double whose shortest text is the float's shortest text (0.1f gives
// 0.1, not 0.10000000149011612), so a reader of the event sees the 32-bit
// value as it was meant.
double AsPublished(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[32];
  const auto written = std::to_chars(buf, buf + sizeof buf, value);
  double out = value;
  std::from_chars(buf, written.ptr, out);
  return out;
}

}  // namespace

void TessarinMeshLatencyLogEntry::Log() const { Log(ProcessEventSink()); }

void TessarinMeshLatencyLogEntry::Log(EventSink& sink) const {
  PublishPruned(sink, ID,
                {{"host",
                  {{"tessarin",
                    {{"latency", {{"name", Name}, {"id", ID}, {"type", Type}, {"distance", Distance}}}}}}}});
}

void TessarinPeerLogEntry::Log() const { Log(ProcessEventSink()); }

void TessarinPeerLogEntry::Log(EventSink& sink) const {
  PublishPruned(sink, Name,
                {{"host",
                  {{"tessarin",
                    {{"peer",
                      {{"name", Name},
                       {"addr", Addr},
                       {"id", ID},
                       {"distance", AsPublished(Distance)},
                       {"eos", AsPublished(EOS)},
                       {"monitor_only", MonitorOnly}}}}}}}});
}

}  // namespace velkarin::core
