#include "core/events/algo_log_entry.h"

#include "core/events/algo_log_publish.h"

namespace velkarin::core {

void LogAlgoEntry(const AlgoLogEntry& entry) { LogAlgoEntry(entry, ProcessEventSink()); }

void LogAlgoEntry(const AlgoLogEntry& entry, EventSink& sink) {
  // LoggingEnabled and WindowsFreqDelta stay with the host clock.
  PublishPruned(sink, entry.URI,
                {{"host",
                  {{"uri", entry.URI},
                   {"algo",
                    {{"adjustment", entry.Frequency},
                     {"pcomponent", entry.PComponent},
                     {"icomponent", entry.IComponent},
                     {"dcomponent", entry.DComponent},
                     {"steeringtype", entry.SteeringType},
                     {"filteredoffset", entry.FilteredOffset}}}}}});
}

}  // namespace velkarin::core
