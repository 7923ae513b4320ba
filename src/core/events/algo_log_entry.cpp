/*
 * Builds the nested host event from one steering answer and hands it to a sink, under the clock's
 * URI as the pruning key. The overload without arguments only supplies the process-wide sink. The
 * keys written here are the names listed under clock_sync.host.algo in EventFieldsYaml, so a
 * renamed or added key has to be changed there too.
 */
#include "core/events/algo_log_entry.h"

#include "core/events/event_sink.h"

namespace velkarin::core {

void AlgoLogEntry::Log() const { Log(ProcessEventSink()); }

void AlgoLogEntry::Log(EventSink& sink) const {
  // LoggingEnabled and WindowsFreqDelta stay with the host clock.
  PublishPruned(sink, URI,
                {{"host",
                  {{"uri", URI},
                   {"algo",
                    {{"adjustment", Frequency},
                     {"pcomponent", PComponent},
                     {"icomponent", IComponent},
                     {"dcomponent", DComponent},
                     {"steeringtype", SteeringType},
                     {"filteredoffset", FilteredOffset}}}}}});
}

}  // namespace velkarin::core
