#pragma once
// Where the entry records go when they are logged: the event queue, the
// pruning register, standard output and the association publisher. The
// records' Log() uses the process's sink; components and tests that want
// their events elsewhere pass a sink of their own to Log(sink).
#include <nlohmann/json.hpp>

#include <string_view>

#include "base/time.h"
#include "core/logging/associations.h"
#include "core/logging/uri_register.h"
#include "framework/event.h"

namespace velkarin::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Hands the event over without waiting.
  virtual void Publish(framework::Event event) = 0;
  // The pruning register, or null when pruning is off.
  virtual UriRegister* Pruning() = 0;
  // clock_sync.advanced.logging.stdout.enable
  virtual bool StdoutEnabled() = 0;
  // One whole line on standard output.
  virtual void PrintLine(std::string_view line) = 0;
  virtual void SubmitAssociationsUpdate(AssociationUpdate update) = 0;
  // The current time, stamped on the events.
  virtual base::WallTime Now() = 0;
};

// The process's sink: the event logger, the process's pruning register,
// the application configuration, standard output, the associations logger
// and the real clock.
EventSink& ProcessEventSink();

// Counts one event of the key in the sink's pruning register; true when it
// is to be published (always without a register).
bool ShouldPublish(EventSink& sink, std::string_view key);

// Publishes {"clock_sync": body}, stamped now plus offset.
void PublishClockSync(EventSink& sink, nlohmann::json body, base::Duration offset = {});

// As above after counting the event under key; false when pruned.
bool PublishPruned(EventSink& sink, std::string_view key, nlohmann::json body);

}  // namespace velkarin::core
