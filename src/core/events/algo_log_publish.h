#pragma once
// Publishing a steering algorithm's answer: the event clock_sync.host with
// the clock's uri and the algo components, pruned per URI.
#include "core/events/algo_log_entry.h"
#include "core/events/event_sink.h"

namespace velkarin::core {

void LogAlgoEntry(const AlgoLogEntry& entry);
void LogAlgoEntry(const AlgoLogEntry& entry, EventSink& sink);

}  // namespace velkarin::core
